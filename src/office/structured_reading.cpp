/*
 * Turns Markdown text, a DOCX body and a workbook into tables of one header row plus data rows,
 * with the headings, metadata or text that go with them. The Markdown reader walks trimmed lines
 * with one index and keeps what it recognises. The DOCX reader bounds the size of the main part,
 * then feeds its XML events to a set of nested flags. The workbook reader sets limits and reshapes
 * the sheets that read_spreadsheet returns. All three drop a table without data rows, and no state
 * outlives a call.
 */
#include "office/structured_reading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "office/spreadsheet.hpp"
#include "office/xlsx_xml.hpp"
#include "office/xml_events.hpp"
#include "office/zip_reader.hpp"
#include "util/text.hpp"

namespace tq::office {

namespace {

// Inline emphasis and code marks are dropped from headings, metadata and cells.
std::string clean_cell_text(std::string_view s) {
    // Trimming comes last because removing the marks can bare spaces: "** 主题 **" ends as "主题".
    // Only doubled asterisks and underscores go, so a name such as "a_b" keeps its underscore.
    auto out = util::replace_all(s, "**", "");
    out = util::replace_all(out, "__", "");
    out = util::replace_all(out, "`", "");
    return util::trim(out);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr std::string_view kFullwidthColon = "：";
constexpr size_t kMetadataLineMaxChars = 80;

bool is_metadata_key(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"会议时间", "主持人", "记录人", "单位", "部门",
                                                 "项目",     "时间",   "地点",   "主题"};
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

std::vector<std::string> pipe_cells(std::string_view line) {
    auto t = util::trim_view(line);
    while (t.starts_with('|')) t.remove_prefix(1);
    while (t.ends_with('|')) t.remove_suffix(1);
    std::vector<std::string> cells;
    for (auto& piece : util::split(t, "|")) cells.push_back(clean_cell_text(piece));
    return cells;
}

struct Heading {
    std::string_view rest;
    int level;
};

// The blank after the marks is part of the match, so "#tag" and "#### x" are no headings here. The
// rest is a view into the line and must be used while that line lives.
std::optional<Heading> heading_of(std::string_view line) {
    if (line.starts_with("### ")) return Heading{line.substr(4), 3};
    if (line.starts_with("## ")) return Heading{line.substr(3), 2};
    if (line.starts_with("# ")) return Heading{line.substr(2), 1};
    return std::nullopt;
}

}  // namespace

MarkdownStructure read_markdown_structure(std::string_view text) {
    MarkdownStructure out;
    std::vector<std::string> lines;
    for (auto& line : util::split(util::replace_all(text, "\r\n", "\n"), "\n")) lines.push_back(util::trim(line));

    bool in_fence = false;
    std::string last_heading;
    for (size_t i = 0; i < lines.size();) {
        const std::string& line = lines[i];
        // Fences are tested first, so a "# " comment or a pipe inside code is not taken for
        // structure. A fence that is never closed hides the rest of the text.
        if (line.starts_with("```")) {
            in_fence = !in_fence;
            ++i;
            continue;
        }
        if (in_fence) {
            ++i;
            continue;
        }
        if (auto h = heading_of(line)) {
            auto heading = clean_cell_text(h->rest);
            out.headings.push_back(heading);
            if (h->level == 1 && out.title.empty()) out.title = heading;
            last_heading = std::move(heading);
            ++i;
            continue;
        }
        // Lines with a pipe are left to the table test below, since a table row may well hold a
        // colon. The length limit keeps long prose out of the key search.
        if (contains(line, kFullwidthColon) && !contains(line, "|") &&
            util::char_count(line) <= kMetadataLineMaxChars) {
            auto cleaned = clean_cell_text(line);
            auto colon = cleaned.find(kFullwidthColon);
            if (colon != std::string::npos) {
                auto key = util::trim(std::string_view(cleaned).substr(0, colon));
                // The position is in bytes, so the colon's whole size is skipped. The first colon
                // splits: "时间：10：30" gives the key "时间" and the value "10：30".
                auto value = util::trim(std::string_view(cleaned).substr(colon + kFullwidthColon.size()));
                // Among such lines the first one for a key wins; a key-value table read later
                // overwrites it.
                if (is_metadata_key(key) && !value.empty() && !out.metadata.contains(key))
                    out.metadata.emplace(std::move(key), std::move(value));
            }
            ++i;
            continue;
        }
        if (contains(line, "|") && i + 1 < lines.size() && contains(lines[i + 1], "---") &&
            contains(lines[i + 1], "|")) {
            OfficeTable table;
            table.headers = pipe_cells(line);
            size_t j = i + 2;
            // Starts past the header and the separator, so j is at least i + 2 and the outer loop
            // moves on even when the table is dropped.
            for (; j < lines.size() && contains(lines[j], "|"); ++j) {
                auto cells = pipe_cells(lines[j]);
                if (!is_empty_row(cells)) table.rows.push_back(std::move(cells));
            }
            i = j;  // the line that ended the table is read normally
            if (table.rows.empty()) continue;
            table.title = last_heading.empty() ? fmt::format("表格 {}", out.tables.size() + 1) : last_heading;
            if (is_key_value_table(table.headers))
                for (const auto& row : table.rows)
                    if (row.size() >= 2 && !row[0].empty()) out.metadata[row[0]] = row[1];
            out.tables.push_back(std::move(table));
            continue;
        }
        ++i;
    }
    return out;
}

Result<StructuredText> read_docx_body(std::string_view bytes) {
    auto zip = ZipReader::open(bytes);
    if (!zip) return fail(fmt::format("打开 DOCX 失败: {}", zip.error()));
    auto index = zip->find("word/document.xml");
    if (!index) return fail(std::string("DOCX 缺少 word/document.xml: No such file"));
    auto info = zip->entry(*index);
    if (!info) return fail(fmt::format("读取 word/document.xml 失败: {}", info.error()));
    if (info->size > kPackageMaxEntryBytes) return fail(std::string(kPackageTooLarge));
    // The declared size may lie: read one byte past the cap to tell.
    auto xml = zip->read(*index, kPackageMaxEntryBytes + 1);
    if (!xml) return fail(fmt::format("读取 word/document.xml 失败: {}", xml.error()));
    if (xml->size() > kPackageMaxEntryBytes) return fail(std::string(kPackageTooLarge));

    StructuredText out;
    std::vector<std::string> paragraphs;
    std::string paragraph, cell;
    std::vector<std::string> row_cells;
    std::vector<std::vector<std::string>> table_rows;
    // The flags nest: a row opens only inside a table and a cell only inside a row, so stray row
    // or cell elements are ignored.
    bool in_run = false, in_table = false, in_row = false, in_cell = false;

    // Malformed XML only ends the reading; what came before it stands. A
    // refused document (a DOCTYPE, too deep nesting) is an error.
    Status read = read_xml_keeping(*xml, [&](const XmlEvent& e) {
        const auto name = e.local;
        if (e.kind == XmlEventKind::Start) {
            if (name == "t") {
                in_run = true;
            } else if (name == "tbl") {
                in_table = true;
                table_rows.clear();
            } else if (name == "tr" && in_table) {
                in_row = true;
                row_cells.clear();
            } else if (name == "tc" && in_row) {
                in_cell = true;
                cell.clear();
            }
        } else if (e.kind == XmlEventKind::Text) {
            // Only text within a "t" element counts, which leaves out the whitespace between
            // elements. It is appended, since a paragraph or a cell can be made of many such
            // elements.
            if (in_run) (in_cell ? cell : paragraph) += e.text;
        } else if (e.kind == XmlEventKind::End) {
            if (name == "t") {
                in_run = false;
            } else if (name == "p") {
                if (!in_table) {
                    auto p = util::trim(paragraph);
                    if (!p.empty()) paragraphs.push_back(std::move(p));
                    paragraph.clear();
                } else if (in_cell && !cell.empty() && !cell.ends_with(' ')) {
                    // Parts the paragraphs of one cell: "a" and "b" become "a b ", and the last
                    // blank is trimmed when the cell closes.
                    cell.push_back(' ');
                }
            } else if (name == "tc" && in_cell) {
                row_cells.push_back(util::trim(cell));
                in_cell = false;
            } else if (name == "tr" && in_row) {
                if (!is_empty_row(row_cells)) table_rows.push_back(std::move(row_cells));
                // The vector may have been moved from, so it is cleared to a known state before
                // the next row.
                row_cells.clear();
                in_row = false;
            } else if (name == "tbl" && in_table) {
                // The first row serves as header, so a table of one row has no data and is
                // dropped; its cell text does not reach the paragraphs either.
                if (table_rows.size() >= 2) {
                    OfficeTable t;
                    t.title = fmt::format("Word 表格 {}", out.tables.size() + 1);
                    t.headers = std::move(table_rows.front());
                    t.rows.assign(std::make_move_iterator(table_rows.begin() + 1),
                                  std::make_move_iterator(table_rows.end()));
                    out.tables.push_back(std::move(t));
                }
                table_rows.clear();
                in_table = false;
            }
        }
        return true;
    });
    if (!read) return fail(fmt::format("读取 word/document.xml 失败: {}", read.error()));
    out.text = util::join(paragraphs, "\n");
    return out;
}

Result<StructuredText> summarize_excel_workbook(std::string_view bytes) {
    SpreadsheetLimits limits;
    // The header counts as one of these rows, so a sheet yields at most 1,499 data rows, and the
    // block below reports that kept number, not the sheet's full length.
    limits.max_rows = kWorkbookSummaryRows;
    // The review keeps a preview and the first rows: no more text than the
    // workbook's text reading keeps.
    limits.max_text_bytes = kXlsxXmlMaxTextBytes;
    auto book = read_spreadsheet(bytes, limits);
    if (!book) return fail(fmt::format("解析 Excel 工作簿失败: {}", book.error()));

    StructuredText out;
    std::vector<std::string> blocks;
    for (auto& sheet : book->sheets) {
        if (sheet.error) continue;
        auto rows = trimmed_rows(std::move(sheet.rows));
        if (rows.size() < 2) continue;
        OfficeTable t;
        t.title = sheet.name;
        t.headers = std::move(rows.front());
        t.rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
        // Built before the table is moved into the result, since it reads the table's title, rows
        // and headers.
        blocks.push_back(fmt::format("### Sheet: {}（{} 行 × {} 列）\n表头：{}", t.title, t.rows.size(),
                                     t.headers.size(), util::join(t.headers, " | ")));
        out.tables.push_back(std::move(t));
    }
    out.text = util::join(blocks, "\n\n");
    return out;
}

}  // namespace tq::office
