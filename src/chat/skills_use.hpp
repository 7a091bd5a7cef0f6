#pragma once
// Activating one installed skill for a chat turn: by its id, or by a message
// that begins with "/" and the skill's id. The use count is saved with the
// installed skills' own writer.
#include <optional>
#include <string>
#include <string_view>

namespace tq::core {
struct AppState;
}

namespace tq::chat {

inline constexpr size_t kSkillContentChars = 4000;

// The skill block ("" when no enabled skill matches).
std::string activate_skill(core::AppState& state, const std::optional<std::string>& skill_id,
                           std::string_view message_text);

}  // namespace tq::chat
