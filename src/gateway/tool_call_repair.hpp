#pragma once
// Tool-call arguments as models write them are often almost JSON: fenced,
// wrapped in prose, with trailing commas, raw line breaks in strings or
// missing closing braces. The repair always yields an object so a call always
// reaches the agent loop with arguments.
#include <nlohmann/json.hpp>
#include <string_view>

namespace tq::gateway {

using Json = nlohmann::ordered_json;

// A JSON object: the parsed text, or the parsed repaired text; a parsed value
// that is not an object comes back as {"value": v}; anything unreadable, {}.
Json repair_tool_call_json(std::string_view text);

}  // namespace tq::gateway
