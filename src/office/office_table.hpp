#pragma once
// The table record that review, summaries and the table engine share, and
// the small routines they use on it: the CSV/TSV splitter, the placeholder
// test and the column finders.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::office {

using TableRow = std::vector<std::string>;

struct OfficeTable {
    std::string title;
    std::vector<std::string> headers;
    std::vector<TableRow> rows;  // document order; a row may be shorter or longer than headers
};

// Rows kept from one delimited text.
inline constexpr size_t kCsvMaxRows = 100'001;

struct CsvRows {
    std::vector<TableRow> rows;
    // Reading stopped at kCsvMaxRows while another non-empty row followed.
    bool cut = false;
};

// Splits CSV (',') or TSV ('\t') text: quoted fields with "" escapes, CR, LF
// and CR LF line ends, cells trimmed, rows whose cells are all empty dropped.
CsvRows parse_csv_rows(std::string_view text, char delimiter);

// True when every cell is empty text (or there is none).
bool is_empty_row(const TableRow& row);

// A sheet range's rows with every cell trimmed, rows without text dropped.
std::vector<TableRow> trimmed_rows(std::vector<TableRow> range);

// Blank, or a stand-in such as "待填", "TBD", "n/a", "____".
bool is_placeholder_value(std::string_view text);

// Two headers whose first is "Key", "Item", "项目", "字段" or "属性".
bool is_key_value_table(const std::vector<std::string>& headers);

// The column to group findings by: the one the caller named, else the first
// owner, department or status-like header.
std::optional<size_t> find_group_column(const std::vector<std::string>& headers, std::string_view group_by);

// The column that describes each item; the second column when no header says.
std::optional<size_t> find_issue_column(const std::vector<std::string>& headers);

}  // namespace tq::office
