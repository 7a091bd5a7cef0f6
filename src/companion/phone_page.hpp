#pragma once
#include <string_view>

namespace tq::companion {

// The page a phone's browser gets at "/", "/m" and "/m/".
std::string_view phone_page_html();

}  // namespace tq::companion
