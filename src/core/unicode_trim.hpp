#pragma once
// Trimming of Unicode white space (the White_Space property) on UTF-8 text,
// for texts that come from users and models and may carry full-width or
// no-break spaces around them.
#include <cstddef>
#include <string_view>

namespace tq::core::detail {

// Length in bytes of the white-space character at the start of `s`, or 0.
inline size_t leading_space_len(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                             // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length in bytes of the white-space character at the end of `s`, or 0.
inline size_t trailing_space_len(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (leading_space_len(tail) == n) return n;
    }
    return 0;
}

inline std::string_view trim_space(std::string_view s) {
    while (size_t n = leading_space_len(s)) s.remove_prefix(n);
    while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
    return s;
}

// Number of code points in UTF-8 text (continuation bytes are not counted).
inline size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace tq::core::detail
