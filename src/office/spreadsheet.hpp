#pragma once
// The spreadsheet reader: XLSX, XLSB, XLS and ODS from bytes in memory, the
// format told by the content. Each sheet is read in one streaming pass that
// notes its used range (the bounding box of every cell whose text is not
// blank) and keeps the cells of the first rows of that range the caller
// asks for. Every format renders its cells through one renderer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::office {

enum class SpreadsheetFormat { Xlsx, Xlsb, Xls, Ods };

struct SheetRange {
    std::string name;
    // Rows of the used range from its first row, at most the row limit. The
    // first row has the range's full width; every other row ends at its last
    // non-empty cell (a missing cell reads as empty text). Empty when the
    // sheet has no non-blank cell.
    std::vector<std::vector<std::string>> rows;
    // Set when this sheet could not be read; callers pass such a sheet over.
    std::optional<std::string> error;
};

struct Workbook {
    SpreadsheetFormat format;
    std::vector<SheetRange> sheets;  // in workbook order
    // The read stopped at the cell or text cap: no row after that point was
    // handed over, as if the sheets ended there.
    bool cut = false;
};

struct SpreadsheetLimits {
    size_t max_rows = 100'001;                  // rows of each range handed over
    uint64_t max_cells = 8'388'608;             // non-blank cells in one read
    uint64_t max_text_bytes = 268'435'456;      // their text in one read
    uint64_t max_inflated_bytes = 536'870'912;  // inflated from the archive in all
    uint64_t max_shared_string_bytes = 67'108'864;
    // Cells made by repeat counts beyond the first of each run (ODS row and
    // column repeats): a few bytes can ask for millions of copies.
    uint64_t max_repeat_copies = 262'144;
    // Sheets read; a workbook that lists more is read as if it ended there.
    size_t max_sheets = 1'024;
};

// Worksheet bounds of the formats; cells beyond them are ignored.
inline constexpr uint64_t kMaxSheetRows = 1'048'576;
inline constexpr uint64_t kMaxSheetColumns = 16'384;

std::optional<SpreadsheetFormat> detect_spreadsheet_format(std::string_view bytes);

// Opens and reads every sheet. The error says why the workbook could not be
// opened (unknown format, damaged container, caps exceeded).
Result<Workbook> read_spreadsheet(std::string_view bytes, const SpreadsheetLimits& limits = {});

// Whether an error of read_spreadsheet is a refusal (a cap reached, a part
// refused for a DOCTYPE or too deep nesting) rather than bytes it could not
// open: a refused workbook is not to be read again by other means.
bool is_spreadsheet_refusal(std::string_view error);

// The one text form of numbers: shortest round-trip decimal digits, never an
// exponent (1.10101199003073E+17 gives 110101199003073000), no "-0".
std::string render_cell_number(double value);

}  // namespace tq::office
