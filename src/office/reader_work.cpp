#include "office/reader_work.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime_dir.hpp"
#include "util/unique_fd.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBasePrefix = "reader-";
constexpr std::string_view kOcrPrefix = "pdf-ocr-";
// An in-process OCR call holds its folder for far less than this.
constexpr auto kOcrLeftoverAge = std::chrono::hours(1);
// Deeper than any folder a reader makes; a planted deeper tree stays.
constexpr int kMaxDepth = 32;

std::vector<std::string> entry_names(int dir_fd) {
    std::vector<std::string> names;
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Empties the folder open as `dir_fd`; every folder beneath is opened by
// descriptor with O_NOFOLLOW, so no path is walked twice.
void empty_folder(int dir_fd, int depth) {
    for (const auto& name : entry_names(dir_fd)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno != EISDIR) continue;
        if (depth >= kMaxDepth) continue;
        util::UniqueFd sub(::openat(dir_fd, name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!sub.open()) continue;
        empty_folder(sub.get(), depth + 1);
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
}

bool host_has_ended(std::string_view pid_text) {
    long pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
    if (pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

bool remove_tree_beneath(const fs::path& path) {
    const fs::path parent = path.parent_path();
    const std::string name = path.filename().string();
    util::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.open()) return errno == ENOENT;
    if (::unlinkat(parent_fd.get(), name.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return true;
    util::UniqueFd dir(::openat(parent_fd.get(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!dir.open()) return false;
    empty_folder(dir.get(), 0);
    return ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

Result<fs::path> read_work_base() {
    const fs::path runtime = TRY(platform::private_runtime_dir());
    const fs::path base = runtime / fmt::format("{}{}", kBasePrefix, ::getpid());
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(
            fmt::format("无法创建文件读取目录 {}：{}", base.string(), std::strerror(errno)));
    struct stat st {};
    if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("文件读取目录 {} 不可用", base.string()));
    return base;
}

Result<ReadWorkFolder> ReadWorkFolder::make() {
    const fs::path base = TRY(read_work_base());
    std::string templ = (base / "read-XXXXXX").string();
    if (!::mkdtemp(templ.data()))  // 0700
        return fail(fmt::format("无法创建文件读取目录：{}", std::strerror(errno)));
    return ReadWorkFolder(fs::path(templ));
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
        bool dead = n.starts_with(kBasePrefix) && host_has_ended(n.substr(kBasePrefix.size()));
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
