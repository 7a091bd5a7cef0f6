// Arbitrary bytes through the spreadsheet reader and the workbook text
// reader: any outcome but a crash, a leak or a hang is fine, and what is
// handed over stays inside the caps asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office/spreadsheet.hpp"
#include "office/xlsx_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tq::office::SpreadsheetLimits limits;
    limits.max_rows = 50;
    limits.max_cells = 100'000;
    limits.max_text_bytes = 1 << 20;
    limits.max_inflated_bytes = 16 << 20;
    if (auto book = tq::office::read_spreadsheet(bytes, limits)) {
        size_t cells = 0;
        for (const auto& sheet : book->sheets) {
            if (sheet.rows.size() > limits.max_rows) std::abort();
            for (const auto& row : sheet.rows)
                for (const auto& cell : row) cells += !cell.empty();
        }
        if (cells > limits.max_cells) std::abort();
    }
    (void)tq::office::read_xlsx_xml(bytes);
    return 0;
}
