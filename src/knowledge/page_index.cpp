/*
 * Splits a text into sections with line ranges and picks the one that best fits a focus question.
 * For a workspace file, the path is confined and checked first, then the bytes are read under a
 * size cap and, for office formats, turned into text by the caller's converter. The text then goes
 * to the indexer, which finds headings or falls back to fixed blocks, and scores and summarises
 * each section in one pass. The resulting report can be turned into JSON.
 */
#include "knowledge/page_index.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/workspace_path.hpp"
#include "knowledge/chars.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::knowledge {
namespace {

constexpr size_t kSummaryChars = 120;
constexpr size_t kExcerptChars = 1400;
// Counted in bytes, not characters: the two brackets leave 46, room for 15 Chinese characters of
// three bytes each in UTF-8.
constexpr size_t kBracketMaxBytes = 48;

struct Heading {
    int level;
    std::string title;
};

// Works on the trimmed line, so an indented heading counts too. The mark includes its space, so
// "#tag" and "#### x" are no headings, while "## Setup" gives level 2 and "Setup". Chapter lines
// and short bracketed lines have no depth of their own; they get level 2 and keep the whole line
// as title.
std::optional<Heading> heading_of(std::string_view raw) {
    const std::string line = util::trim(raw);
    for (int level = 3; level >= 1; --level) {
        const std::string mark = std::string(static_cast<size_t>(level), '#') + " ";
        if (line.starts_with(mark)) return Heading{level, util::trim(std::string_view(line).substr(mark.size()))};
    }
    if (line.starts_with("第") && (line.find("章") != std::string::npos || line.find("节") != std::string::npos))
        return Heading{2, line};
    if (line.starts_with("[") && line.ends_with("]") && line.size() <= kBracketMaxBytes) return Heading{2, line};
    return std::nullopt;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    lines = util::split(text, "\n");
    // A final newline ends the last line rather than starting an empty one: "a\r\nb\n" gives "a"
    // and "b". Line numbers and total_lines rest on this.
    if (!text.empty() && text.back() == '\n') lines.pop_back();
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    return lines;
}

size_t count_occurrences_bool(const std::string& hay, const std::string& term) {
    return hay.find(term) != std::string::npos ? 1 : 0;
}

Result<std::string> read_capped(const core::WorkspaceRoot& ws, std::string_view rel,
                                std::string_view what) {
    auto fd = ws.open_file(rel);
    if (!fd) return fail(fmt::format("{}{}", what, core::fs_error_text(fd.error(), "{}")));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return fail(fmt::format("{}{}", what, std::generic_category().message(errno)));
    const std::string too_large =
        fmt::format("{}文件超过 {} MiB 上限", what, kPageIndexMaxBytes / (1024 * 1024));
    if (static_cast<uint64_t>(st.st_size) > kPageIndexMaxBytes) return fail(too_large);
    // The size checked above may be out of date by now, so the read has its own cap and a file
    // that has grown since is still refused.
    auto read = core::read_fd_capped(fd->get(), kPageIndexMaxBytes);
    if (!read) return fail(fmt::format("{}{}", what, std::generic_category().message(read.error())));
    if (read->over_cap) return fail(too_large);
    return std::move(read->bytes);
}

}  // namespace

PageIndexReport index_text(std::string_view rel_path, std::string_view text,
                           const std::optional<std::string>& focus_query) {
    PageIndexReport report;
    report.rel_path = std::string(rel_path);
    const std::vector<std::string> lines = split_lines(text);
    const size_t n = lines.size();
    report.total_lines = n;

    for (size_t i = 0; i < n; ++i) {
        auto h = heading_of(lines[i]);
        if (!h) continue;
        if (!report.nodes.empty()) report.nodes.back().end_line = i;
        PageIndexNode node;
        node.level = h->level;
        node.title = std::move(h->title);
        node.start_line = i + 1;
        node.end_line = n;
        report.nodes.push_back(std::move(node));
    }
    // An empty text has no sections at all.
    if (report.nodes.empty() && n >= 1) {
        // A text of 100 lines gives blocks 1-45, 46-90 and 91-100. The cap of 40 blocks covers the
        // first 1,800 lines; later ones count in total_lines but get no node.
        for (size_t k = 1; k <= kMaxBlocks; ++k) {
            PageIndexNode node;
            node.start_line = kFallbackBlockLines * (k - 1) + 1;
            node.end_line = std::min(kFallbackBlockLines * k, n);
            node.title = fmt::format("片段 {} (L{}-L{})", k, node.start_line, node.end_line);
            const bool last = node.end_line == n;
            report.nodes.push_back(std::move(node));
            if (last) break;
        }
    }

    std::vector<std::string> terms;
    if (focus_query)
        for (const std::u32string& t : split_white(to_u32(util::to_lower_unicode(*focus_query))))
            terms.push_back(to_utf8(t));

    size_t best = 0;
    for (size_t idx = 0; idx < report.nodes.size(); ++idx) {
        PageIndexNode& node = report.nodes[idx];
        node.node_id = fmt::format("sec_{}", idx + 1);
        std::string section, summary;
        int taken = 0;
        for (size_t l = node.start_line; l <= node.end_line && l <= n; ++l) {
            if (l > node.start_line) section += "\n";
            section += lines[l - 1];
            const std::string t = util::trim(lines[l - 1]);
            // The summary takes the first two lines that are neither blank nor start with "#", so
            // a chapter or bracketed heading line can be part of it.
            if (taken < 2 && !t.empty() && !t.starts_with("#")) {
                if (taken == 1) summary += " ";
                summary += t;
                ++taken;
            }
        }
        node.summary = util::take_chars(summary, kSummaryChars);
        node.chars = util::char_count(section);
        const std::string title_lower = util::to_lower_unicode(node.title);
        const std::string text_lower = util::to_lower_unicode(section);
        // Each term counts once per place, however often it occurs: 3 for the title, 1 for the
        // section text. The text includes the heading line, so a term in a heading's title earns
        // 4; a second term found only in the body makes it 5.
        for (const std::string& term : terms)
            node.score += 3.0 * static_cast<double>(count_occurrences_bool(title_lower, term)) +
                          static_cast<double>(count_occurrences_bool(text_lower, term));
        // Only a strictly higher score moves best, so the earliest section wins a tie. For scores
        // 0, 4, 4 the excerpt is set at the first, replaced at the second and kept at the third.
        // Without a focus question all scores are 0 and the first section supplies the excerpt.
        if (node.score > report.nodes[best].score) best = idx;
        if (idx == best) report.matched_excerpt = util::take_chars(section, kExcerptChars);
    }
    return report;
}

Result<PageIndexReport> inspect_page_index(const std::filesystem::path& workspace_root, std::string_view rel_path,
                                           const std::optional<std::string>& focus_query,
                                           const DocumentToText& document_to_text) {
    const core::WorkspaceRoot ws = TRY(core::WorkspaceRoot::open(workspace_root));
    const std::filesystem::path path = TRY(core::confine_workspace_path(workspace_root, rel_path));
    if (auto st = ws.stat(rel_path); !st) {
        if (!st.error().refusal.empty()) return fail(st.error().refusal);
        return fail(fmt::format("文件不存在：{}", rel_path));
    }

    const std::string ext = util::to_lower_ascii(path.has_extension() ? path.extension().string().substr(1) : "");
    std::string text;
    if (ext == "pdf" || ext == "docx" || ext == "xlsx" || ext == "xlsb" || ext == "pptx" || ext == "xls" ||
        ext == "ods") {
        const std::string bytes = TRY(read_capped(ws, rel_path, "读取文档失败："));
        const std::string name = path.has_filename() ? path.filename().string() : std::string(rel_path);
        text = TRY(document_to_text(name, util::base64_encode(bytes)));
    } else {
        text = TRY(read_capped(ws, rel_path, "读取文本失败："));
        // The converter does not run on this branch, so a binary file with another extension is
        // turned away here, before the character-based steps of index_text see it.
        if (!util::is_valid_utf8(text)) return fail("读取文本失败：stream did not contain valid UTF-8");
    }
    return index_text(rel_path, text, focus_query);
}

nlohmann::ordered_json serialize_page_index(const PageIndexReport& report) {
    nlohmann::ordered_json o;
    o["relPath"] = report.rel_path;
    o["totalLines"] = report.total_lines;
    o["totalNodes"] = report.nodes.size();
    auto nodes = nlohmann::ordered_json::array();
    for (const PageIndexNode& n : report.nodes) {
        nlohmann::ordered_json j;
        j["nodeId"] = n.node_id;
        j["level"] = n.level;
        j["title"] = n.title;
        j["startLine"] = n.start_line;
        j["endLine"] = n.end_line;
        j["chars"] = n.chars;
        j["summary"] = n.summary;
        j["score"] = n.score;
        nodes.push_back(std::move(j));
    }
    o["nodes"] = std::move(nodes);
    o["matchedExcerpt"] = report.matched_excerpt;
    return o;
}

}  // namespace tq::knowledge
