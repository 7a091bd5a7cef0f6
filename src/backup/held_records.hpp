#pragma once
// What a foreign snapshot brought that acts or sends on its own is held back
// from effect: MCP servers, IM channels and triggers come back disabled;
// settings that point outward and bot policies looser than this machine's
// keep this machine's values. Each held entry keeps the snapshot's value so
// the user can look at it and take it, one at a time.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
struct AppSettings;
}  // namespace tq::core
namespace tq::agents {
struct BotProfile;
}

namespace tq::backup {

inline constexpr std::string_view kHeldFile = "restore-held.json";

// kind: "mcpServer", "imChannel" or "trigger" (the record came back
// disabled), "setting" (id is the setting's key) or "botPolicy" (the bot kept
// this machine's policy). value: what the snapshot holds, as shown.
struct HeldItem {
    std::string kind, id, name;
    json::Json value;
    bool operator==(const HeldItem&) const = default;
};
const json::Record<HeldItem>& json_record(const HeldItem*);

// The snapshot's outward settings that differ from `current`: `current`
// keeps its values, the list says what was held.
std::vector<HeldItem> hold_outward_settings(const core::AppSettings& current,
                                            const core::AppSettings& restored);
// Restored bots whose policy is looser than the same bot's here (or than the
// default policy for a bot new to this machine) keep the stricter one.
std::vector<HeldItem> hold_loose_policies(const std::vector<agents::BotProfile>& current,
                                          std::vector<agents::BotProfile>& restored);

std::vector<HeldItem> load_held(const std::filesystem::path& data_dir);
Status save_held(const std::filesystem::path& data_dir, const std::vector<HeldItem>& held);
// One line per entry, for the restore's notices.
std::string held_summary(const std::vector<HeldItem>& held);

// Puts one held entry into effect and drops it from the list; answers the
// entries still held.
Result<std::vector<HeldItem>> take_held(core::AppState& state, std::string_view kind,
                                        std::string_view id);

}  // namespace tq::backup
