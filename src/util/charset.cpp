/*
 * Decodes a response body to UTF-8 using the charset parameter of its Content-Type.
 * decode_body_text extracts the name, tries the ICU conversion and falls back to sanitizing the
 * bytes as UTF-8.
 */
#include "util/charset.hpp"

#include <unicode/ucnv.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::util {

std::string content_type_charset(std::string_view content_type) {
    for (const auto& part : split(content_type, ";")) {
        auto p = trim_view(part);
        auto eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        if (to_lower_ascii(trim_view(p.substr(0, eq))) != "charset") continue;
        auto value = trim_view(p.substr(eq + 1));
        // The length check keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    // Opening a converter first separates an unknown charset name from a failed conversion, and
    // spares the output allocation for it.
    UConverter* probe = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    ucnv_close(probe);
    // Up to three UTF-8 bytes per input byte (each a replacement at worst).
    std::string out(bytes.size() * 3 + 16, '\0');
    status = U_ZERO_ERROR;
    int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                             bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    // An output buffer that is too small is also an ICU failure, so truncated text is not
    // returned.
    if (U_FAILURE(status) || n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    auto charset = to_lower_ascii(content_type_charset(content_type));
    // UTF-8 input skips ICU, and a failed conversion drops through to the same sanitizing path.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8")
        if (auto text = convert_to_utf8(bytes, charset)) return *text;
    return sanitize_utf8(bytes);
}

}  // namespace tq::util
