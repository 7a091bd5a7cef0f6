// Ledger files come from users; every text must get a report or a message,
// never a crash or an overflow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/csv_ledger.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The document reader hands over text decoded with replacement.
    (void)tq::chat::csv_ledger_summary(tq::util::sanitize_utf8(input));
    return 0;
}
