#pragma once
// Unicode White_Space, for readers that split or collapse text at it.
#include <string>
#include <string_view>

namespace tq::util {

bool is_white_space(char32_t c);
// Splits at runs of white space and joins the pieces with single spaces
// (no space at either end).
std::string collapse_white_space(std::string_view s);

}  // namespace tq::util
