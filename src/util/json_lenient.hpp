#pragma once
// The lenient JSON reader for outside services' answers (kept apart from
// json.hpp, which nearly every module includes).
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace tq::json {

// The strict reader's grammar, except that a repeated key keeps its last
// value, as the services' own clients read it. Nothing when the text is not
// JSON.
std::optional<Json> parse_lenient(std::string_view text);
// The same, with the reader's message when the text is not JSON (for text the
// user pasted, who needs to know where it broke).
Result<Json> read_lenient(std::string_view text);

}  // namespace tq::json
