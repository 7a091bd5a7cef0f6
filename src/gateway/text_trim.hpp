#pragma once
// Trimming of Unicode white space (including the ideographic space that
// Chinese text often carries) for the gateway's text helpers.
#include <string_view>

namespace tq::gateway {

std::string_view trim_ws(std::string_view s);

}  // namespace tq::gateway
