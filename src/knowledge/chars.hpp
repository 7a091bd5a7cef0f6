#pragma once
// Code-point helpers shared by the knowledge commands.
#include <string>
#include <string_view>
#include <vector>

namespace tq::knowledge {

// Invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
bool is_white_space(char32_t c);  // Unicode White_Space
bool is_cjk(char32_t c);          // U+4E00..U+9FFF
// ASCII letter or digit, Unicode alphabetic or numeric, or CJK.
bool is_word_char(char32_t c);
// Split at runs of white space; no empty pieces.
std::vector<std::u32string> split_white(std::u32string_view s);

}  // namespace tq::knowledge
