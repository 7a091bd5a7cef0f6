#pragma once
// The table engine: every sheet of a spreadsheet or delimited text file is
// loaded in full into a typed table of the analysis store
// (table-cache/active_tables.db), and a Markdown summary tells the model
// which tables, columns, types and statistics exist, so exact figures come
// from read-only SQL instead of estimates.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "office/office_table.hpp"
#include "util/result.hpp"

namespace tq::office {

struct TableIngestResult {
    std::string summary;
    uint64_t total_rows = 0;  // data rows stored over all tables
    // Rows past the 100,000 stored, header cells past 64, rows past the
    // workbook reader's caps, or sheets past the per-file table cap were left out.
    bool truncated = false;
};

struct TableIngestOptions {
    // Tests: a text here fails writing data row `row` (0-based) of `table`.
    std::function<std::optional<std::string>(std::string_view table, uint64_t row)> row_fault;
    // Set to whether a workbook read whole held no cell text in any sheet,
    // so that a caller need not read it again for its text.
    bool* workbook_blank = nullptr;
    // Bounds of the store: tables one file loads (sheets past them are left
    // out), and tables and bytes in all, past which whole earlier loads go,
    // oldest first.
    size_t max_tables_per_file = 256;
    uint64_t max_store_tables = 1'024;
    uint64_t max_store_bytes = 1'073'741'824;
};

inline constexpr uint64_t kIngestMaxDataRows = 100'000;
// Heads the reader's error when a workbook does not open.
inline constexpr std::string_view kWorkbookOpenFailed = "电子表格打开失败: ";
inline constexpr size_t kIngestMaxColumns = 64;
// Cell text one ingest reads; past it the tables are cut as at the row cap.
inline constexpr uint64_t kIngestMaxTextBytes = 50'331'648;

// root/table-cache/active_tables.db; the folder is made (0700) when missing.
std::filesystem::path table_cache_db_path(const std::filesystem::path& root);

// Rows one file's tables keep in all, past which they are cut as at the row
// cap: a file of many sheets stays within what one read may cost.
inline constexpr uint64_t kIngestMaxTotalRows = 2'000'000;
// Sheets one read keeps; the store loads no more from one file.
inline constexpr size_t kIngestMaxSheets = 256;

// One table to build: row 0 is the header, each row of 1 to 64 cells with
// no blank cells at its end (the header keeps its width).
struct TableSheet {
    std::string table;  // given by name_table_sheets
    std::string label;  // the sheet's name; empty for a file of one sheet
    PackedRows rows;
    bool cut = false;  // rows or columns of the source were left out
};

struct TableSheets {
    std::vector<TableSheet> sheets;
    // A workbook read whole held no cell text in any sheet.
    bool workbook_blank = false;
    // Sheets that made a table, kept or not.
    size_t found = 0;
};

// What a file with no table to store is answered.
inline constexpr std::string_view kNoTableData = "未在文件中发现可建表的结构化表格数据";

// Names each sheet's table from the file's name and the sheet's label,
// only identifier characters kept, "sheet_{n}" when nothing is left.
void name_table_sheets(std::string_view file_name, std::vector<TableSheet>& sheets);

// The reading half of an ingest, which touches no store: csv, tsv, xlsx,
// xlsb, xls and ods by the extension of `name`.
Result<TableSheets> read_table_sheets(std::string_view name, std::string_view bytes);

// The storing half. Each table is replaced in one transaction, so a failure
// leaves the earlier table of that name and the tables this ingest made
// before it. A load replaces the tables an earlier load of the same name
// made: those it does not make again go. Then earlier loads go whole, oldest
// first, while the store holds more than its bounds; the tables of this load
// always stay.
// `found` counts the sheets the file had, when more than were passed.
Result<TableIngestResult> store_table_sheets(const std::filesystem::path& root, std::string_view name,
                                             std::vector<TableSheet> sheets, const TableIngestOptions& options = {},
                                             size_t found = 0);

// Held from the start of a read whose tables go to the store at `root`
// until they are stored. The store loads one file at a time, so the tables
// of files read meanwhile would only wait in memory: each waits for this
// turn before its read instead.
[[nodiscard]] std::unique_lock<std::mutex> take_table_answer_turn(
    const std::filesystem::path& root);

// Both halves in this process.
Result<TableIngestResult> ingest_spreadsheet_tables(const std::filesystem::path& root, std::string_view name,
                                                    std::string_view bytes, const TableIngestOptions& options = {});

// CJK ideographs, ASCII letters, digits and "_"; other runs become one "_".
// A result that is empty or starts with a digit is put behind the prefix.
std::string sanitize_table_identifier(std::string_view text, std::string_view fallback_prefix);

// The figure a cell states: leading currency signs, trailing "%" and
// thousands separators allowed. Nothing for texts a double would not keep
// as written: leading zeros ("0086"), integer parts over 15 digits (ID and
// account numbers), commas that do not group by three.
std::optional<double> parse_cell_number(std::string_view text);

}  // namespace tq::office
