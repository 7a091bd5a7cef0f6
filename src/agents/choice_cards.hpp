#pragma once
// present.choices: a clarification card, or a comparison card whose every
// label, detail and source title must come from text the run has read.
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "util/json.hpp"

namespace tq::agents {

// Validates the arguments; on success appends the card to `cards`. Answers the
// tool result ({card, grounded, ok, optionCount} or {error, ok}).
json::Json present_choices(const json::Json& args, const std::vector<std::string>& read_texts,
                           std::vector<chat::ChoiceCardData>& cards);

// White space runs collapsed to one blank, outer blanks dropped, lower-cased.
std::string choice_match_key(std::string_view text);

}  // namespace tq::agents
