#pragma once
// A small XLSB writer for reader tests: the records a workbook needs to be
// opened (by our reader and by LibreOffice), nothing more.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tq::test {

struct XlsbError {
    uint8_t code;  // 0x07 #DIV/0!, 0x2A #N/A ...
};
struct XlsbFormula {
    double cached;  // written as a number formula with this cached value
};
using XlsbValue = std::variant<std::monostate, std::string, double, bool, XlsbError, XlsbFormula>;

struct XlsbCell {
    uint32_t column;
    XlsbValue value;
};
struct XlsbRow {
    uint32_t row;
    std::vector<XlsbCell> cells;
};
struct XlsbSheet {
    std::string name;
    std::vector<XlsbRow> rows;
};

// Texts go through the shared-string table unless `inline_strings`.
std::string write_xlsb(const std::vector<XlsbSheet>& sheets, bool inline_strings = false);

}  // namespace tq::test
