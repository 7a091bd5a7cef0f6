#pragma once
// The bots' own tools for managing the workstation: listing and creating
// bots and keeping their private memory notes. Every call answers one
// key-sorted JSON object; failures are {"error", "ok": false}.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bot_profile.hpp"
#include "util/json.hpp"

namespace tq::core {
struct AppState;
}
namespace tq::automation {
struct SomElement;
}

namespace tq::agents {

inline constexpr size_t kMemoryNoteMaxLines = 120;
// Set on a browser tool's result read from the page the user's typed pass holds.
inline constexpr std::string_view kUserPageKey = "userPage";

// bot.list, bot.create, bot.memory_read, bot.memory_save, trigger.create,
// trigger.list. The lists and the creations work on the application's bot
// and trigger lists (`state`); without one they answer unavailable.
// browser.observe and browser.act drive the sandbox browser.
Json execute_bot_ops_tool(std::string_view name, const Json& args, std::string_view bot_id,
                          const std::filesystem::path& data_dir, core::AppState* state);

// The eight function schemas, in offering order.
Json bot_ops_tool_schemas();
// The canonical names execute_bot_ops_tool runs.
bool bot_ops_tool_available(std::string_view canonical);

// One entry per bot: id, name, domain, modelId, activeTriggers, privateDir.
Json bot_list_entries(const std::vector<BotProfile>& bots, const Json& rules,
                      const std::filesystem::path& data_dir);
Json bot_profile_to_value(const BotProfile& bot);
// One line per element (the first 50) for the model: "[#{mark} {kind}] {label}".
std::vector<std::string> som_element_lines(const std::vector<automation::SomElement>& elements);

}  // namespace tq::agents
