/*
 * Builds a workspace file under a temporary name in the target's own folder and gives it the
 * target's name at the end, using one held folder descriptor for creation, rename and cleanup. The
 * order is open, any number of writes, then commit; a writer destroyed before a successful rename
 * removes its temporary file.
 */
#include "backup/private_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/store_files.hpp"
#include "util/ids.hpp"

namespace tq::backup {

namespace {

constexpr std::string_view kMkdirFailed = "创建目录失败: {}";
constexpr std::string_view kWriteFailed = "写入文件失败: {}";

std::string write_failed(int code) { return fmt::format(fmt::runtime(kWriteFailed), std::strerror(code)); }

}  // namespace

Result<PrivateFileWriter> PrivateFileWriter::open(const core::WorkspaceRoot& root, std::string_view rel) {
    auto parent = root.parent(rel, /*create=*/true, /*follow_final=*/false);
    if (!parent)
        return fail(core::fs_error_text(parent.error(), parent.error().making_dirs ? kMkdirFailed : kWriteFailed));
    std::string temp = fmt::format(".{}.{}.part", parent->name, util::make_id("", 8));
    util::UniqueFd file(::openat(parent->dir.get(), temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.open()) return fail(write_failed(errno));
    return PrivateFileWriter(std::move(*parent), std::move(temp), std::move(file));
}

PrivateFileWriter::~PrivateFileWriter() {
    // A moved-from writer still has done_ false, so the descriptor and name checks decide whether
    // anything is left to remove.
    if (!done_ && parent_.dir.open() && !temp_.empty()) ::unlinkat(parent_.dir.get(), temp_.c_str(), 0);
}

Status PrivateFileWriter::write(std::string_view bytes) {
    if (int code = core::write_all(file_.get(), bytes); code != 0) return fail(write_failed(code));
    return ok();
}

std::optional<util::UniqueFd> PrivateFileWriter::scratch() const {
    // Opened for reading as well, so parked text can be read back through the same descriptor.
    util::UniqueFd fd(::openat(parent_.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.open()) return std::nullopt;
    return fd;
}

Status PrivateFileWriter::commit() {
    // The bytes must be on disk before the name points at them, or a power cut could leave the
    // target renamed but incomplete.
    if (::fsync(file_.get()) != 0) return fail(write_failed(errno));
    file_.reset();
    if (::renameat(parent_.dir.get(), temp_.c_str(), parent_.dir.get(), parent_.name.c_str()) != 0)
        return fail(write_failed(errno));
    // The temporary name no longer exists, so the destructor must not unlink it. The folder sync
    // below is best effort: its failure does not undo the rename.
    done_ = true;
    util::UniqueFd dir(::openat(parent_.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.open()) (void)::fsync(dir.get());
    return ok();
}

Result<size_t> write_private_workspace_file(const core::WorkspaceRoot& root, std::string_view rel,
                                            std::string_view bytes) {
    auto writer = TRY(PrivateFileWriter::open(root, rel));
    TRY_VOID(writer.write(bytes));
    TRY_VOID(writer.commit());
    return bytes.size();
}

}  // namespace tq::backup
