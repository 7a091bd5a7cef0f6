#pragma once
// Tells a scan of the memory folder whether anything in it can have changed
// since the last complete walk, so an unchanged store of many notes is not
// stat-ed note by note on every listing.
//
// Every folder the walk reads is watched (inotify) before it is read; a
// pending event of any kind, a lost event queue, a folder whose identity
// moved or a folder on a file system whose changes may come from elsewhere
// (network, FUSE) makes the next scan walk again. A quiet folder is never
// walked again on a timer: with many notes a walk costs seconds. Changes no
// event reports (a write through a hard link kept outside the memory folder,
// a write through a shared mapping) are picked up by the next walk another
// change causes.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tq::memory {

class NoteWatch {
  public:
    // `anchors`: the folders whose identity (device, inode) a quiet scan
    // checks by path, since a folder moved or swapped above the watched
    // ones sends no event to them.
    explicit NoteWatch(std::vector<std::filesystem::path> anchors);
    ~NoteWatch();
    NoteWatch(const NoteWatch&) = delete;
    NoteWatch& operator=(const NoteWatch&) = delete;

    // Nothing under the watched folders changed since `finish_walk` and the
    // named folders are still the ones the walk read.
    bool quiet();

    // A walk starts: pending events are dropped (the walk sees their
    // changes) and the anchors' identities recorded.
    void begin_walk();
    // Watches a folder the walk is about to read: `dir_fd` is open on it
    // (or -1), `path` names it; `follow` when the walk itself followed a
    // link to it.
    void watch_folder(int dir_fd, const std::filesystem::path& path, bool follow);
    // The walk read every folder: the next scan may trust the watch.
    void finish_walk();

  private:
    enum class Drained { calm, events, failed };
    Drained drain();
    std::vector<std::pair<dev_t, ino_t>> identities() const;

    std::vector<std::filesystem::path> anchors_;

    int fd_ = -1;
    bool armed_ = false;  // the last walk was complete and every folder watched
    bool walk_ok_ = false;
    std::vector<std::pair<dev_t, ino_t>> anchor_ids_;
};

}  // namespace tq::memory
