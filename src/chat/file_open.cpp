/*
 * Opens a workspace file on the desktop or copies it into the downloads folder. Both actions first
 * open the workspace root and confine the relative path to it, and only then touch the file.
 * Opening hands the confined path to the platform, whereas downloading reads from the descriptor
 * it already holds and writes into a newly created file. Failures return as user-facing text.
 */
#include "chat/file_open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/workspace_path.hpp"
#include "platform/known_folders.hpp"
#include "platform/opener.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingFile = "工作区文件不存在：{}";
constexpr std::string_view kOpenFailed = "无法打开文件：{}";
constexpr std::string_view kNoDownloads = "无法定位系统「下载」目录";
constexpr std::string_view kMkdirFailed = "创建下载目录失败：{}";
constexpr std::string_view kSaveFailed = "保存到下载目录失败：{}";
constexpr std::string_view kDefaultStem = "export";
constexpr int kMaxNumbered = 999;
constexpr size_t kCopyChunk = 64 * 1024;

std::string os_error(int e) { return std::generic_category().message(e); }

std::string missing_text(std::string_view rel) {
    return fmt::format(fmt::runtime(kMissingFile), util::trim_view(rel));
}

// Native paths may hold bytes that are not UTF-8, so they are cleaned before being put into a
// result.
std::string path_text(const fs::path& p) { return util::sanitize_utf8(p.native()); }

// Owns one descriptor and closes it on destruction. A moved-from object holds -1, which the
// destructor skips, so nothing is closed twice; a failed open can be held the same way.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// A folder given by the caller wins, then the platform's own answer, then "Downloads" under the
// profile folder.
Result<fs::path> downloads_folder(std::optional<fs::path> given) {
    if (given) return *given;
    if (auto d = platform::downloads_dir()) return *d;
    if (auto home = platform::profile_dir()) return *home / "Downloads";
    return fail(std::string(kNoDownloads));
}

// The extension is held without its dot, and is absent when the file has none or it is not valid
// UTF-8.
struct NameParts {
    std::string stem;
    std::optional<std::string> ext;
};

// Only the last extension is split off: "report.tar.gz" gives "report.tar" and "gz". A name such
// as ".env" is all stem with no extension.
NameParts name_parts(const fs::path& file) {
    NameParts parts;
    std::string stem = file.stem().native();
    parts.stem = stem.empty() || !util::is_valid_utf8(stem) ? std::string(kDefaultStem) : stem;
    std::string ext = file.extension().native();
    if (ext.starts_with('.')) ext.erase(0, 1);
    if (!ext.empty() && util::is_valid_utf8(ext)) parts.ext = ext;
    return parts;
}

// The number goes before the extension: for "report.pdf", 0 keeps the name and 2 gives
// "report-2.pdf".
std::string candidate_name(const NameParts& parts, int n) {
    std::string base = n == 0 ? parts.stem : fmt::format("{}-{}", parts.stem, n);
    return parts.ext ? fmt::format("{}.{}", base, *parts.ext) : base;
}

// One write may accept fewer bytes than asked, so the loop moves on by what was taken. An
// interrupted call is simply repeated.
Status write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return ok();
}

Result<uint64_t> copy_fd(int from, int to) {
    std::string buf(kCopyChunk, '\0');
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        TRY_VOID(write_all(to, buf.data(), static_cast<size_t>(n)));
        total += static_cast<uint64_t>(n);
    }
    // Syncing brings out write errors that the system had delayed, before success is reported.
    // EINVAL means the target does not support syncing and is let through.
    if (::fsync(to) != 0 && errno != EINVAL) return fail(os_error(errno));
    return total;
}

}  // namespace

Result<OpenedFile> open_workspace_file(const fs::path& workspace_root, std::string_view rel_path,
                                       bool reveal) {
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(workspace_root));
    const fs::path target = TRY(core::confine_workspace_path(workspace_root, rel_path));
    // A refusal carries its own text and is passed on; other stat failures are reported as a
    // missing file.
    if (auto st = ws.stat(rel_path); !st) {
        if (!st.error().refusal.empty()) return fail(st.error().refusal);
        return fail(missing_text(rel_path));
    }

    // A file that would run when opened is only shown in its folder.
    const bool show_only = reveal || platform::could_run_when_opened(target);
    Status started = show_only ? platform::reveal_in_file_manager(target)
                               : platform::open_with_default_app(target);
    if (!started) return fail(fmt::format(fmt::runtime(kOpenFailed), started.error()));
    // The flag tells the caller what really happened, which can be a reveal even when opening was
    // asked for.
    return OpenedFile{path_text(target), show_only};
}

Result<DownloadedFile> download_workspace_file(const fs::path& workspace_root,
                                               std::string_view rel_path,
                                               std::optional<fs::path> downloads) {
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(workspace_root));
    const fs::path source_path = TRY(core::confine_workspace_path(workspace_root, rel_path));
    // What is copied is the regular file opened beneath the root.
    // A final link is not followed: only the file itself is handed out.
    auto source = ws.open_file(rel_path, false);
    if (!source) {
        const core::FsError& e = source.error();
        // Something that is not a regular file, such as a directory, is reported as missing, while
        // other refusals keep their own text.
        if (!e.refusal.empty() && e.refusal != core::kNotRegularFile) return fail(e.refusal);
        return fail(missing_text(rel_path));
    }

    // The folder is resolved and created only after the source has opened, so a bad path leaves no
    // new directory behind.
    const fs::path folder = TRY(downloads_folder(std::move(downloads)));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format(fmt::runtime(kMkdirFailed), ec.message()));

    const NameParts parts = name_parts(source_path.filename());
    int last_error = EEXIST;
    // Tries the plain name and then the suffixes -1 to -999.
    for (int n = 0; n <= kMaxNumbered; ++n) {
        const fs::path candidate = folder / candidate_name(parts, n);
        // O_EXCL claims the name atomically; a name taken meanwhile moves on.
        Fd target(
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (target.get() < 0) {
            last_error = errno;
            // Only a taken name is worth another try; an error such as denied permission would
            // most likely repeat for each name, so the loop ends and reports it.
            if (last_error == EEXIST) continue;
            break;
        }
        auto copied = copy_fd(source->get(), target.get());
        // Removes the partial copy. The exclusive create above means this call made the file, so
        // no earlier download is deleted.
        if (!copied) {
            ::unlink(candidate.c_str());
            return fail(fmt::format(fmt::runtime(kSaveFailed), copied.error()));
        }
        return DownloadedFile{path_text(candidate), path_text(candidate.filename()), *copied};
    }
    // Reached when each candidate was taken or when creating one failed for another reason; the
    // last error says which.
    return fail(fmt::format(fmt::runtime(kSaveFailed), os_error(last_error)));
}

}  // namespace tq::chat
