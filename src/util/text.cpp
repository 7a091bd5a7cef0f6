/*
 * Provides UTF-8 text helpers for cutting, trimming, case folding, splitting and escaping. The
 * character-aware functions walk forward with char_len_at, which steps over one valid sequence or
 * one stray byte, and use decode_at where the code point matters. Malformed input therefore still
 * advances and is copied through unchanged, except in to_lower_unicode, where ICU replaces it. The
 * ASCII and separator functions work on bytes, which is enough because ASCII bytes do not occur
 * inside multi-byte sequences.
 */
#include "util/text.hpp"

#include <cctype>

#include "util/white_space.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tq::util {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 1 for a stray byte.
size_t char_len_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds check makes a sequence cut off by the end of the text count as stray bytes.
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms, so the two-byte range begins at C2.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 1;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 1;
        unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 1;  // overlong
        if (c == 0xED && c1 > 0x9F) return 1;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 1;
        unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 1;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 1;  // above U+10FFFF
        return 4;
    }
    return 1;
}

// Decodes the character at s[i]; stray bytes decode as U+FFFD.
char32_t decode_at(std::string_view s, size_t i, size_t len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    switch (len) {
        case 1:
            // A stray byte such as 0x85 becomes U+FFFD rather than U+0085, so it is not mistaken
            // for white space.
            return b(i) < 0x80 ? b(i) : 0xFFFD;
        case 2:
            return char32_t(b(i) & 0x1F) << 6 | (b(i + 1) & 0x3F);
        case 3:
            return char32_t(b(i) & 0x0F) << 12 | char32_t(b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
        default:
            return char32_t(b(i) & 0x07) << 18 | char32_t(b(i + 1) & 0x3F) << 12 |
                   char32_t(b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    }
}

// Bytes outside A-Z, including those of multi-byte characters, pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

std::string take_chars(std::string_view s, size_t n) {
    size_t i = 0;
    // Stops at the end of the text, so an n beyond its length returns the whole of it.
    for (size_t taken = 0; taken < n && i < s.size(); ++taken) i += char_len_at(s, i);
    return std::string(s.substr(0, i));
}

namespace {

// Whether the character at byte i belongs to a word that must not be split:
// ASCII letters, digits and '_', and the alphabetic scripts below the CJK
// blocks; everything else (blanks, punctuation, ideographs) is a break.
bool word_char_at(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return std::isalnum(c) || c == '_';
    if (c < 0xC2 || c > 0xF4) return false;  // not a valid lead byte
    // The second byte supplies enough bits to place the character in a block of 64. E0 A4 gives
    // 0x0900, a letter; E2 80 gives 0x2000, a break. Lead bytes from E3 up, which include kana and
    // most ideographs, break without looking further.
    if (c >= 0xE0) {
        // Three- and four-byte forms: U+0800 and up. Only up to U+2E7F
        // (before the CJK radicals) counts as letters; punctuation blocks
        // U+2000-U+2BFF break.
        if (c > 0xE2) return false;
        if (i + 1 >= s.size()) return false;
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        const char32_t hi = (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(c1 & 0x3F) << 6);
        return hi < 0x2000;
    }
    return true;  // two-byte forms: Latin, Greek, Cyrillic, Hebrew, Arabic ...
}

}  // namespace

std::string take_whole_words(std::string_view s, size_t n) {
    std::vector<size_t> starts;  // byte offset of each character
    for (size_t i = 0; i < s.size(); i += char_len_at(s, i)) starts.push_back(i);
    // Past this line there are more than n characters, so starts[cut] below is a valid index.
    if (starts.size() <= n) return std::string(s);
    if (n == 0) return "…";
    // Moves left while the cut would fall between two word characters. For "hello big world" and n
    // = 7 it lies between "b" and "i", moves to 6 and stops after the blank; trimming then gives
    // "hello…". The ellipsis is not counted in n.
    size_t cut = n;  // characters kept
    while (cut > 0 && word_char_at(s, starts[cut - 1]) && word_char_at(s, starts[cut])) --cut;
    // Reaching 0 means the text has no break in its first n characters, so the cut goes back to n
    // instead of leaving nothing.
    if (cut == 0) cut = n;  // one word longer than the limit
    std::string out(trim_view(s.substr(0, starts[cut])));
    return out + "…";
}

std::string truncate_bytes_at_char(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    size_t i = 0;
    while (i < s.size()) {
        size_t len = char_len_at(s, i);
        // A character that would cross the limit is dropped whole: "aé" is three bytes, so a limit
        // of 2 gives "a".
        if (i + len > max_bytes) break;
        i += len;
    }
    return std::string(s.substr(0, i));
}

size_t char_count(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count)
        i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : char_len_at(s, i);
    return count;
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string_view trim_http_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view trim_view(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = char_len_at(s, begin);
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    // Walk forward to find the end of the last non-space character, since a
    // backward walk cannot tell a stray byte from a continuation byte.
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        size_t len = char_len_at(s, i);
        // end moves only on non-blank characters, so blanks inside the text are kept and trailing
        // ones fall off. Text of blanks alone leaves end equal to begin, an empty view.
        if (!is_white_space(decode_at(s, i, len))) end = i + len;
        i += len;
    }
    return s.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view s) {
    // ICU lower-cases its own UTF-16 string, hence the conversion both ways. The result can differ
    // in byte length from the input.
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps results the same on every machine; under Turkish rules "I" would
    // become a dotless "ı".
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equal_ci(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    // The size test must come first, because the subtraction would wrap around for a suffix longer
    // than the text.
    return s.size() >= suffix.size() && equal_ci(s.substr(s.size() - suffix.size()), suffix);
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> parts;
    // Searching for an empty separator would match at the same position forever, so it is handled
    // apart.
    if (sep.empty()) {
        parts.emplace_back(s);
        return parts;
    }
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) break;
        parts.emplace_back(s.substr(start, at - start));
        start = at + sep.size();
    }
    // The text after the last separator is added even when empty, so "a," gives "a" and "", and n
    // separators yield n + 1 parts.
    parts.emplace_back(s.substr(start));
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t start = 0;
    while (true) {
        size_t at = s.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(s, start, at - start);
        out += to;
        // The search resumes after the match in the source, so inserted text is not searched
        // again: replacing "a" with "aa" in "aba" gives "aabaa" and ends.
        start = at + from.size();
    }
    out.append(s, start);
    return out;
}

// Lists the code points with the Unicode White_Space property. The zero-width space U+200B is not
// one of them, so trimming keeps it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    for (size_t i = 0; i < s.size();) {
        const size_t len = char_len_at(s, i);
        const char32_t c = decode_at(s, i, len);
        if (is_white_space(c)) {
            // A gap is only remembered here and written before the next visible character. Leading
            // blanks leave it false and trailing ones are not written, so " a  b " becomes "a b".
            gap = !out.empty();
        } else {
            if (gap) out.push_back(' ');
            gap = false;
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the source keeps the inserted ampersands from being escaped again: "<" becomes
    // "&lt;" and not "&amp;lt;".
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace tq::util
