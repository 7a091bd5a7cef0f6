#include "core/workspace_path.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tq::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidRoot = "工作区目录无效: {}";
constexpr std::string_view kAbsolutePath = "ERR_PATH_ESCAPE: 禁止使用绝对路径越出工作区边界";
constexpr std::string_view kParentPart = "ERR_PATH_ESCAPE: 禁止使用 .. 越出工作区沙箱目录";
constexpr std::string_view kOutsideRoot = "ERR_PATH_ESCAPE: 目标路径越出工作区边界";
constexpr std::string_view kUnverifiable = "ERR_PATH_ESCAPE: 无法核验真实路径 ({})";
constexpr std::string_view kLinkEscape =
    "ERR_PATH_ESCAPE: 检测到符号链接或目录联接越出工作区沙箱边界";
constexpr std::string_view kMkdirFailed = "创建目录失败: {}";
constexpr std::string_view kWriteFailed = "写入文件失败: {}";

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// The root after resolution and the plain names below it, in order.
struct Confined {
    fs::path root;
    std::vector<std::string> parts;
    std::vector<std::string> beneath;  // the same place with inside links resolved

    fs::path joined() const {
        fs::path p = root;
        for (const auto& part : parts) p /= part;
        return p;
    }
    // The path relative to the root, for resolution beneath a root descriptor.
    std::string relative() const {
        std::string out;
        for (const auto& part : beneath) {
            if (!out.empty()) out += '/';
            out += part;
        }
        return out.empty() ? "." : out;
    }
};

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

Result<fs::path> real_path(const fs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return fail(os_error(errno));
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Whole components only: /ws-old is not inside /ws.
bool is_within(const fs::path& root, const fs::path& p) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    (void)q;
    return r == root.end();
}

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:" at the start of a text or part: a drive designator where Windows
// paths come from. On Linux such a name would be legal, but the same text
// must mean the same thing wherever it was written.
bool starts_with_drive(std::string_view s) {
    return s.size() >= 2 && ascii_alpha(s[0]) && s[1] == ':';
}

// Drive with separator ("C:/"), UNC share ("//server/share") and the
// device forms ("//?/", "//./"), after backslashes became slashes.
bool is_windows_absolute(std::string_view s) {
    return (starts_with_drive(s) && s.size() >= 3 && s[2] == '/') || s.starts_with("//");
}

Result<fs::path> resolve_root(const fs::path& root) {
    auto resolved = real_path(root);
    if (!resolved) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return fail(fmt::format(fmt::runtime(kInvalidRoot), ec.message()));
        resolved = real_path(root);
        if (!resolved) return fail(fmt::format(fmt::runtime(kInvalidRoot), resolved.error()));
    }
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0)
        return fail(fmt::format(fmt::runtime(kInvalidRoot), os_error(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format(fmt::runtime(kInvalidRoot), os_error(ENOTDIR)));
    return resolved;
}

// Every existing component is looked at without following it; a link must
// lead to something that exists, and that must lie inside the root. A plain
// component below verified ones cannot leave the root. Answers the names to
// open beneath the root: the deepest existing part with its links resolved
// (an absolute link that stays inside cannot be followed beneath a
// descriptor), then the parts that do not exist yet.
Result<std::vector<std::string>> check_links(const Confined& c) {
    fs::path cur = c.root;
    size_t existing = 0;
    bool saw_link = false;
    for (; existing < c.parts.size(); ++existing) {
        cur /= c.parts[existing];
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) break;  // the rest does not exist yet
            return fail(fmt::format(fmt::runtime(kUnverifiable), os_error(errno)));
        }
        if (!S_ISLNK(st.st_mode)) continue;
        saw_link = true;
        struct stat target {};
        if (::stat(cur.c_str(), &target) != 0) {
            // A dangling link would let a later write create its target anywhere.
            if (errno == ENOENT || errno == ENOTDIR) return fail(std::string(kLinkEscape));
            return fail(fmt::format(fmt::runtime(kUnverifiable), os_error(errno)));
        }
        auto real = real_path(cur);
        if (!real) return fail(fmt::format(fmt::runtime(kUnverifiable), real.error()));
        if (!is_within(c.root, *real)) return fail(std::string(kLinkEscape));
    }
    if (!saw_link) return c.parts;

    fs::path deepest = c.root;
    for (size_t i = 0; i < existing; ++i) deepest /= c.parts[i];
    auto real = real_path(deepest);
    if (!real) return fail(fmt::format(fmt::runtime(kUnverifiable), real.error()));
    if (!is_within(c.root, *real)) return fail(std::string(kLinkEscape));
    std::vector<std::string> names;
    for (const auto& comp : real->lexically_relative(c.root))
        if (comp != ".") names.push_back(comp.string());
    names.insert(names.end(), c.parts.begin() + static_cast<std::ptrdiff_t>(existing),
                 c.parts.end());
    return names;
}

Result<Confined> confine(const fs::path& root, std::string_view rel) {
    Confined c{TRY(resolve_root(root)), {}, {}};
    std::string text(util::trim_view(rel));
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.empty() || text == ".") return c;
    if (is_windows_absolute(text)) return fail(std::string(kAbsolutePath));
    // A NUL would silently cut the name short at the system call.
    if (text.find('\0') != std::string::npos) return fail(std::string(kOutsideRoot));
    if (text.front() == '/' || starts_with_drive(text)) return fail(std::string(kParentPart));

    bool drive_later = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t slash = std::min(text.find('/', pos), text.size());
        std::string part = text.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail(std::string(kParentPart));
        // A later "C:x" would replace the whole path when joined on Windows.
        if (starts_with_drive(part)) drive_later = true;
        c.parts.push_back(std::move(part));
    }
    if (drive_later) return fail(std::string(kOutsideRoot));
    c.beneath = TRY(check_links(c));
    return c;
}

// The error side is the errno value, mapped to a message by the caller.
std::expected<UniqueFd, int> open_beneath(int dirfd, const std::string& rel, uint64_t flags,
                                          uint64_t mode) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(static_cast<int>(fd));
}

std::string open_failure(std::string_view text, int err) {
    if (err == EXDEV) return std::string(kLinkEscape);  // resolution tried to leave the root
    if (err == ENOSYS) return fmt::format(fmt::runtime(text), "openat2: " + os_error(err));
    return fmt::format(fmt::runtime(text), os_error(err));
}

}  // namespace

Result<fs::path> confine_workspace_path(const fs::path& root, std::string_view rel) {
    return TRY(confine(root, rel)).joined();
}

Result<size_t> write_workspace_file(const fs::path& root, std::string_view rel,
                                    std::string_view bytes) {
    Confined c = TRY(confine(root, rel));

    UniqueFd root_fd(::open(c.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return fail(fmt::format(fmt::runtime(kWriteFailed), os_error(errno)));
    // Every open below resolves from the root descriptor and may not leave it,
    // so the folders created and the file written are the ones just checked.
    auto parent = open_beneath(root_fd.get(), ".", O_PATH | O_DIRECTORY, 0);
    if (!parent) return fail(open_failure(kWriteFailed, parent.error()));

    std::string prefix;
    for (size_t i = 0; i + 1 < c.beneath.size(); ++i) {
        const std::string& name = c.beneath[i];
        prefix += prefix.empty() ? name : "/" + name;
        auto dir = open_beneath(root_fd.get(), prefix, O_PATH | O_DIRECTORY, 0);
        if (!dir && dir.error() == ENOENT) {
            if (::mkdirat(parent->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(fmt::format(fmt::runtime(kMkdirFailed), os_error(errno)));
            dir = open_beneath(root_fd.get(), prefix, O_PATH | O_DIRECTORY, 0);
        }
        if (!dir) return fail(open_failure(kMkdirFailed, dir.error()));
        parent = std::move(dir);
    }

    auto file = open_beneath(root_fd.get(), c.relative(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return fail(open_failure(kWriteFailed, file.error()));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file->get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format(fmt::runtime(kWriteFailed), os_error(errno)));
        }
        done += static_cast<size_t>(n);
    }
    return bytes.size();
}

}  // namespace tq::core
