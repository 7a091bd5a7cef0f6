#pragma once
// A deliberately small condition language for trigger rules: dotted paths
// into a JSON context, literals, == != >= <= > < contains, a leading !,
// && and || (no grouping). Nothing in it can call, loop or reach outside the
// context.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "util/result.hpp"

namespace tq::core {

// True or false, or a refusal message for an empty, over-long or forbidden
// expression. Reads `ctx` only.
Result<bool> eval_safe_condition(std::string_view expr, const nlohmann::ordered_json& ctx);

}  // namespace tq::core
