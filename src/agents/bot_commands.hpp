#pragma once
// The page's bot editor (save_bot, delete_bot), their undo, and the reload of
// the bot and trigger lists after an agent run changed the files behind them.
#include <optional>
#include <string>
#include <vector>

#include "agents/bot_profile.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
class CommandTable;
}  // namespace tq::core

namespace tq::agents {

inline constexpr std::string_view kSaveBotUndoLabel = "保存专岗设定";

struct SaveBotInput {
    std::optional<std::string> id;
    std::string name, domain, soul;
    std::optional<BotPolicy> policy;
    std::optional<std::string> model_id;
    std::optional<std::vector<std::string>> allowed_tools;
};

// Creates or replaces a bot, writes bots.json, leaves an undo receipt and
// answers the whole list.
Result<std::vector<BotProfile>> save_bot_profile(core::AppState& state, const SaveBotInput& in);
Result<std::vector<BotProfile>> delete_bot_profile(core::AppState& state, const std::string& id);

// Brings the in-memory bots and triggers in line with their files and tells
// the page (bots:updated, triggers:updated). An empty or unusable bots.json
// leaves the bots alone.
void save_bots_and_triggers(core::AppState& state);

// save_bot, delete_bot and the restorers of the two bot receipt kinds.
void register_bot_commands(core::CommandTable& table);

}  // namespace tq::agents
