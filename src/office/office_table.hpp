#pragma once
// The table record that review, summaries and the table engine share, and
// the small routines they use on it: the CSV/TSV splitter, the placeholder
// test and the column finders.
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Numbers in 7-bit groups, low first: the encoding of packed rows and of
// the reader's answer. read_varint fails on a number that runs past the end
// or does not fit 64 bits.
void append_varint(std::string& out, uint64_t n);
bool read_varint(std::string_view& in, uint64_t& n);

// Rows of cell texts kept in one buffer: per row its cell count, then each
// cell's length and bytes. A sheet of empty cells costs a byte per cell
// rather than a string each, and a reader's answer is taken as it came,
// its rows only located, never copied cell by cell.
class PackedRows {
  public:
    PackedRows() = default;
    void push_back(const TableRow& row);
    size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    std::vector<std::string_view> row(size_t i) const;
    // The rows as written by push_back, after each other.
    std::string_view encoded() const;
    // What this holds beyond the shared buffer.
    size_t own_bytes() const;
    // Locates `count` rows encoded from `at` in `buffer`, each of 1 to
    // `max_cells` cells; nullopt when a count or length runs past the end.
    // `at` moves past them.
    static std::optional<PackedRows> locate(std::shared_ptr<const std::string> buffer, size_t& at,
                                            uint64_t count, uint64_t max_cells);

  private:
    std::shared_ptr<const std::string> shared_;
    std::string own_;
    size_t begin_ = 0, end_ = 0;  // of the rows in shared_, when located there
    std::vector<uint32_t> starts_;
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
