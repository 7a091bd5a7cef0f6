/*
 * Creates missing paths with owner-only modes and narrows existing ones through an open
 * descriptor, so the owner check and the chmod act on the same inode.
 */
#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.hpp"

namespace tq::util {

namespace fs = std::filesystem;

namespace {

// Opened without following a link, so the mode is set on what was checked.
void tighten(const fs::path& p, int open_flags, mode_t wanted) {
    // O_NONBLOCK keeps the open from hanging should a FIFO have replaced the file since the
    // caller's lstat.
    UniqueFd fd(::open(p.c_str(), open_flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.open()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
    // Only surplus bits count: 0755 against 0700 leaves 0055 and is reset, while 0500 stays as it
    // is.
    if ((st.st_mode & 07777 & ~wanted) != 0) (void)::fchmod(fd.get(), wanted);
}

void make_dirs(const fs::path& dir) {
    struct stat st {};
    if (dir.empty() || ::lstat(dir.c_str(), &st) == 0) return;
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) make_dirs(parent);
    (void)::mkdir(dir.c_str(), 0700);
}

}  // namespace

void make_private_dir(const fs::path& dir) {
    make_dirs(dir);
    tighten_private_dir(dir);
}

void tighten_private_dir(const fs::path& dir) { tighten(dir, O_RDONLY | O_DIRECTORY, 0700); }

void tighten_private_file(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    tighten(file, O_RDONLY, 0600);
}

void make_private_file(const fs::path& file) {
    // O_EXCL makes an existing file, or a link, fail here and go to tightening instead.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.open()) tighten_private_file(file);
}

}  // namespace tq::util
