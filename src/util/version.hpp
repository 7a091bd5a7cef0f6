#pragma once
#include <string_view>

namespace tq {
// The program's own version, as reported to the page and in outbound User-Agents.
std::string_view app_version();
}  // namespace tq
