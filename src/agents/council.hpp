#pragma once
// The round table: several models discuss one topic in turns for one to three
// rounds, then a moderator condenses what was said. Every contribution is a
// turn of a council session, stored and announced as soon as it exists.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
class CommandTable;
}  // namespace tq::core

namespace tq::agents {

inline constexpr std::string_view kCouncilBotId = "__council__";
inline constexpr std::string_view kModeratorName = "圆桌主持人";

struct CouncilSpeech {
    std::string speaker;
    std::string text;
    uint32_t round = 0;
};

// Time allowed to one probe, one member call and one moderator call.
struct CouncilDeadlines {
    std::chrono::milliseconds probe{2000};
    std::chrono::milliseconds member{120'000};
    std::chrono::milliseconds moderator{150'000};
};
// Tests shorten them; none restores the defaults.
void set_council_deadlines(std::optional<CouncilDeadlines> deadlines);

Result<chat::ChatSession> run_council(core::AppState& state, const std::string& session_id,
                                      const std::string& text, std::optional<uint32_t> rounds,
                                      const std::optional<std::vector<std::string>>& member_ids);

std::vector<json::Json> council_moderator_messages(const std::string& topic,
                                                   const std::vector<CouncilSpeech>& transcript);

void register_council_commands(core::CommandTable& table);

}  // namespace tq::agents
