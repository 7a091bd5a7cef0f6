#pragma once
// Bot profiles and the bots.json store: the records, the built-in defaults
// and the start-up upgrade of stored tool policies.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::agents {

using Json = json::Json;

// Tool-name patterns by decision.
struct BotPolicy {
    std::vector<std::string> allow_auto;
    std::vector<std::string> auto_review;
    std::vector<std::string> require_approval;
    std::vector<std::string> deny;
    // Saved by this version (form, preset, agent): kept exactly as saved. An
    // unmarked policy was written before and gets the start-up upgrade once.
    bool as_saved = false;
    // An allowAuto or autoReview entry naming one HTTP or MCP tool holds for
    // that tool as it was when the entry was added: its mark then, by name.
    std::map<std::string, std::string> tool_bindings = {};
    bool operator==(const BotPolicy&) const = default;
};

struct BotProfile {
    std::string id;
    std::string name;
    std::string domain;
    std::string soul;
    BotPolicy policy;
    std::string model_id;                    // empty: no bound model
    std::vector<std::string> allowed_tools;  // empty: no narrowing
    std::string created_at;
    bool operator==(const BotProfile&) const = default;
};

const json::Record<BotPolicy>& json_record(const BotPolicy*);
const json::Record<BotProfile>& json_record(const BotProfile*);

BotPolicy default_bot_policy();
// chief, engineer, analyst: the default policy and one shared creation time.
std::vector<BotProfile> default_bot_profiles();

// The store file; missing or unreadable gives an empty list, a damaged file
// is copied aside first.
std::vector<BotProfile> load_bots(const std::filesystem::path& path);
// Pretty form through the atomic write; "序列化失败: {}" or the write's text.
Status save_bots_to(const std::filesystem::path& path, const std::vector<BotProfile>& bots);
Status save_bots_file(const std::filesystem::path& data_dir, const std::vector<BotProfile>& bots);
std::string bots_to_compact_json(const std::vector<BotProfile>& bots);

// For each policy not marked as saved: adds the read-only tools to allowAuto
// and the reviewed tools to autoReview where no list names them, drops
// duplicates and drops from allowAuto what another list holds, and marks it
// when anything changed. True when any bot changed.
bool upgrade_stored_bot_policies(std::vector<BotProfile>& bots);

// Start-up: defaults written when the store is missing, held in memory only
// when it is empty or unusable; upgraded policies written back.
std::vector<BotProfile> load_bot_store(const std::filesystem::path& data_dir);

// The same pretty writer with the file path given directly.
inline Status bots_to_pretty_json(const std::filesystem::path& path,
                                  const std::vector<BotProfile>& bots) {
    return save_bots_to(path, bots);
}
Json bot_profile_to_json(const BotProfile& bot);
Json bot_policy_to_json(const BotPolicy& policy);

inline constexpr std::string_view kDirectToolsBotId = "__direct_tools__";
// The bot that runs when the user chose none and tools are on; never stored.
BotProfile direct_tools_system_prompt();

// Folder-safe form of an id: trimmed, ASCII lower-cased, 32 characters at most,
// every character but a-z, 0-9 and "-" as "_", outer "_" removed; "bot_" and
// six random hex digits when nothing is left.
std::string bot_dir_name(std::string_view id);
// The private folder's name. Ids that bot_dir_name would fold together (case,
// dropped characters, nothing left) get a stable suffix from the exact id, so
// two bots never share a folder and one bot always finds its own.
std::string bot_folder_name(std::string_view id);
// {data}/bots/{folder}, with its workspace subfolder created (failures ignored).
std::filesystem::path bot_private_dir(const std::filesystem::path& data_dir, std::string_view id);

const BotProfile* find_bot_by_id(const std::vector<BotProfile>& bots, std::string_view id);
// Independent copies: a caller copies bots out of the locked list and runs the copies.
inline std::vector<BotProfile> clone_bot_profiles(const std::vector<BotProfile>& bots) { return bots; }

}  // namespace tq::agents
