#include "memory/note_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tq::memory {
namespace {

constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose files another machine or a user-space server can change
// without this kernel reporting it.
bool changes_unreported(const struct statfs& st) {
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE
        case 0x01021997UL:  // 9P
        case 0x00C36400UL:  // Ceph
        case 0x5346414FUL:  // AFS
        case 0x6B414653UL:  // kAFS
        case 0x73757245UL:  // Coda
        case 0x7461636FUL:  // OCFS2
        case 0x01161970UL:  // GFS2
            return true;
        default:
            return false;
    }
}

}  // namespace

NoteWatch::NoteWatch(std::vector<std::filesystem::path> anchors)
    : anchors_(std::move(anchors)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

NoteWatch::~NoteWatch() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::pair<dev_t, ino_t>> NoteWatch::identities() const {
    std::vector<std::pair<dev_t, ino_t>> out;
    out.reserve(anchors_.size());
    for (const auto& path : anchors_) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            out.emplace_back(st.st_dev, st.st_ino);
        else
            out.emplace_back(0, 0);
    }
    return out;
}

NoteWatch::Drained NoteWatch::drain() {
    alignas(struct inotify_event) char buf[8192];
    Drained got = Drained::calm;
    // Bounded, so a folder written to without pause cannot hold a scan here;
    // what is left over only causes one more walk.
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            got = Drained::events;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got;
        return Drained::failed;
    }
    return Drained::events;
}

bool NoteWatch::quiet() {
    if (fd_ < 0 || !armed_) return false;
    if (drain() != Drained::calm || identities() != anchor_ids_) {
        armed_ = false;
        return false;
    }
    return true;
}

void NoteWatch::begin_walk() {
    armed_ = false;
    // Whatever the pending events report, the walk about to start sees.
    walk_ok_ = fd_ >= 0 && drain() != Drained::failed;
    if (walk_ok_) anchor_ids_ = identities();
}

void NoteWatch::watch_folder(int dir_fd, const std::filesystem::path& path, bool follow) {
    if (!walk_ok_) return;
    struct statfs st {};
    const int got = dir_fd >= 0 ? ::fstatfs(dir_fd, &st) : ::statfs(path.c_str(), &st);
    if (got != 0 || changes_unreported(st) ||
        ::inotify_add_watch(fd_, path.c_str(), kEvents | (follow ? 0u : IN_DONT_FOLLOW)) < 0)
        walk_ok_ = false;
}

void NoteWatch::finish_walk() { armed_ = walk_ok_; }

}  // namespace tq::memory
