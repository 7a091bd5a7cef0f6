#pragma once
// The one road to the files of the user's workspace. Outside-supplied
// relative paths are confined to the root, and every open, stat, list,
// create, rename and unlink then resolves beneath a descriptor on the root
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so a folder swapped
// for a link after the check cannot lead anything outside. Only regular files
// are read, and the program's own data and key folders are never reachable,
// whatever the root.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::core {

inline constexpr std::string_view kProgramFolderRefused = "路径位于程序数据目录内，已拒绝";
inline constexpr std::string_view kNotRegularFile = "不是普通文件（管道、设备或套接字），已拒绝读取";

// Marks a folder of the program (the data folder, the key folder) that no
// workspace path may reach. `exempt` is a folder inside it that stays
// reachable: the default workspace lives in the data folder.
void protect_program_folder(const std::filesystem::path& dir,
                            std::optional<std::filesystem::path> exempt = std::nullopt);
// Forgets the folders marked so far: a new state brings its own.
void clear_program_folders();
// Whether a folder with this status is one of the protected folders; walks
// do not enter it.
bool is_program_folder(const struct stat& st);
// Refuses a descriptor whose file or folder lies inside a protected folder.
Status refuse_program_folder(int fd);

// Resolves `rel` inside `root` (created when missing) or refuses it with an
// "ERR_PATH_ESCAPE" message. The answer is the resolved root joined with the
// plain parts of `rel`; links inside the workspace keep their own names.
// Only for showing or handing a path to another program: reach the file
// itself through WorkspaceRoot.
Result<std::filesystem::path> confine_workspace_path(const std::filesystem::path& root,
                                                     std::string_view rel);

// A failure on the road: a refusal passed on word for word, or an errno
// value the caller words itself.
struct FsError {
    int code = 0;
    std::string refusal;
    bool making_dirs = false;  // failed while creating parent folders
};
template <class T>
using FsResult = std::expected<T, FsError>;

// Whether the failure only says no regular file is there: missing, a
// folder, a special file or a final link.
bool names_no_file(const FsError& e);

// The refusal, else `text` with "{}" replaced by the system's description.
std::string fs_error_text(const FsError& e, std::string_view text);

// A folder opened beneath the root and one name in it.
struct ParentDir {
    util::UniqueFd dir;
    std::string name;
};

class WorkspaceRoot {
  public:
    // Resolves the root (creating it when missing) and opens it.
    static Result<WorkspaceRoot> open(const std::filesystem::path& root);

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // `rel` as the plain names the caller wrote, "/"-joined ("" for the
    // root), after the confinement accepted it.
    Result<std::string> normal(std::string_view rel) const;

    // A regular file for reading (blocking reads). A folder fails with
    // EISDIR; a pipe, device or socket is refused without being waited on.
    // Without `follow_final` a final link fails with ELOOP.
    FsResult<util::UniqueFd> open_file(std::string_view rel, bool follow_final = true) const;
    // A folder for listing.
    FsResult<util::UniqueFd> open_dir(std::string_view rel) const;
    // The status of what `rel` names (links inside the root followed).
    FsResult<struct stat> stat(std::string_view rel) const;
    // The folder holding `rel` (created with its parents when `create`) and
    // the final name. With `follow_final` a final link inside the root is
    // resolved to the file it names.
    FsResult<ParentDir> parent(std::string_view rel, bool create, bool follow_final) const;
    // Removes `rel` when it names a regular file (a link to one: the link).
    // False when there was nothing to remove.
    FsResult<bool> remove_file(std::string_view rel) const;
    // Writes the whole file through a temporary file beside it (the old
    // file's mode) renamed over it, so a crash leaves old or new content,
    // never a cut one. Creates missing parent folders. Without
    // `follow_final` a link at `rel` is itself replaced, its target untouched.
    FsResult<size_t> write_file(std::string_view rel, std::string_view bytes, bool follow_final = true) const;
    // Creates a new file that must not exist yet (EEXIST when it does).
    FsResult<util::UniqueFd> create_new(std::string_view rel, mode_t mode = 0666) const;

  private:
    WorkspaceRoot(std::filesystem::path path, util::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}
    FsResult<std::string> beneath(std::string_view rel) const;
    // As parent(); with `final_is_name` a link at the final name is not
    // checked at all, so one pointing outside can still be replaced.
    FsResult<ParentDir> parent(std::string_view rel, bool create, bool follow_final, bool final_is_name) const;
    FsResult<util::UniqueFd> open_beneath(const std::string& rel, uint64_t flags,
                                          uint64_t mode = 0) const;

    std::filesystem::path path_;
    util::UniqueFd fd_;
};

// Reads an open file to its end, at most `cap` + 1 bytes; `over_cap` tells
// that more was there. Answers an errno value on failure.
struct CappedRead {
    std::string bytes;
    bool over_cap = false;
};
std::expected<CappedRead, int> read_fd_capped(int fd, uint64_t cap);

// Writes `bytes` as the whole file `rel` beneath `root` (see write_file).
// Errors: "创建目录失败: {}", "写入文件失败: {}" or the confinement's refusal.
// Answers the number of bytes written.
Result<size_t> write_workspace_file(const std::filesystem::path& root, std::string_view rel,
                                    std::string_view bytes, bool follow_final = true);

}  // namespace tq::core
