/*
 * Embeds the page file in the program's read-only data when this source is assembled and returns a
 * view between its two labels, so the view stays valid for the program's whole life.
 */
#include "companion/phone_page.hpp"

// The page's bytes, assembled from src/companion/data/phone.html.
__asm__(".section .rodata\n"
        ".balign 16\n"
        "tq_phone_page_begin:\n"
        ".incbin \"" TQ_PHONE_PAGE_PATH "\"\n"
        "tq_phone_page_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char tq_phone_page_begin[] __asm__("tq_phone_page_begin");
extern "C" const char tq_phone_page_end[] __asm__("tq_phone_page_end");

namespace tq::companion {

std::string_view phone_page_html() {
    return {tq_phone_page_begin, static_cast<size_t>(tq_phone_page_end - tq_phone_page_begin)};
}

}  // namespace tq::companion
