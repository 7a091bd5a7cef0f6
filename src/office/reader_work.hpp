#pragma once
// The folders reads may write in (page images for OCR, a font cache). Each
// read gets one of its own, made before it starts and removed after it
// ends, inside one folder per host process under the private runtime
// folder; what a killed host left behind is swept at the next start.
#include <filesystem>

#include "util/result.hpp"

namespace tq::office {

// This process's folder of read work folders:
// <runtime>/reader-<pid>-<pid namespace> (platform/pid_owner).
Result<std::filesystem::path> read_work_base();

class ReadWorkFolder {
  public:
    // A fresh 0700 folder inside read_work_base().
    static Result<ReadWorkFolder> make();
    ReadWorkFolder(ReadWorkFolder&& other) noexcept;
    ReadWorkFolder& operator=(ReadWorkFolder&&) = delete;
    ReadWorkFolder(const ReadWorkFolder&) = delete;
    // Removes the folder and all the read left in it.
    ~ReadWorkFolder();
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit ReadWorkFolder(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Removes, under `runtime_dir`, the folders of reads whose host process has
// ended, and page-image folders of in-process OCR older than an hour (a
// killed read never removed them). Answers how many went.
size_t sweep_dead_read_folders(const std::filesystem::path& runtime_dir);

// Removes `path` and everything beneath it without following a link, so a
// link planted by a read cannot turn the removal on other files. True when
// nothing is left.
bool remove_tree_beneath(const std::filesystem::path& path);

}  // namespace tq::office
