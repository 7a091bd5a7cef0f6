// Cell texts come from users' sheets; a figure is either refused or a finite
// value that an INTEGER column can hold exactly when it looks whole.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office/table_engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = tq::office::parse_cell_number(text);
    if (value && !std::isfinite(*value)) std::abort();
    // No integer part longer than 15 digits gets through.
    if (value && text.find_first_of(".eE") == std::string_view::npos && std::fabs(*value) >= 1e15) std::abort();
    (void)tq::office::sanitize_table_identifier(text, "tbl");
    return 0;
}
