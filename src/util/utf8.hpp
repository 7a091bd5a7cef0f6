#pragma once
// UTF-8 checks and repair. Invalid input is repaired the usual way: each
// maximal invalid subpart becomes one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace tq::util {

struct Utf8Step {
    char32_t code_point;  // U+FFFD when !valid
    size_t length;        // bytes consumed (at least 1 unless at the end)
    bool valid;
};

// Decodes the sequence starting at byte `at` (at < s.size()).
Utf8Step decode_utf8(std::string_view s, size_t at);

bool is_valid_utf8(std::string_view s);

// Byte offset of the first invalid sequence, or npos.
size_t find_invalid_utf8(std::string_view s);

std::string sanitize_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t code_point);

// Bytes at the end of `s` that begin a multi-byte character without finishing
// it; a streamed piece may end in the middle of one.
size_t incomplete_utf8_tail(std::string_view s);

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace tq::util
