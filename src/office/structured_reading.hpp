#pragma once
// Structure for the document review: titles, headings, key-value metadata
// and tables as rows of cells, read from Markdown or plain text, from a DOCX
// body and from every sheet of a workbook. All read from memory only.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "office/office_table.hpp"
#include "util/result.hpp"

namespace tq::office {

struct MarkdownStructure {
    std::string title;
    std::vector<std::string> headings;  // document order
    std::map<std::string, std::string> metadata;
    std::vector<OfficeTable> tables;
};

struct StructuredText {
    std::string text;
    std::vector<OfficeTable> tables;
};

// Headings of levels 1 to 3, "键：值" lines with known keys, pipe tables.
// Never fails.
MarkdownStructure read_markdown_structure(std::string_view text);

// The paragraphs outside tables, joined by LF, and the Word tables of two or
// more rows. Malformed XML ends the reading with what was gathered.
Result<StructuredText> read_docx_body(std::string_view bytes);

// One table and one short block per sheet with a header and at least one
// data row, from the first 1,500 rows of each sheet.
Result<StructuredText> summarize_excel_workbook(std::string_view bytes);

inline constexpr size_t kWorkbookSummaryRows = 1500;

}  // namespace tq::office
