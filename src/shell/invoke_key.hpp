#pragma once
// The per-process invoke key of the page bridge.
#include <string>

namespace tq::shell {

// 20 Z85 characters from 16 random bytes; lives only in memory.
std::string make_invoke_key();

}  // namespace tq::shell
