#pragma once
// Guards between models and the user: removal of tool-call markup leaked
// into a final answer, the definition of the choice-card tool, and the
// fingerprint of a pending tool action.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tq::util {
class Regex;
}

namespace tq::chat {

// Compiled once, applied in this order.
const util::Regex& xml_tool_regex();
const util::Regex& dangling_tool_regex();
const util::Regex& dsml_regex();
const util::Regex& pseudo_tool_regex();

// Every match of the four patterns removed in order, then trimmed.
std::string clean_answer_markup(std::string_view text);

json::Json present_choices_schema();

// SHA-256 hex of the canonical JSON {botId, payload, sessionId, toolName}.
std::string action_fingerprint(std::string_view bot_id, std::string_view session_id,
                               std::string_view tool_name, const json::Json& payload);

}  // namespace tq::chat
