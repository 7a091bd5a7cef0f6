/*
 * Lists a folder, reads a file for editing, searches lines of text and bundles a folder, each
 * through a core::WorkspaceRoot opened for that one call, so no state is kept between calls.
 * Folders are held as open descriptors while they are listed or walked. The search opens each file
 * in the folder the walk holds and turns matching lines into hits at once. Packing only collects
 * names during its walk and leaves reading and writing to pack_zip_deliverable. Failures come back
 * as a Result whose text is worded for the user.
 */
#include "workspace/workspace_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.hpp"
#include "core/workspace_path.hpp"
#include "util/private_files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/walker.hpp"

namespace tq::workspace {

namespace fs = std::filesystem;

namespace {

// Only this many leading bytes are looked at for a zero byte. In the editor's case offsets 0 to
// 8191 count, and a zero at 8192 or later does not mark the file as binary.
constexpr size_t kEditorBinaryProbe = 8192;
constexpr size_t kSearchBinaryProbe = 4096;

// A file opened through the workspace road, read up to the cap.
Result<core::CappedRead> read_open_file(const util::UniqueFd& fd, uint64_t cap) {
    // Going over the cap is no failure here: it comes back as `over_cap`, which the callers treat
    // differently. The editor refuses the file, the search passes it over.
    auto read = core::read_fd_capped(fd.get(), cap);
    if (!read) return fail(std::system_category().message(read.error()));
    return std::move(*read);
}

bool has_zero_byte(std::string_view bytes, size_t probe) {
    return bytes.substr(0, probe).find('\0') != std::string_view::npos;
}

std::string forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// An empty `dir` stands for the workspace root: joining "" and "a.txt" gives "a.txt", not
// "/a.txt", which would read as an absolute path.
std::string joined(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

// ordered_json keeps keys in the order of insertion, so the order written here is the order in the
// output.
void to_json(nlohmann::ordered_json& j, const WorkspaceEntry& e) {
    j = nlohmann::ordered_json{
        {"name", e.name}, {"relPath", e.relPath}, {"isDir", e.isDir}, {"size", e.size}};
}

void to_json(nlohmann::ordered_json& j, const WorkspaceSearchHit& h) {
    j = nlohmann::ordered_json{{"file", h.file}, {"line", h.line}, {"content", h.content}};
}

void to_json(nlohmann::ordered_json& j, const WorkspaceText& t) {
    j = nlohmann::ordered_json{{"relPath", t.relPath}, {"content", t.content}, {"bytes", t.bytes}};
}

fs::path default_workspace_dir(const fs::path& data_dir) {
    fs::path dir = data_dir / "workspace";
    util::make_private_dir(dir);
    return dir;
}

Result<std::vector<WorkspaceEntry>> list_workspace_dir(const fs::path& root,
                                                       std::string_view rel_dir, bool show_hidden) {
    constexpr std::string_view kListFailed = "读取目录失败: {}";
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(root));
    const std::string prefix = TRY(ws.normal(rel_dir));
    auto dir = ws.open_dir(rel_dir);
    if (!dir) return fail(core::fs_error_text(dir.error(), kListFailed));
    // The listing and every entry's status come from the one open folder.
    const int list_fd = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
    // fdopendir takes over the descriptor it is given and closedir closes it. Handing it a
    // duplicate leaves `dir` open for the fstatat calls in the loop.
    DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (!d) {
        // Saved first, because close may overwrite errno. After a failed fdopendir the duplicate
        // is still ours to close.
        const int err = errno;
        if (list_fd >= 0) ::close(list_fd);
        return fail(core::fs_error_text({err, {}, false}, kListFailed));
    }
    std::vector<WorkspaceEntry> entries;
    errno = 0;
    while (const dirent* de = ::readdir(d)) {
        const std::string raw_name = de->d_name;
        if (raw_name == "." || raw_name == "..") continue;
        if (!show_hidden && raw_name.starts_with('.') && raw_name != ".tavro") continue;
        WorkspaceEntry e;
        // Names on disk need not be valid UTF-8, so the reported strings are sanitized while the
        // fstatat below uses the raw name, the only one sure to find the entry.
        e.name = util::sanitize_utf8(raw_name);
        e.relPath = forward_slashes(util::sanitize_utf8(joined(prefix, raw_name)));
        // The entry's own status: a link is never a folder here.
        struct stat st {};
        if (::fstatat(dir->get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            e.isDir = S_ISDIR(st.st_mode);
            e.size = static_cast<uint64_t>(st.st_size);
        }
        entries.push_back(std::move(e));
    }
    const int err = errno;
    ::closedir(d);
    if (err) return fail(core::fs_error_text({err, {}, false}, kListFailed));
    // Names compare by byte, so capitals come before small letters: a folder "b" with files
    // "a.txt" and "Z.txt" is listed as b, Z.txt, a.txt.
    std::sort(entries.begin(), entries.end(), [](const WorkspaceEntry& a, const WorkspaceEntry& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return a.name < b.name;
    });
    return entries;
}

Result<WorkspaceText> read_workspace_text(const fs::path& root, std::string_view rel_path) {
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(root));
    auto fd = ws.open_file(rel_path);
    if (!fd) {
        // A refusal has its own wording and must not be reported as a missing file, so it is ruled
        // out before the error is read as "no such file".
        if (fd.error().refusal.empty() && core::names_no_file(fd.error()))
            return fail("文件不存在");
        return fail(core::fs_error_text(fd.error(), "读取文件失败: {}"));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(std::system_category().message(errno));
    constexpr auto kTooLarge = "文件超过 2MB 在线编辑上限，请使用外部编辑器打开";
    // Turns a large file away before anything is read. A file of exactly 2,097,152 bytes passes,
    // one byte more does not.
    if (static_cast<uint64_t>(st.st_size) > kEditorMaxBytes) return fail(kTooLarge);
    auto read = read_open_file(*fd, kEditorMaxBytes);
    if (!read) return fail(fmt::format("读取文件失败: {}", read.error()));
    // The size is checked again on what was read, since the file can grow after fstat.
    if (read->over_cap) return fail(kTooLarge);
    // Tested before the UTF-8 check so that a binary file gets the message that fits it.
    if (has_zero_byte(read->bytes, kEditorBinaryProbe)) return fail("不支持在线编辑二进制文件");
    if (!util::is_valid_utf8(read->bytes))
        return fail("文件不是有效的 UTF-8 文本，暂不支持在线编辑");
    WorkspaceText text;
    // The path the caller gave, trimmed and with forward slashes, not the normalised form that
    // list_workspace_dir builds on.
    text.relPath = forward_slashes(util::trim(rel_path));
    // Taken before the next line moves the bytes away, after which their size could not be relied
    // on.
    text.bytes = read->bytes.size();
    text.content = std::move(read->bytes);
    return text;
}

Result<std::vector<WorkspaceSearchHit>> search_workspace_text(const fs::path& root,
                                                              std::string_view query,
                                                              uint64_t max_results) {
    const std::string trimmed = util::trim(query);
    // A blank query is an empty success, answered before the root is looked at, so even a missing
    // root goes unreported here.
    if (trimmed.empty()) return std::vector<WorkspaceSearchHit>{};
    const std::string needle = util::to_lower_unicode(trimmed);

    std::error_code ec;
    (void)fs::canonical(root, ec);  // a missing root is reported, not created
    if (ec) return fail(fmt::format("工作区目录无效: {}", ec.message()));
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(root));
    auto top = ws.open_dir(".");
    if (!top) return fail(core::fs_error_text(top.error(), "工作区目录无效: {}"));
    // Zero becomes 1 and 500 becomes 200, so the walk below has a limit of at least one hit.
    const uint64_t wanted = std::clamp<uint64_t>(max_results, 1, kSearchMaxHits);

    std::vector<WorkspaceSearchHit> hits;
    uint64_t files = 0;
    walk_tree_at(top->get(), ws.path(), search_walk_options(), [&](const WalkEntry& entry) {
        if (entry.kind != EntryKind::File) return true;
        // Counts each regular file the walk reports, including those passed over below for size or
        // content. The 4001st ends the walk.
        if (++files > kSearchMaxFiles || hits.size() >= wanted) return false;
        // Opened in the folder the walk holds, never through a link, and
        // only when it is still a regular file.
        util::UniqueFd fd(::openat(entry.dir_fd, std::string(entry.name()).c_str(),
                                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO, and the type and
        // size are taken from the descriptor that is then read. A file failing here is passed over
        // and the walk goes on.
        struct stat st {};
        if (!fd.open() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) > kSearchMaxFileBytes)
            return true;
        auto read = read_open_file(fd, kSearchMaxFileBytes);
        if (!read || read->over_cap) return true;
        const std::string& text = read->bytes;
        if (has_zero_byte(text, kSearchBinaryProbe) || !util::is_valid_utf8(text)) return true;

        // Lower-casing keeps line breaks where they are, so the lowered text
        // splits into the same lines as the original.
        const bool ascii =
            std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
        const std::string lowered =
            ascii ? util::to_lower_ascii(text) : util::to_lower_unicode(text);
        // A miss in the whole text rules out each of its lines, so most work is saved on files
        // without a match.
        if (lowered.find(needle) == std::string::npos) return true;
        // The two texts need their own offsets because lowering can change byte lengths. If a
        // three-byte Kelvin sign before a line break becomes a one-byte "k", the next line starts
        // at 4 in the original and at 2 in the lowered text.
        size_t at = 0, lat = 0;
        for (uint64_t number = 1; at <= text.size(); ++number) {
            size_t end = text.find('\n', at), lend = lowered.find('\n', lat);
            if (end == std::string::npos) end = text.size();
            if (lend == std::string::npos) lend = lowered.size();
            std::string_view line = std::string_view(text).substr(at, end - at);
            std::string_view lline = std::string_view(lowered).substr(lat, lend - lat);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (lline.ends_with('\r')) lline.remove_suffix(1);
            // The lowered line decides the match, the original one is shown. Since the content is
            // cut to 180 characters, a match further along the line is counted but not visible in
            // it.
            if (lline.find(needle) != std::string_view::npos) {
                // Redacted before the cut too, so the cut cannot leave part of
                // a secret that the redaction no longer recognises.
                const std::string shown =
                    util::take_chars(core::redact_secrets(util::trim(line)), kSearchHitChars);
                hits.push_back(
                    {util::sanitize_utf8(entry.rel), number, core::redact_secrets(shown)});
                // Ends the whole walk from inside a file, so the last file may hold further
                // matches that are not reported.
                if (hits.size() >= wanted) return false;
            }
            if (end == text.size()) break;
            at = end + 1;
            lat = lend + 1;
        }
        return true;
    });
    return hits;
}

Result<OfficeExportResult> pack_workspace_dir(const fs::path& root, std::string_view dir_rel,
                                              std::optional<std::string_view> output_rel,
                                              util::SysTime now) {
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(root));
    const std::string prefix = TRY(ws.normal(dir_rel));
    auto base = ws.open_dir(dir_rel);
    constexpr auto kNothing = "当前工作区目录没有可打包的非忽略文件";
    // A folder that cannot be opened reads the same as one with nothing to pack, unless the path
    // was refused, in which case the refusal is shown.
    if (!base) return fail(base.error().refusal.empty() ? std::string(kNothing) : base.error().refusal);

    // The walk holds the folder it opened; the files are read again through
    // the road when packed, so nothing reached by a swapped name is taken.
    std::vector<std::string> names;
    walk_tree_at(base->get(), prefix.empty() ? ws.path() : ws.path() / prefix,
                 pack_walk_options(), [&](const WalkEntry& entry) {
        // Links are left out here as well. Answering true for a folder lets the walk go on into
        // it.
        if (entry.kind != EntryKind::File) return true;
        // Names are made relative to the workspace root, because pack_zip_deliverable resolves
        // them from there: with the prefix "docs", "a/b.md" becomes "docs/a/b.md".
        const std::string name = forward_slashes(joined(prefix, entry.rel));
        // Matches only at the top of the workspace: "target/x" is dropped here, "docs/target/x" is
        // not.
        if (name.starts_with("target/") || name.starts_with("node_modules/")) return true;
        if (name.starts_with("exports/") && name.ends_with(".zip")) return true;  // earlier bundles
        names.push_back(name);
        // Answering false once the 180th name is stored ends the walk without an error.
        return names.size() < kPackMaxNames;
    });
    if (names.empty()) return fail(kNothing);

    // A missing output path and a blank one both lead to the default name.
    std::string output = output_rel ? util::trim(*output_rel) : std::string{};
    if (output.empty())
        output = fmt::format("exports/workspace-bundle-{}.zip", util::local_file_stamp(now));
    return pack_zip_deliverable(root, output, names);
}

}  // namespace tq::workspace
