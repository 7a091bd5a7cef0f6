// A file's tables as a read hands them on: parsed in the reader child, so
// kept apart from the store that loads them.
#include <fmt/format.h>

#include <algorithm>

#include "office/spreadsheet.hpp"
#include "office/table_engine.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace {

std::string_view last_component(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string extension_of(std::string_view name) {
    auto file = last_component(name);
    auto dot = file.rfind('.');
    return dot == std::string_view::npos ? std::string()
                                         : util::to_lower_ascii(file.substr(dot + 1));
}

std::string_view stem_of(std::string_view name) {
    auto file = last_component(name);
    auto dot = file.rfind('.');
    return dot == std::string_view::npos ? file : file.substr(0, dot);
}

// The rows as a table keeps them: the header cut to the column cap, data
// rows also without their trailing blank cells.
TableSheet packed_sheet(std::string label, std::vector<TableRow> rows, bool cut) {
    TableSheet sheet{{}, std::move(label), {}, cut};
    for (size_t r = 0; r < rows.size(); ++r) {
        TableRow& row = rows[r];
        if (row.size() > kIngestMaxColumns) {
            sheet.cut = sheet.cut || r == 0 ||
                        std::any_of(row.begin() + kIngestMaxColumns, row.end(),
                                    [](const std::string& c) { return !c.empty(); });
            row.resize(kIngestMaxColumns);
        }
        if (r > 0)
            while (!row.empty() && row.back().empty()) row.pop_back();
        for (auto& cell : row)
            if (!util::is_valid_utf8(cell)) cell = util::sanitize_utf8(cell);
        if (row.empty()) row.emplace_back();
        sheet.rows.push_back(row);
        // Packed: the strings go as soon as they are copied.
        TableRow().swap(row);
    }
    return sheet;
}

std::vector<TableSheet> read_delimited(std::string_view bytes, char delimiter) {
    auto parsed = parse_csv_rows(util::sanitize_utf8(bytes), delimiter);
    std::vector<TableSheet> sheets;
    if (parsed.rows.size() >= 2)
        sheets.push_back(packed_sheet({}, std::move(parsed.rows), parsed.cut));
    return sheets;
}

Result<std::vector<TableSheet>> read_workbook(std::string_view bytes, bool* blank) {
    SpreadsheetLimits limits;
    // One row past the walk tells whether the range went on.
    limits.max_rows = kCsvMaxRows + 1;
    // The tables travel from the reader child through a bounded pipe.
    limits.max_text_bytes = kIngestMaxTextBytes;
    auto book = read_spreadsheet(bytes, limits);
    if (!book) return fail(fmt::format("{}{}", kWorkbookOpenFailed, book.error()));
    if (blank)
        *blank = !book->cut &&
                 std::all_of(book->sheets.begin(), book->sheets.end(),
                             [](const SheetRange& s) { return !s.error && s.rows.empty(); });
    std::vector<TableSheet> sheets;
    size_t last_with_rows = SIZE_MAX;
    for (size_t n = 0; n < book->sheets.size(); ++n) {
        auto& range = book->sheets[n];
        // A sheet refused by a cap refuses the workbook: nothing else may
        // read that part by another road.
        if (range.error && is_spreadsheet_refusal(*range.error))
            return fail(fmt::format("{}{}: {}", kWorkbookOpenFailed, range.name, *range.error));
        if (range.error) continue;
        bool cut = range.rows.size() > kCsvMaxRows;
        if (cut) range.rows.resize(kCsvMaxRows);
        auto rows = trimmed_rows(std::move(range.rows));
        if (rows.size() < 2) {
            if (!rows.empty()) last_with_rows = SIZE_MAX;  // the last sheet read made no table
            continue;
        }
        last_with_rows = sheets.size();
        sheets.push_back(
            packed_sheet(book->sheets.size() == 1 ? std::string() : std::move(range.name),
                         std::move(rows), cut));
    }
    // The reader's cell caps end the read inside the last sheet it reached;
    // when that sheet made no table, the last table says rows are missing.
    if (book->cut && !sheets.empty())
        sheets[std::min(last_with_rows, sheets.size() - 1)].cut = true;
    return sheets;
}

}  // namespace

void name_table_sheets(std::string_view file_name, std::vector<TableSheet>& sheets) {
    const auto base = sanitize_table_identifier(stem_of(file_name), "tbl");
    for (size_t n = 0; n < sheets.size(); ++n) {
        auto& s = sheets[n];
        // A sheet's name in a workbook has at most 31 characters; a longer
        // label is cut rather than making a name no one can type.
        s.table = s.label.empty() ? base
                                  : sanitize_table_identifier(
                                        fmt::format("{}_{}", base, util::take_chars(s.label, 64)),
                                        fmt::format("sheet_{}", n + 1));
    }
}

Result<TableSheets> read_table_sheets(std::string_view name, std::string_view bytes) {
    auto ext = extension_of(name);
    TableSheets read;
    if (ext == "csv" || ext == "tsv")
        read.sheets = read_delimited(bytes, ext == "csv" ? ',' : '\t');
    else if (ext == "xlsx" || ext == "xlsb" || ext == "xls" || ext == "ods")
        read.sheets = TRY(read_workbook(bytes, &read.workbook_blank));
    else
        return fail(std::string(kNoTableData));
    // What one read hands on stays bounded whatever the file: the first
    // sheets, and rows over all of them up to the total.
    read.found = read.sheets.size();
    if (read.sheets.size() > kIngestMaxSheets) read.sheets.resize(kIngestMaxSheets);
    uint64_t rows = 0;
    for (size_t n = 0; n < read.sheets.size(); ++n) {
        auto& sheet = read.sheets[n];
        if (rows + sheet.rows.size() > kIngestMaxTotalRows) {
            if (kIngestMaxTotalRows - rows >= 2) {
                PackedRows kept;
                for (size_t r = 0; r < kIngestMaxTotalRows - rows; ++r) {
                    TableRow row;
                    for (const auto cell : sheet.rows.row(r)) row.emplace_back(cell);
                    kept.push_back(row);
                }
                sheet.rows = std::move(kept);
                sheet.cut = true;
                ++n;
            }
            read.sheets.resize(n);
            break;
        }
        rows += sheet.rows.size();
    }
    name_table_sheets(name, read.sheets);
    return read;
}

}  // namespace tq::office
