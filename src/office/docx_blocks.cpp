/*
 * Turns Markdown into a flat block list in one pass over the lines, and splits a block's text into
 * bold and code segments when a writer asks for them. parse_docx_blocks settles the title first,
 * then tries each line as a code fence, code content, blank line, table and at last through
 * line_block, so an earlier kind wins over a later one. Marks inside paragraphs, list items,
 * quotes and cells stay in the text until inline_segments or strip_bold_marks handles them.
 */
#include "office/docx_blocks.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace tq::office {

namespace {

using Kind = DocxBlock::Kind;

bool only_of(std::string_view t, char mark) {
    return std::ranges::all_of(t, [mark](char c) { return c == mark || c == ' '; });
}

// Three marks must stand in a row: "--- ---" is a rule, while "- - -" is not and goes on to become
// a bullet.
bool is_rule(std::string_view t) {
    return t.size() >= 3 && ((only_of(t, '-') && t.find("---") != std::string_view::npos) ||
                             (only_of(t, '*') && t.find("***") != std::string_view::npos));
}

std::vector<std::string> split_lines(std::string_view markdown) {
    const std::string text = util::replace_all(markdown, "\r\n", "\n");
    std::vector<std::string> lines = util::split(text, "\n");
    // Without this, text ending in a newline inside an unclosed fence would gain an empty code
    // line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

DocxBlock block(Kind kind, std::string text = {}) {
    DocxBlock b;
    b.kind = kind;
    b.text = std::move(text);
    return b;
}

DocxBlock heading(int level, std::string text) {
    DocxBlock b = block(Kind::Heading, std::move(text));
    b.level = level;
    return b;
}

// The block of one line outside code and tables, or none for a blank line.
std::optional<DocxBlock> line_block(std::string_view t) {
    if (t.empty()) return std::nullopt;
    if (is_rule(t)) return block(Kind::Rule);
    static constexpr std::string_view kHeadingMarks[] = {"# ", "## ", "### "};
    // "#### x" fits none of the marks and stays a paragraph. Bold marks are dropped because both
    // writers put a heading into one run that is bold already.
    for (int level = 3; level >= 1; --level) {
        const std::string_view mark = kHeadingMarks[level - 1];
        if (t.starts_with(mark))
            return heading(level, util::replace_all(util::trim(t.substr(mark.size())), "**", ""));
    }
    if (t.starts_with("- ") || t.starts_with("* "))
        return block(Kind::Bullet, util::trim(t.substr(2)));
    // For "12. Check" digits is 2, so the marker is "12. " and the text starts at offset 4. Four
    // digits, as in "2024. Review", are left as a paragraph.
    const size_t digits =
        std::ranges::find_if(t, [](char c) { return c < '0' || c > '9'; }) - t.begin();
    if (digits >= 1 && digits <= 3 && t.substr(digits).starts_with(". ")) {
        DocxBlock b = block(Kind::Numbered, util::trim(t.substr(digits + 2)));
        b.marker = std::string(t.substr(0, digits + 2));
        return b;
    }
    if (t.starts_with("> ")) return block(Kind::Quote, util::trim(t.substr(2)));
    return block(Kind::Paragraph, std::string(t));
}

}  // namespace

std::vector<std::string> split_table_row(std::string_view line) {
    const std::string_view t = util::trim_view(line);
    // Positions of the bars that separate cells; an escaped bar is text.
    std::vector<size_t> bars;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '|') {
            ++i;
            continue;
        }
        if (t[i] == '|') bars.push_back(i);
    }
    size_t begin = 0, end = t.size();
    // The outer bars are no separators. "| a | b |" has bars at 0, 4 and 8; the first and last are
    // peeled off, leaving begin 1, end 8 and one inner bar, hence two cells. Comparing first with
    // last keeps a bar from being peeled from both sides, so a line of bars alone gives one empty
    // cell.
    size_t first = 0, last = bars.size();
    while (first < last && bars[first] == begin) begin = bars[first++] + 1;
    while (last > first && bars[last - 1] + 1 == end) end = bars[--last];
    std::vector<std::string> cells;
    size_t from = begin;
    for (size_t k = first; k <= last; ++k) {
        const size_t to = k < last ? bars[k] : end;
        cells.push_back(util::trim(util::replace_all(t.substr(from, to - from), "\\|", "|")));
        from = to + 1;
    }
    return cells;
}

std::vector<DocxBlock> parse_docx_blocks(std::string_view title, std::string_view markdown) {
    std::vector<DocxBlock> blocks;
    const std::string wanted = util::trim(title);
    const std::vector<std::string> lines = split_lines(markdown);

    const auto first = std::ranges::find_if(
        lines, [](const std::string& l) { return !util::trim_view(l).empty(); });
    bool carries_title = false;
    if (first != lines.end()) {
        const std::string_view t = util::trim_view(*first);
        // A match adds nothing here, since the main loop turns that line into the level-1 heading
        // itself.
        carries_title = t.starts_with("# ") && util::trim_view(t.substr(2)) == wanted;
    }
    if (!carries_title && !wanted.empty()) blocks.push_back(heading(1, wanted));

    bool in_code = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = util::trim_view(lines[i]);
        if (t.size() >= 3 && t.starts_with("```")) {
            in_code = !in_code;
            continue;
        }
        if (in_code) {
            // The untrimmed line is stored, so indentation and blank lines inside a fence survive.
            blocks.push_back(block(Kind::CodeLine, lines[i]));
            continue;
        }
        if (t.empty()) continue;
        // A line with a bar is a header only if the next line has both a bar and "---"; otherwise
        // it is read as an ordinary line.
        if (t.find('|') != std::string_view::npos && i + 1 < lines.size()) {
            const std::string_view next = util::trim_view(lines[i + 1]);
            if (next.find("---") != std::string_view::npos &&
                next.find('|') != std::string_view::npos) {
                DocxBlock table = block(Kind::Table);
                table.rows.push_back(split_table_row(t));
                // Steps over the header and the separator line, which is not stored. With the
                // header at 4 and rows at 6 and 7, the inner loop stops at 8.
                i += 2;
                while (i < lines.size() && lines[i].find('|') != std::string::npos)
                    table.rows.push_back(split_table_row(lines[i++]));
                --i;  // the line that ended the table is read again
                blocks.push_back(std::move(table));
                continue;
            }
        }
        if (auto b = line_block(t)) blocks.push_back(std::move(*b));
    }
    return blocks;
}

std::vector<InlineSegment> inline_segments(std::string_view text) {
    std::vector<InlineSegment> out;
    bool bold = false, code = false;
    std::string pending;
    // Must run before a flag is toggled, because the pending text belongs to the state that was in
    // force while it was collected.
    auto flush = [&] {
        if (!pending.empty()) out.push_back({std::exchange(pending, {}), bold, code});
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (!code && text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
            flush();
            bold = !bold;
            ++i;
        } else if (text[i] == '`') {
            flush();
            code = !code;
        } else {
            pending += text[i];
        }
    }
    flush();
    if (out.empty()) out.push_back({});
    return out;
}

// Backticks are left in place.
std::string strip_bold_marks(std::string_view text) { return util::replace_all(text, "**", ""); }

}  // namespace tq::office
