// Arbitrary bytes as a mail and as a calendar: both answer valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office/text_readers.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!tq::util::is_valid_utf8(tq::office::read_eml_text(bytes))) std::abort();
    if (auto events = tq::office::read_ics_events(bytes); events && !tq::util::is_valid_utf8(*events)) std::abort();
    return 0;
}
