// Cron expressions come from the page and from bots; a pattern is either
// refused or yields a next run, and the search always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "triggers/cron.hpp"
#include "util/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto pattern = tq::triggers::normalize_cron_expr(text);
    if (!pattern) return 0;
    const auto from = tq::util::from_unix_seconds(1767225600);  // 2026-01-01
    auto next = tq::triggers::next_cron_time(*pattern, from);
    if (next && *next <= from) std::abort();
    if (next && !tq::triggers::cron_matches(*pattern, tq::triggers::local_fields(*next))) std::abort();
    return 0;
}
