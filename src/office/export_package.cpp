/*
 * Takes an export from a workspace-relative path to a finished archive. open() resolves the path
 * and holds its folder open, start() creates the zip writer in that folder, and finish() seals and
 * then commits it. result() measures the file by name, so it belongs after a successful finish().
 */
#include "office/export_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tq::office {

namespace fs = std::filesystem;

// A text without the marker comes back unchanged, so the cause is then lost. A "{}" inside the
// cause itself is not filled again.
std::string with_cause(std::string_view text, std::string_view cause) {
    std::string out(text);
    if (const size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, cause);
    return out;
}

Result<ExportTarget> ExportTarget::open(const fs::path& root, std::string_view rel,
                                        const PackageTexts& texts) {
    const fs::path full = TRY(core::confine_workspace_path(root, rel));
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(root));
    auto folder = ws.parent(rel, true, true);
    if (!folder) {
        const core::FsError& e = folder.error();
        return fail(core::fs_error_text(e, e.making_dirs ? kExportDirFailed : texts.create));
    }
    std::string shown(rel);
    // Only the path shown to the caller is rewritten; confinement and the folder lookup above use
    // `rel` as given.
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return ExportTarget(std::move(shown), full, std::move(*folder), texts);
}

Result<workspace::ZipWriter> ExportTarget::start() const {
    // The writer takes ownership of a descriptor, so it gets a duplicate and folder_ stays open
    // for the fstatat in result().
    util::UniqueFd dir(::fcntl(folder_.dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir.open()) return fail(with_cause(texts_.create, std::system_category().message(errno)));
    auto zip = workspace::ZipWriter::create_at(std::move(dir), folder_.name, full_);
    if (!zip) return fail(with_cause(texts_.create, zip.error()));
    return zip;
}

Status ExportTarget::finish(workspace::ZipWriter& zip) const {
    if (auto sealed = zip.seal(); !sealed) return fail(with_cause(texts_.package, sealed.error()));
    // A rename that fails (a folder at the target) means the file could not
    // be made there.
    if (auto put = zip.commit(); !put) return fail(with_cause(texts_.create, put.error()));
    return ok();
}

workspace::OfficeExportResult ExportTarget::result(std::string note) const {
    workspace::OfficeExportResult r;
    r.format = std::string(texts_.format);
    r.relPath = rel_;
    r.fullPath = full_.string();
    // If the file cannot be examined, r.bytes keeps its default and the result is still returned.
    struct stat st {};
    if (::fstatat(folder_.dir.get(), folder_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        r.bytes = static_cast<uint64_t>(st.st_size);
    r.note = std::move(note);
    return r;
}

}  // namespace tq::office
