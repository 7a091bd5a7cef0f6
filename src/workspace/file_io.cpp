/*
 * Reads whole files and writes them beneath a root, turning failures into text. read_file_bytes
 * opens any path directly, while read_workspace_bytes and write_confined_file go through the core
 * workspace functions. The write path recognises core's failures by their leading text and rewords
 * them for the caller.
 */
#include "workspace/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "core/workspace_path.hpp"

namespace tq::workspace {

namespace {
// The texts write_workspace_file reports its own failures with.
constexpr std::string_view kConfinedMkdir = "创建目录失败: ";
// Both prefixes must equal core's wording byte for byte; otherwise write_confined_file passes the
// message on without the caller's text.
constexpr std::string_view kConfinedWrite = "写入文件失败: ";
}  // namespace

std::string system_error_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        // Opening a folder read-only succeeds on Linux, so it has to be turned away here.
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            return fail(system_error_text(EISDIR));
        }
    }
    std::string bytes;
    // The size is only a reservation; the loop reads until end of file, so a file that grows
    // meanwhile still fits.
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may overwrite errno, so it is saved first.
            const int err = errno;
            ::close(fd);
            return fail(system_error_text(err));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

Result<std::string> read_workspace_bytes(const core::WorkspaceRoot& ws, std::string_view rel) {
    auto fd = ws.open_file(rel);
    if (!fd) return fail(core::fs_error_text(fd.error(), "{}"));
    auto read = core::read_fd_capped(fd->get(), UINT64_MAX - 1);
    if (!read) return fail(system_error_text(read.error()));
    return std::move(read->bytes);
}

Status write_confined_file(const std::filesystem::path& root, std::string_view rel,
                           std::string_view bytes, std::string_view mkdir_text,
                           std::string_view write_text) {
    auto written = core::write_workspace_file(root, rel, bytes);
    if (written) return ok();
    std::string err = std::move(written).error();
    // Only the system error after the prefix goes into the caller's template: "创建目录失败: X" with
    // `mkdir_text` "A: {}" becomes "A: X". The template is parsed at run time, and fmt throws on a
    // malformed one.
    if (err.starts_with(kConfinedMkdir))
        return fail(fmt::format(fmt::runtime(mkdir_text), err.substr(kConfinedMkdir.size())));
    if (err.starts_with(kConfinedWrite))
        return fail(fmt::format(fmt::runtime(write_text), err.substr(kConfinedWrite.size())));
    return fail(std::move(err));
}

}  // namespace tq::workspace
