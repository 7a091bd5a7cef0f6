/*
 * Checks, repairs and writes UTF-8 on top of one strict decoder. decode_utf8 judges a single
 * sequence and reports how many bytes it covers; the search for bad input and the repair both
 * advance by that length, so they agree on where sequences begin. The tail check works separately,
 * looking backwards from the end of a piece.
 */
#include "util/utf8.hpp"

namespace tq::util {

Utf8Step decode_utf8(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {b0, 1, true};

    size_t need = 0;
    char32_t cp = 0;
    // Allowed range of the second byte; it rules out overlongs, surrogates
    // and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence, so just
        // this byte is consumed.
        return {0xFFFD, 1, false};
    }

    size_t len = 1;
    for (size_t k = 0; k < need; ++k) {
        // On failure len counts only the bytes accepted so far. The offending byte is left to be
        // read as a new start: E4 BD 41 gives an invalid step of 2, then "A".
        if (at + len >= s.size()) return {0xFFFD, len, false};
        const unsigned char b = byte(at + len);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) return {0xFFFD, len, false};
        // Each continuation byte adds six bits: E4 BD A0 runs through 0x4 and 0x13D to U+4F60.
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, len, true};
}

size_t find_invalid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII runs.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8(s, i);
        if (!step.valid) return i;
        i += step.length;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) { return find_invalid_utf8(s) == std::string_view::npos; }

std::string sanitize_utf8(std::string_view s) {
    size_t bad = find_invalid_utf8(s);
    if (bad == std::string_view::npos) return std::string(s);
    std::string out;
    // The spare bytes allow for growth, since a replacement character takes three bytes and may
    // stand for one.
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        const Utf8Step step = decode_utf8(s, i);
        if (step.valid)
            out.append(s.substr(i, step.length));
        else
            out.append(kReplacementChar);
        i += step.length;
    }
    return out;
}

// The range picks the shortest encoding, as UTF-8 demands: U+00E9 becomes C3 A9. For valid output
// the caller must pass a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

size_t incomplete_utf8_tail(std::string_view s) {
    // Three bytes back are enough, because the longest unfinished character is three bytes out of
    // four.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        // A lead byte needing more bytes than are present is unfinished: a tail of E4 BD gives 2,
        // while a complete C3 A9 gives 0.
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace tq::util
