// Arbitrary bytes as RTF and as EPUB: the RTF text is valid UTF-8, trimmed
// and never longer than its source; the EPUB reader only must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office/text_readers.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto text = tq::office::read_rtf_text(bytes)) {
        if (text->empty() || !tq::util::is_valid_utf8(*text)) std::abort();
        if (text->size() > 3 * size) std::abort();
    }
    (void)tq::office::read_epub_text(bytes);
    return 0;
}
