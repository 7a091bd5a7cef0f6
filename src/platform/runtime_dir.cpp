/*
 * Picks the per-user folder and proves it private before handing out its path. A usable XDG folder
 * gets a subfolder whose type and owner are checked; otherwise a folder named after the uid under
 * the temporary base must also have mode 0700 exactly. Both routes end in ensure_private_dir,
 * which creates first and then inspects whatever is there.
 */
#include "platform/runtime_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace tq::platform {
namespace {

constexpr const char* kAppFolder = "tavro-qenta";
constexpr mode_t kPrivateMode = 0700;

std::string errno_text(int e) { return std::generic_category().message(e); }

class DirFd {
public:
    explicit DirFd(int fd) : fd_(fd) {}
    ~DirFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Creates the folder if missing and checks what is there without following a
// link. A shared parent such as /tmp lets anyone plant a name first, so the
// strict form also insists on mode 0700.
Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& dir, bool strict_mode) {
    // An existing folder is no error: it goes through the same checks as a new one.
    bool created = ::mkdir(dir.c_str(), kPrivateMode) == 0;
    if (!created && errno != EEXIST)
        return fail(fmt::format("cannot create the runtime folder {}: {}", dir.string(), errno_text(errno)));

    // The descriptor pins one folder, so the fstat and fchmod below act on the same one even if
    // the name is swapped meanwhile.
    DirFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        int e = errno;
        if (e == ELOOP) return fail(fmt::format("the runtime folder {} is a link; refusing to use it", dir.string()));
        if (e == ENOTDIR) return fail(fmt::format("the runtime folder {} is not a folder", dir.string()));
        return fail(fmt::format("cannot open the runtime folder {}: {}", dir.string(), errno_text(e)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(fmt::format("cannot inspect the runtime folder {}: {}", dir.string(), errno_text(errno)));
    if (st.st_uid != ::getuid())
        return fail(fmt::format("the runtime folder {} belongs to another user; refusing to use it", dir.string()));
    // The umask may have narrowed a folder we just made; it is ours to set.
    if (created && (st.st_mode & 07777) != kPrivateMode) {
        // With a umask of 0277, mkdir leaves 0500. The second fstat refreshes st, or the strict
        // check below would still see the old mode.
        if (::fchmod(fd.get(), kPrivateMode) != 0 || ::fstat(fd.get(), &st) != 0)
            return fail(fmt::format("cannot set the mode of the runtime folder {}: {}", dir.string(),
                                    errno_text(errno)));
    }
    // The mask 07777 keeps the setuid, setgid and sticky bits, so 02700 is refused as well.
    if (strict_mode && (st.st_mode & 07777) != kPrivateMode)
        return fail(fmt::format("the runtime folder {} has mode {:o}, not 700; refusing to use it", dir.string(),
                                st.st_mode & 07777));
    return dir;
}

bool usable_xdg_dir(const std::string& value) {
    // A relative value would depend on the working directory, so it counts as unusable and the
    // temporary base is used.
    if (value.empty() || value.front() != '/') return false;
    struct stat st {};
    return ::stat(value.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> private_runtime_dir(const RuntimeDirSources& sources) {
    if (usable_xdg_dir(sources.xdg_runtime_dir))
        return ensure_private_dir(std::filesystem::path(sources.xdg_runtime_dir) / kAppFolder, false);
    return ensure_private_dir(sources.tmp_base / fmt::format("{}-{}", kAppFolder, ::getuid()), true);
}

Result<std::filesystem::path> private_runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    return private_runtime_dir(RuntimeDirSources{xdg ? xdg : "", "/tmp"});
}

}  // namespace tq::platform
