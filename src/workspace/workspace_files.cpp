#include "workspace/workspace_files.hpp"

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
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/walker.hpp"

namespace tq::workspace {

namespace fs = std::filesystem;

namespace {

constexpr size_t kEditorBinaryProbe = 8192;
constexpr size_t kSearchBinaryProbe = 4096;

struct CappedRead {
    std::string bytes;
    bool over_cap = false;  // the file holds more than the cap
};

// Reads at most cap + 1 bytes, so a file that grew after its size was
// checked cannot make the read unbounded.
Result<CappedRead> read_capped(const fs::path& p, uint64_t cap) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::system_category().message(errno));
    CappedRead out;
    std::array<char, 65536> buf;
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(std::system_category().message(err));
        }
        if (n == 0) break;
        out.bytes.append(buf.data(), static_cast<size_t>(n));
        if (out.bytes.size() > cap) {
            out.over_cap = true;
            out.bytes.resize(cap);
            break;
        }
    }
    ::close(fd);
    return out;
}

bool has_zero_byte(std::string_view bytes, size_t probe) {
    return bytes.substr(0, probe).find('\0') != std::string_view::npos;
}

std::string forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

fs::path canonical_or_same(const fs::path& root) {
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    return ec ? root : canon;
}

// `full` relative to `base` when it lies below it, else `full` itself.
std::string relative_text(const fs::path& full, const fs::path& base) {
    const std::string f = full.string();
    std::string b = base.string();
    if (!b.ends_with('/')) b += '/';
    return f.starts_with(b) ? f.substr(b.size()) : f;
}

}  // namespace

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
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

Result<std::vector<WorkspaceEntry>> list_workspace_dir(const fs::path& root,
                                                       std::string_view rel_dir, bool show_hidden) {
    const fs::path dir = TRY(core::confine_workspace_path(root, rel_dir));
    const fs::path canon_root = canonical_or_same(root);

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("读取目录失败: {}", ec.message()));
    std::vector<WorkspaceEntry> entries;
    for (; it != fs::directory_iterator{}; it.increment(ec)) {
        if (ec) return fail(fmt::format("读取目录失败: {}", ec.message()));
        const fs::path& full = it->path();
        const std::string raw_name = full.filename().string();
        if (!show_hidden && raw_name.starts_with('.') && raw_name != ".tavro") continue;
        WorkspaceEntry e;
        e.name = util::sanitize_utf8(raw_name);
        e.relPath = forward_slashes(util::sanitize_utf8(relative_text(full, canon_root)));
        // The entry's own status: a link is never a folder here.
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0) {
            e.isDir = S_ISDIR(st.st_mode);
            e.size = static_cast<uint64_t>(st.st_size);
        }
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(), [](const WorkspaceEntry& a, const WorkspaceEntry& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return a.name < b.name;
    });
    return entries;
}

Result<WorkspaceText> read_workspace_text(const fs::path& root, std::string_view rel_path) {
    const fs::path path = TRY(core::confine_workspace_path(root, rel_path));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail("文件不存在");
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return fail(ec.message());
    constexpr auto kTooLarge = "文件超过 2MB 在线编辑上限，请使用外部编辑器打开";
    if (size > kEditorMaxBytes) return fail(kTooLarge);
    auto read = read_capped(path, kEditorMaxBytes);
    if (!read) return fail(fmt::format("读取文件失败: {}", read.error()));
    if (read->over_cap) return fail(kTooLarge);
    if (has_zero_byte(read->bytes, kEditorBinaryProbe)) return fail("不支持在线编辑二进制文件");
    if (!util::is_valid_utf8(read->bytes))
        return fail("文件不是有效的 UTF-8 文本，暂不支持在线编辑");
    WorkspaceText text;
    text.relPath = forward_slashes(util::trim(rel_path));
    text.bytes = read->bytes.size();
    text.content = std::move(read->bytes);
    return text;
}

Result<std::vector<WorkspaceSearchHit>> search_workspace_text(const fs::path& root,
                                                              std::string_view query,
                                                              uint64_t max_results) {
    const std::string trimmed = util::trim(query);
    if (trimmed.empty()) return std::vector<WorkspaceSearchHit>{};
    const std::string needle = util::to_lower_unicode(trimmed);

    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return fail(fmt::format("工作区目录无效: {}", ec.message()));
    const uint64_t wanted = std::clamp<uint64_t>(max_results, 1, kSearchMaxHits);

    std::vector<WorkspaceSearchHit> hits;
    uint64_t files = 0;
    walk_tree(canon_root, search_walk_options(), [&](const WalkEntry& entry) {
        if (entry.kind != EntryKind::File) return true;
        if (++files > kSearchMaxFiles || hits.size() >= wanted) return false;
        struct stat st {};
        if (::stat(entry.path.c_str(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) > kSearchMaxFileBytes)
            return true;
        auto read = read_capped(entry.path, kSearchMaxFileBytes);
        if (!read || read->over_cap) return true;
        const std::string& text = read->bytes;
        if (has_zero_byte(text, kSearchBinaryProbe) || !util::is_valid_utf8(text)) return true;

        // Lower-casing keeps line breaks where they are, so the lowered text
        // splits into the same lines as the original.
        const bool ascii =
            std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
        const std::string lowered =
            ascii ? util::to_lower_ascii(text) : util::to_lower_unicode(text);
        if (lowered.find(needle) == std::string::npos) return true;
        size_t at = 0, lat = 0;
        for (uint64_t number = 1; at <= text.size(); ++number) {
            size_t end = text.find('\n', at), lend = lowered.find('\n', lat);
            if (end == std::string::npos) end = text.size();
            if (lend == std::string::npos) lend = lowered.size();
            std::string_view line = std::string_view(text).substr(at, end - at);
            std::string_view lline = std::string_view(lowered).substr(lat, lend - lat);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (lline.ends_with('\r')) lline.remove_suffix(1);
            if (lline.find(needle) != std::string_view::npos) {
                // Redacted before the cut too, so the cut cannot leave part of
                // a secret that the redaction no longer recognises.
                const std::string shown =
                    util::take_chars(core::redact_secrets(util::trim(line)), kSearchHitChars);
                hits.push_back(
                    {util::sanitize_utf8(entry.rel), number, core::redact_secrets(shown)});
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
    const std::string dir = util::trim(dir_rel);
    const fs::path canon_root = canonical_or_same(root);
    fs::path base = canon_root;
    if (!dir.empty() && dir != ".") base = TRY(core::confine_workspace_path(root, dir));

    std::vector<std::string> names;
    walk_tree(base, pack_walk_options(), [&](const WalkEntry& entry) {
        if (entry.kind != EntryKind::File) return true;
        const std::string name = forward_slashes(relative_text(entry.path, canon_root));
        if (name.starts_with("target/") || name.starts_with("node_modules/")) return true;
        if (name.starts_with("exports/") && name.ends_with(".zip")) return true;  // earlier bundles
        names.push_back(name);
        return names.size() < kPackMaxNames;
    });
    if (names.empty()) return fail("当前工作区目录没有可打包的非忽略文件");

    std::string output = output_rel ? util::trim(*output_rel) : std::string{};
    if (output.empty())
        output = fmt::format("exports/workspace-bundle-{}.zip", util::local_file_stamp(now));
    return pack_zip_deliverable(root, output, names);
}

}  // namespace tq::workspace
