#pragma once
// Shared by the spreadsheet formats (not a public header): the bounding box
// of a sheet's used range and the cells of its first rows, within one read's
// cell and text caps.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "office/spreadsheet.hpp"
#include "office/xml_events.hpp"
#include "office/zip_reader.hpp"

namespace tq::office::detail {

// One read's caps, shared by every sheet of the workbook.
struct ReadBudget {
    explicit ReadBudget(const SpreadsheetLimits& limits)
        : cells_left(limits.max_cells),
          text_left(limits.max_text_bytes),
          inflate_left(limits.max_inflated_bytes),
          repeat_copies_left(limits.max_repeat_copies),
          sheets_left(limits.max_sheets) {}
    // Takes one sheet from the cap; past it the read is cut.
    bool take_sheet() {
        if (sheets_left == 0) {
            cut = true;
            return false;
        }
        --sheets_left;
        return true;
    }
    uint64_t cells_left;
    uint64_t text_left;
    uint64_t inflate_left;
    uint64_t repeat_copies_left;
    uint64_t sheets_left;
    bool cut = false;
};

// A cell as a format reads it; `repeat` copies run to the right.
struct RowCell {
    uint64_t column = 0;
    uint64_t repeat = 1;
    std::string text;
};

class SheetCollector {
  public:
    SheetCollector(size_t max_rows, ReadBudget& budget) : max_rows_(max_rows), budget_(budget) {}

    // Adds a row (0-based) and `repeat` copies of it below; a row number not
    // past the last row read is taken as the next row. Answers false once the
    // sheet needs no more rows (a row past the kept ones came) or the read has
    // reached its caps: the caller stops reading the sheet, and the whole read
    // when budget.cut is set. Rows past the kept ones add nothing to the
    // range's width. Each kept row is charged its dense width in cells, each
    // blank row handed over between them one cell. A sheet's first row that
    // passes the text cap keeps the cells before the one that would pass it.
    bool add_row(uint64_t row, uint64_t repeat, std::span<const RowCell> cells);
    bool complete() const { return complete_; }
    SheetRange finish(std::string name);

  private:
    struct Box {
        uint64_t first_row = UINT64_MAX, last_row = 0, first_col = UINT64_MAX, last_col = 0;
        bool empty() const { return first_row == UINT64_MAX; }
        void add(uint64_t r0, uint64_t r1, uint64_t c0, uint64_t c1);
    };
    // The leading cells of a row that fit the text and copy caps left.
    std::vector<RowCell> fitting_head(std::span<const RowCell* const> live) const;

    size_t max_rows_;
    ReadBudget& budget_;
    bool splitting_ = false;  // keeping the head of a row that passed the caps
    Box box_;
    bool complete_ = false;
    uint64_t next_row_ = 0;   // the row after the last one read
    uint64_t kept_rows_ = 0;  // rows in kept_
    std::map<uint64_t, std::vector<std::pair<uint64_t, std::string>>> kept_;
};

bool is_blank(std::string_view text);

// Caps the text one cell can collect, so one huge cell cannot fill memory.
inline constexpr size_t kMaxCellTextBytes = 1'048'576;
void append_capped(std::string& out, std::string_view piece);

// Streams one ZIP entry into the XML reader within the read's inflate cap.
Status stream_xml_entry(const ZipReader& zip, uint64_t index, ReadBudget& budget, XmlEventReader& xml);
// Refuses, before any is parsed, parts that say they inflate past what the
// read has left: the sum of the declared sizes of the named entries, each
// counted as often as it is named (parts the archive lacks count nothing).
Status check_declared_sizes(const ZipReader& zip, std::span<const std::string> parts,
                            const ReadBudget& budget);
// Reads a whole entry (a workbook's small parts), within the same cap.
Result<std::string> read_small_entry(const ZipReader& zip, std::string_view name, ReadBudget& budget);

}  // namespace tq::office::detail

namespace tq::office::detail {

// The formats, each filling Workbook::sheets in workbook order.
Result<Workbook> read_xlsx(const ZipReader& zip, const SpreadsheetLimits& limits, ReadBudget& budget);
Result<Workbook> read_xlsb(const ZipReader& zip, const SpreadsheetLimits& limits, ReadBudget& budget);
Result<Workbook> read_ods(const ZipReader& zip, const SpreadsheetLimits& limits, ReadBudget& budget);
Result<Workbook> read_xls(std::string_view bytes, const SpreadsheetLimits& limits, ReadBudget& budget);

inline constexpr std::string_view kInflateTooLarge = "工作簿解压体积超出 512MB 安全上限";
inline constexpr std::string_view kPartTooLarge = "超出 16MB 上限";
inline constexpr std::string_view kXlsClaimsTooLarge =
    "XLS 工作表声明的单元格或工作表数超出读取上限";

}  // namespace tq::office::detail

namespace tq::office::detail {

// A stored number text in the one number form; other text as written.
std::string render_number_text(std::string_view value);

}  // namespace tq::office::detail
