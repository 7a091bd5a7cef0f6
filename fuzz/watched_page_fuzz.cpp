// Watched pages are fetched from anywhere. Input: a page body; the first
// half's lines are compared with the whole page's lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/watched_page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto previous = tq::chat::watched_page_lines(input.substr(0, size / 2));
    auto current = tq::chat::watched_page_lines(input);
    (void)tq::chat::watched_page_hash(current);
    (void)tq::chat::diff_watched_lines(previous, current);
    return 0;
}
