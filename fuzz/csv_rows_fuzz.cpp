// Delimited text comes from users' files; any bytes must split into rows
// within the row cap, never crash, and keep every cell trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office/office_table.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the separator; the rest is the text, decoded with
    // replacement as the table engine hands it over.
    const char delimiter = data[0] & 1 ? '\t' : ',';
    const auto text = tq::util::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const auto parsed = tq::office::parse_csv_rows(text, delimiter);
    if (parsed.rows.size() > tq::office::kCsvMaxRows) std::abort();
    if (parsed.cut && parsed.rows.size() != tq::office::kCsvMaxRows) std::abort();
    for (const auto& row : parsed.rows) {
        bool any = false;
        for (const auto& cell : row) {
            if (tq::util::trim(cell) != cell) std::abort();
            any = any || !cell.empty();
        }
        if (!any) std::abort();
    }
    return 0;
}
