#include "office/reader_work.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pid_owner.hpp"
#include "platform/runtime_dir.hpp"
#include "util/unique_fd.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBasePrefix = "reader-";
constexpr std::string_view kOcrPrefix = "pdf-ocr-";
// An in-process OCR call holds its folder for far less than this.
constexpr auto kOcrLeftoverAge = std::chrono::hours(1);

std::vector<std::string> entry_names(int dir_fd) {
    std::vector<std::string> names;
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    // The copy shares the offset a listing before this one left at the end.
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// A read may leave folders of any mode it could make (its umask is its
// own): one it made unreadable or unwritable is made ours again, since only
// a folder we may list and write can be emptied. A link is never followed.
bool own_folder_again(int dir_fd, const std::string& name) {
    return ::fchmodat(dir_fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0;
}

util::UniqueFd open_folder_beneath(int dir_fd, const std::string& name) {
    auto open = [&] {
        return util::UniqueFd(::openat(
            dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    };
    util::UniqueFd dir = open();
    if (!dir.open() && errno == EACCES && own_folder_again(dir_fd, name)) dir = open();
    struct stat st {};
    if (dir.open() && ::fstat(dir.get(), &st) == 0 && (st.st_mode & 0700) != 0700)
        (void)::fchmod(dir.get(), 0700);
    return dir;
}

// Empties the folder open as `root`, however deep its tree: files go at
// once, and each folder inside has its files removed and its own folders
// moved up into `root` under fresh names. Every folder is opened from its
// parent's descriptor without following a link, no walk goes further than
// one folder down, and nothing is held per level.
bool empty_folder(int root) {
    uint64_t moved = 0;
    for (;;) {
        const auto names = entry_names(root);
        if (names.empty()) return true;
        bool changed = false;
        for (const auto& name : names) {
            if (::unlinkat(root, name.c_str(), 0) == 0 ||
                (errno == EISDIR && ::unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0)) {
                changed = true;
                continue;
            }
            const util::UniqueFd sub = open_folder_beneath(root, name);
            if (!sub.open()) continue;
            for (const auto& inner : entry_names(sub.get())) {
                if (::unlinkat(sub.get(), inner.c_str(), 0) == 0) {
                    changed = true;
                    continue;
                }
                if (errno != EISDIR) continue;
                for (bool owned = false;;) {
                    const std::string up = fmt::format(".up-{}", moved++);
                    if (::renameat2(sub.get(), inner.c_str(), root, up.c_str(), RENAME_NOREPLACE) ==
                        0) {
                        changed = true;
                        break;
                    }
                    // Moving a folder writes its own entry for its parent.
                    if (errno == EACCES && !owned && own_folder_again(sub.get(), inner)) {
                        owned = true;
                        continue;
                    }
                    if (errno != EEXIST) break;
                }
            }
            if (::unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0) changed = true;
        }
        if (!changed) return false;
    }
}

// A `reader-<pid>-<pid namespace>` folder (or `reader-<pid>`, as older
// versions named it) its host left behind.
bool host_has_ended(const fs::path& folder, std::string_view owner_text) {
    const auto owner = platform::parse_pid_owner(owner_text);
    return owner && platform::left_behind(*owner, folder, false);
}

}  // namespace

bool remove_tree_beneath(const fs::path& path) {
    const fs::path parent = path.parent_path();
    const std::string name = path.filename().string();
    util::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.open()) return errno == ENOENT;
    if (::unlinkat(parent_fd.get(), name.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return true;
    const util::UniqueFd dir = open_folder_beneath(parent_fd.get(), name);
    if (!dir.open()) return false;
    empty_folder(dir.get());
    return ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

Result<fs::path> read_work_base() {
    const fs::path runtime = TRY(platform::private_runtime_dir());
    const fs::path base = runtime / fmt::format("{}{}", kBasePrefix, platform::owner_suffix());
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(
            fmt::format("无法创建文件读取目录 {}：{}", base.string(), std::strerror(errno)));
    struct stat st {};
    if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("文件读取目录 {} 不可用", base.string()));
    return base;
}

Result<ReadWorkFolder> ReadWorkFolder::make() {
    // A host of another pid namespace sweeps a base this host left idle for
    // an hour: made again, once, when it went in between.
    for (int attempt = 0;; ++attempt) {
        const fs::path base = TRY(read_work_base());
        std::string templ = (base / "read-XXXXXX").string();
        if (::mkdtemp(templ.data())) return ReadWorkFolder(fs::path(templ));  // 0700
        if (errno != ENOENT || attempt > 0)
            return fail(fmt::format("无法创建文件读取目录：{}", std::strerror(errno)));
    }
}

ReadWorkFolder::ReadWorkFolder(ReadWorkFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ReadWorkFolder::~ReadWorkFolder() {
    if (!path_.empty()) remove_tree_beneath(path_);
}

size_t sweep_dead_read_folders(const fs::path& runtime_dir) {
    util::UniqueFd dir(::open(runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.open()) return 0;
    size_t removed = 0;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& name : entry_names(dir.get())) {
        const std::string_view n = name;
        bool dead = n.starts_with(kBasePrefix) &&
                    host_has_ended(runtime_dir / name, n.substr(kBasePrefix.size()));
        if (!dead && n.starts_with(kOcrPrefix)) {
            std::error_code ec;
            const auto written = fs::last_write_time(runtime_dir / name, ec);
            dead = !ec && now - written > kOcrLeftoverAge;
        }
        if (dead && remove_tree_beneath(runtime_dir / name)) ++removed;
    }
    return removed;
}

}  // namespace tq::office
