#pragma once
// What a snapshot that is not this machine's own roll-back brings is held
// back from effect whenever it would act, send or trust more than this
// machine does now, whatever its kind: settings that point outward keep this
// machine's values, models at an address new to this machine stay out of
// the list, bot policies that would decide less strictly keep this
// machine's, and MCP servers, IM channels and triggers come back disabled.
// Each held entry keeps the snapshot's value so the user can look at it and
// take it, one at a time. This file is the one place that decides.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/ticket.hpp"
#include "automation/teach_store.hpp"
#include "im/channels.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "triggers/rule.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
struct AppSettings;
}  // namespace tq::core
namespace tq::agents {
struct BotProfile;
}
namespace tq::gateway {
struct ModelProfile;
}

namespace tq::backup {

inline constexpr std::string_view kHeldFile = "restore-held.json";

// kind: "setting" (id is the setting's key), "model" (the snapshot's record,
// kept out of the list), "botPolicy" (the bot kept this machine's policy),
// "mcpServer", "imChannel", "trigger" or "httpTool" (the record came back
// disabled), "teachTask" (the snapshot's task kept out of the list, this
// machine's task of its id in its place), "ticket" (a pending approval kept
// off the desk) or "userProfile" (this machine's profile kept; the value is
// the snapshot's text). value: what the snapshot holds, as shown; secrets in it
// stay sealed.
struct HeldItem {
    std::string kind, id, name;
    json::Json value;
    bool operator==(const HeldItem&) const = default;
};
const json::Record<HeldItem>& json_record(const HeldItem*);

// The snapshot's settings as this restore takes them: outward ones that
// differ from `current` keep `current`'s values in `restored`, and the list
// says what was held.
std::vector<HeldItem> hold_outward_settings(const core::AppSettings& current,
                                            core::AppSettings& restored);
// Models whose id this machine lacks, or whose address differs from this
// machine's record of that id, leave `restored` (this machine's record of
// the id stays in their place).
std::vector<HeldItem> hold_new_addresses(const std::vector<gateway::ModelProfile>& current,
                                         std::vector<gateway::ModelProfile>& restored);
// Restored bots whose policy would decide some tool call less strictly than
// the same bot's here (or than the default policy for a bot new to this
// machine) keep the stricter one. `known_tools` are the tool names the
// catalogue offers; wildcard probes and every pattern either policy names
// are judged as well.
std::vector<HeldItem> hold_loose_policies(const std::vector<agents::BotProfile>& current,
                                          std::vector<agents::BotProfile>& restored,
                                          const std::vector<std::string>& known_tools = {});
// Records that would run or send on their own come back disabled, and so
// do those that replace this machine's record of the id (or one `still_held`
// names) with another address, chat, command, URL or instruction, on or off
// in the snapshot: the entry keeps whether the snapshot had it on.
std::vector<HeldItem> hold_changed(const mcp::McpServerList& current, mcp::McpServerList& servers,
                                   const std::vector<HeldItem>& still_held = {});
std::vector<HeldItem> hold_changed(const im::ImChannelList& current, im::ImChannelList& channels,
                                   const std::vector<HeldItem>& still_held = {});
std::vector<HeldItem> hold_changed(const std::vector<triggers::TriggerRule>& current,
                                   std::vector<triggers::TriggerRule>& rules,
                                   const std::vector<HeldItem>& still_held = {});
// A server's env entries a restore removed (name to value) ride with its held
// entry, sealed, and come back when the user takes it.
Status keep_dropped_env(std::vector<HeldItem>& held, const mcp::McpServerConfig& server,
                        const std::map<std::string, std::string>& dropped);
// HTTP tools whose record differs from this machine's of the same id (or
// that this machine lacks), enabled or not there, come back disabled. A
// record of `current` that `still_held` names is the snapshot's, not this
// machine's: what matches it is held again.
std::vector<HeldItem> hold_changed(const tools::HttpToolList& current,
                                   tools::HttpToolList& restored,
                                   const std::vector<HeldItem>& still_held = {});
// Teach tasks as the snapshot holds them (step values sealed) whose start
// address or steps differ from this machine's task of the id leave
// `restored`, this machine's task staying in their place; the rest have
// their values opened, each that does not open named in `warnings`.
std::vector<HeldItem> hold_changed(const automation::TeachTaskList& current,
                                   automation::TeachTaskList& restored,
                                   std::vector<std::string>& warnings);
// Pending approvals this machine does not have pending as they are leave
// `restored`; decided ones are history and stay, and one decided here
// stays as it was decided here.
std::vector<HeldItem> hold_pending(const approvals::TicketList& current,
                                   approvals::TicketList& restored);
// Whether `kind` is one the user can take.
bool held_kind_known(std::string_view kind);
// Where the user finds the held list.
inline constexpr std::string_view kHeldPlace = "API → 工作站 & 迁移";
// Why a record still held may not act (its test, sync or inspection sends
// nothing until the user takes it); none when it is not held.
std::optional<std::string> held_refusal(const std::filesystem::path& data_dir,
                                        std::string_view kind, std::string_view id);

std::vector<HeldItem> load_held(const std::filesystem::path& data_dir);
Status save_held(const std::filesystem::path& data_dir, const std::vector<HeldItem>& held);
// One line per entry, for the restore's notices.
std::string held_summary(const std::vector<HeldItem>& held);

// Puts one held entry into effect and drops it from the list; answers the
// entries still held.
Result<std::vector<HeldItem>> take_held(core::AppState& state, std::string_view kind,
                                        std::string_view id);

}  // namespace tq::backup
