#pragma once
// A new file in the workspace that only the user may read: written into an
// O_EXCL|O_NOFOLLOW 0600 temporary file beside the target and renamed over
// it only when the caller commits, so a refused or cut write leaves the old
// file (or none) in place.
#include <optional>
#include <string>
#include <string_view>

#include "core/workspace_path.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::backup {

class PrivateFileWriter {
  public:
    // Creates the parent folders of `rel` beneath the root and the
    // temporary file. Errors: "创建目录失败: {}", "写入文件失败: {}" or the
    // confinement's refusal.
    static Result<PrivateFileWriter> open(const core::WorkspaceRoot& root, std::string_view rel);
    PrivateFileWriter(PrivateFileWriter&&) noexcept = default;
    PrivateFileWriter& operator=(PrivateFileWriter&&) = delete;
    ~PrivateFileWriter();

    int fd() const { return file_.get(); }
    // An unnamed 0600 file beside the target for text that must wait its
    // turn; it is gone once closed. Nothing where the file system has no
    // unnamed files.
    std::optional<util::UniqueFd> scratch() const;
    // "写入文件失败: {}" on a failed write.
    Status write(std::string_view bytes);
    // fsync, rename over the target, fsync of the folder.
    Status commit();

  private:
    PrivateFileWriter(core::ParentDir parent, std::string temp, util::UniqueFd file)
        : parent_(std::move(parent)), temp_(std::move(temp)), file_(std::move(file)) {}
    core::ParentDir parent_;
    std::string temp_;
    util::UniqueFd file_;
    bool done_ = false;
};

// The whole file in one go.
Result<size_t> write_private_workspace_file(const core::WorkspaceRoot& root, std::string_view rel,
                                            std::string_view bytes);

}  // namespace tq::backup
