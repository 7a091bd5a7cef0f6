// PDF bytes come from users' attachments: the string and stream scan and the
// image scan take any bytes, stay within their caps and give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office/pdf_text.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = tq::office::scan_pdf_content_streams(bytes);
    if (text.size() > tq::office::kPdfScanMaxText || !tq::util::is_valid_utf8(text)) std::abort();
    if (!tq::util::is_valid_utf8(tq::office::decode_pdf_string_bytes(bytes))) std::abort();
    (void)tq::office::is_garbled_text(text);
    const auto images = tq::office::find_pdf_images(bytes);
    if (images.size() > tq::office::kPdfMaxOcrImages) std::abort();
    for (const auto& image : images)
        if (image.bytes.size() > tq::office::kPdfImageMaxBytes) std::abort();
    return 0;
}
