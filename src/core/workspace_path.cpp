#include "core/workspace_path.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/store_files.hpp"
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

// Parses `rel` below a root that is already resolved, links not yet checked.
Result<Confined> confine_lexically(const fs::path& resolved_root, std::string_view rel) {
    Confined c{resolved_root, {}, {}};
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
    return c;
}

// Parses and checks `rel` below a root that is already resolved.
Result<Confined> confine_in(const fs::path& resolved_root, std::string_view rel) {
    Confined c = TRY(confine_lexically(resolved_root, rel));
    c.beneath = TRY(check_links(c));
    return c;
}

std::string parts_text(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

struct ProgramFolder {
    fs::path dir;
    std::optional<fs::path> exempt;
};

std::mutex g_program_mutex;
std::vector<ProgramFolder> g_program_folders;

std::vector<ProgramFolder> program_folders() {
    std::lock_guard lock(g_program_mutex);
    return g_program_folders;
}

std::atomic<uint64_t> g_temp_number{0};

// ".{name}.tavro-tmp.{pid}.{n}", like the store files; a name too long for
// that gets a short stand-in.
std::string temp_name_for(const std::string& name) {
    const uint64_t n = g_temp_number.fetch_add(1);
    if (name.size() > 200) return fmt::format(".tq{}{}.{}", kTempMarker, ::getpid(), n);
    return fmt::format(".{}{}{}.{}", name, kTempMarker, ::getpid(), n);
}

// TRY for FsResult: unwraps or returns the FsError.
#define FS_TRY(expr)                                                   \
    __extension__({                                                    \
        auto&& fs_try_ = (expr);                                       \
        if (!fs_try_) return std::unexpected(std::move(fs_try_).error()); \
        std::move(fs_try_).value();                                    \
    })

std::unexpected<FsError> fs_fail(int code) { return std::unexpected(FsError{code, {}, false}); }
std::unexpected<FsError> fs_refuse(std::string text) {
    return std::unexpected(FsError{0, std::move(text), false});
}

}  // namespace

// ---------------------------------------------------------------- program folders

void protect_program_folder(const fs::path& dir, std::optional<fs::path> exempt) {
    if (dir.empty()) return;
    std::lock_guard lock(g_program_mutex);
    const fs::path normal = fs::absolute(dir).lexically_normal();
    for (const auto& f : g_program_folders)
        if (f.dir == normal) return;
    if (exempt) exempt = fs::absolute(*exempt).lexically_normal();
    g_program_folders.push_back({normal, std::move(exempt)});
}

void clear_program_folders() {
    std::lock_guard lock(g_program_mutex);
    g_program_folders.clear();
}

bool is_program_folder(const struct stat& st) {
    for (const auto& f : program_folders()) {
        struct stat p {};
        if (::stat(f.dir.c_str(), &p) == 0 && p.st_dev == st.st_dev && p.st_ino == st.st_ino)
            return true;
    }
    return false;
}

Status refuse_program_folder(int fd) {
    const auto folders = program_folders();
    if (folders.empty()) return ok();
    // Where the descriptor's file lies now, whatever name reached it.
    auto where = real_path(fmt::format("/proc/self/fd/{}", fd));
    if (!where) return ok();
    for (const auto& f : folders) {
        auto dir = real_path(f.dir);
        if (!dir || !is_within(*dir, *where)) continue;
        if (f.exempt) {
            auto exempt = real_path(*f.exempt);
            if (exempt && is_within(*exempt, *where)) continue;
        }
        return fail(std::string(kProgramFolderRefused));
    }
    return ok();
}

// ---------------------------------------------------------------- the road

Result<fs::path> confine_workspace_path(const fs::path& root, std::string_view rel) {
    return TRY(confine_in(TRY(resolve_root(root)), rel)).joined();
}

bool names_no_file(const FsError& e) {
    if (!e.refusal.empty()) return e.refusal == kNotRegularFile;
    return e.code == ENOENT || e.code == ENOTDIR || e.code == EISDIR || e.code == ELOOP;
}

std::string fs_error_text(const FsError& e, std::string_view text) {
    if (!e.refusal.empty()) return e.refusal;
    if (e.code == ENOSYS) return fmt::format(fmt::runtime(text), "openat2: " + os_error(e.code));
    return fmt::format(fmt::runtime(text), os_error(e.code));
}

Result<WorkspaceRoot> WorkspaceRoot::open(const fs::path& root) {
    fs::path resolved = TRY(resolve_root(root));
    util::UniqueFd fd(::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.open()) return fail(fmt::format(fmt::runtime(kInvalidRoot), os_error(errno)));
    return WorkspaceRoot(std::move(resolved), std::move(fd));
}

Result<std::string> WorkspaceRoot::normal(std::string_view rel) const {
    const Confined c = TRY(confine_in(path_, rel));
    return parts_text(c.parts, c.parts.size());
}

FsResult<std::string> WorkspaceRoot::beneath(std::string_view rel) const {
    auto c = confine_in(path_, rel);
    if (!c) return fs_refuse(std::move(c).error());
    return c->relative();
}

FsResult<util::UniqueFd> WorkspaceRoot::open_beneath(const std::string& rel, uint64_t flags,
                                                     uint64_t mode) const {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, fd_.get(), rel.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return util::UniqueFd(static_cast<int>(fd));
    if (errno == EXDEV) return fs_refuse(std::string(kLinkEscape));  // tried to leave the root
    return fs_fail(errno);
}

FsResult<util::UniqueFd> WorkspaceRoot::open_file(std::string_view rel, bool follow_final) const {
    // Non-blocking, so a pipe planted under a file's name is never waited on.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    util::UniqueFd fd;
    if (follow_final) {
        fd = FS_TRY(open_beneath(FS_TRY(beneath(rel)), kFlags));
    } else {
        const ParentDir p = FS_TRY(parent(rel, false, false));
        fd.reset(::openat(p.dir.get(), p.name.c_str(), kFlags));
        if (!fd.open()) return fs_fail(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fs_fail(errno);
    if (S_ISDIR(st.st_mode)) return fs_fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fs_refuse(std::string(kNotRegularFile));
    if (auto refused = refuse_program_folder(fd.get()); !refused)
        return fs_refuse(std::move(refused).error());
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

FsResult<util::UniqueFd> WorkspaceRoot::open_dir(std::string_view rel) const {
    const std::string b = FS_TRY(beneath(rel));
    util::UniqueFd fd = FS_TRY(open_beneath(b, O_RDONLY | O_DIRECTORY));
    if (auto refused = refuse_program_folder(fd.get()); !refused)
        return fs_refuse(std::move(refused).error());
    return fd;
}

FsResult<struct stat> WorkspaceRoot::stat(std::string_view rel) const {
    const std::string b = FS_TRY(beneath(rel));
    util::UniqueFd fd = FS_TRY(open_beneath(b, O_PATH));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fs_fail(errno);
    if (auto refused = refuse_program_folder(fd.get()); !refused)
        return fs_refuse(std::move(refused).error());
    return st;
}

FsResult<ParentDir> WorkspaceRoot::parent(std::string_view rel, bool create,
                                          bool follow_final) const {
    return parent(rel, create, follow_final, false);
}

FsResult<ParentDir> WorkspaceRoot::parent(std::string_view rel, bool create, bool follow_final,
                                          bool final_is_name) const {
    // A final name that is only a name may be a link pointing anywhere; the
    // folders above it are checked below.
    auto c = final_is_name && !follow_final ? confine_lexically(path_, rel) : confine_in(path_, rel);
    if (!c) return fs_refuse(std::move(c).error());
    if (c->parts.empty()) return fs_fail(EISDIR);
    // Without following, the final name stays as written and only the
    // folders above it are resolved.
    std::vector<std::string> names = c->beneath;
    if (!follow_final) {
        auto above = confine_in(path_, parts_text(c->parts, c->parts.size() - 1));
        if (!above) return fs_refuse(std::move(above).error());
        names = above->beneath;
        names.push_back(c->parts.back());
    }
    if (names.empty()) return fs_fail(EISDIR);  // `rel` is the root itself

    util::UniqueFd dir = FS_TRY(open_beneath(".", O_RDONLY | O_DIRECTORY));
    std::string prefix;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string& name = names[i];
        prefix += prefix.empty() ? name : "/" + name;
        auto next = open_beneath(prefix, O_RDONLY | O_DIRECTORY);
        if (!next && next.error().code == ENOENT && create) {
            // Nothing is made inside the program's own folders.
            if (auto refused = refuse_program_folder(dir.get()); !refused)
                return fs_refuse(std::move(refused).error());
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(FsError{errno, {}, true});
            next = open_beneath(prefix, O_RDONLY | O_DIRECTORY);
        }
        if (!next) {
            FsError e = std::move(next).error();
            e.making_dirs = create;
            return std::unexpected(std::move(e));
        }
        dir = std::move(*next);
    }
    if (auto refused = refuse_program_folder(dir.get()); !refused)
        return fs_refuse(std::move(refused).error());
    return ParentDir{std::move(dir), names.back()};
}

FsResult<bool> WorkspaceRoot::remove_file(std::string_view rel) const {
    auto p = parent(rel, false, false);
    if (!p) {
        if (p.error().code == ENOENT || p.error().code == ENOTDIR) return false;
        return std::unexpected(std::move(p).error());
    }
    struct stat st {};
    if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? FsResult<bool>(false) : fs_fail(errno);
    if (S_ISLNK(st.st_mode)) {
        // A link goes when it names a regular file inside the root.
        const std::string b = FS_TRY(beneath(rel));
        auto target = open_beneath(b, O_PATH);
        struct stat t {};
        if (!target || ::fstat(target->get(), &t) != 0 || !S_ISREG(t.st_mode)) return false;
    } else if (!S_ISREG(st.st_mode)) {
        return false;
    }
    if (::unlinkat(p->dir.get(), p->name.c_str(), 0) != 0)
        return errno == ENOENT ? FsResult<bool>(false) : fs_fail(errno);
    return true;
}

FsResult<size_t> WorkspaceRoot::write_file(std::string_view rel, std::string_view bytes, bool follow_final) const {
    ParentDir p = FS_TRY(parent(rel, true, follow_final, !follow_final));
    std::optional<mode_t> mode;
    struct stat st {};
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return fs_fail(EISDIR);
        if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }

    // The new content goes to a fresh file beside the target, renamed over
    // it once whole: a crash mid-write leaves the old file as it was.
    std::string temp;
    util::UniqueFd fd;
    for (int attempt = 0; attempt < 8 && !fd.open(); ++attempt) {
        temp = temp_name_for(p.name);
        fd.reset(::openat(p.dir.get(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.open() && errno != EEXIST) break;
    }
    if (!fd.open()) return fs_fail(errno);
    int err = 0;
    if (mode && ::fchmod(fd.get(), *mode) != 0) err = errno;
    if (!err) err = write_all(fd.get(), bytes);
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (!err && ::close(fd.release()) != 0) err = errno;
    if (!err && ::renameat(p.dir.get(), temp.c_str(), p.dir.get(), p.name.c_str()) != 0)
        err = errno;
    if (err) {
        fd.reset();
        ::unlinkat(p.dir.get(), temp.c_str(), 0);
        return fs_fail(err);
    }
    (void)::fsync(p.dir.get());  // some file systems refuse it; the rename stands
    return bytes.size();
}

FsResult<util::UniqueFd> WorkspaceRoot::create_new(std::string_view rel, mode_t mode) const {
    ParentDir p = FS_TRY(parent(rel, true, false));
    util::UniqueFd fd(::openat(p.dir.get(), p.name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.open()) return fs_fail(errno);
    return fd;
}

std::expected<CappedRead, int> read_fd_capped(int fd, uint64_t cap) {
    CappedRead out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<size_t>(n));
        if (out.bytes.size() > cap) {
            out.over_cap = true;
            out.bytes.resize(cap);
            break;
        }
    }
    return out;
}

Result<size_t> write_workspace_file(const fs::path& root, std::string_view rel,
                                    std::string_view bytes, bool follow_final) {
    const WorkspaceRoot r = TRY(WorkspaceRoot::open(root));
    auto written = r.write_file(rel, bytes, follow_final);
    if (!written)
        return fail(fs_error_text(written.error(),
                                  written.error().making_dirs ? kMkdirFailed : kWriteFailed));
    return *written;
}

}  // namespace tq::core
