/*
 * Cuts white space from both ends of a UTF-8 text and returns a view into the caller's text, which
 * must outlive it. Both ends are walked one decoded character at a time, and a malformed sequence
 * stops the walk, so its bytes are kept.
 */
#include "gateway/text_trim.hpp"

#include <cstdint>

namespace tq::gateway {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the well-formed character starting at s[i]; 0 length when it is not one.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    len = 0;
    if (c < 0x80) {
        len = 1;
        return c;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // The shift leaves the payload bits of the lead byte: for three bytes the mask is 0x0F, so E3
    // 80 80 decodes to 0x3000, the ideographic space.
    char32_t v = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    len = n;
    return v;
}

// Start of the character that ends at s[end - 1]; `end` itself when it does not end one.
size_t char_start_before(std::string_view s, size_t end) {
    size_t i = end;
    while (i > 0 && end - i < 4) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
    }
    return end;
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 0;
        char32_t c = decode_at(s, begin, len);
        if (len == 0 || !is_white_space(c)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = char_start_before(s, end);
        if (start == end || start < begin) break;
        size_t len = 0;
        char32_t c = decode_at(s, start, len);
        // The decoded length must reach exactly to `end`; otherwise stray continuation bytes
        // follow the character and nothing more is cut.
        if (len != end - start || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace tq::gateway
