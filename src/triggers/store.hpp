#pragma once
// The rule store triggers.json and the operations every writer shares: read
// (a damaged file is copied aside), write, insert-or-replace and the next-run
// previews of cron rules.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "triggers/rule.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::triggers {

inline constexpr std::string_view kTriggersFile = "triggers.json";

struct TriggerRuleInput {
    std::string id, name, kind, cron_expr, target, condition_expr, bot_id, notify_channel_id, prompt;
    uint64_t interval_minutes = 30;
    bool enabled = true;
};

// The page's save argument.
struct SaveTriggerInput {
    std::optional<std::string> id;
    std::string name;
    std::string kind;
    std::optional<bool> enabled;
    std::optional<uint64_t> interval_minutes;
    std::string cron_expr, target, condition_expr, bot_id, notify_channel_id, prompt;
};
const json::Record<SaveTriggerInput>& json_record(const SaveTriggerInput*);

// Missing or unreadable gives an empty list; unparsable text is moved aside.
TriggerRuleList read_trigger_rules(const std::filesystem::path& path);
Result<TriggerRuleList> read_trigger_rules_value(const json::Json& value);
Status save_triggers(const std::filesystem::path& data_dir, const TriggerRuleList& rules);
std::string write_trigger_rules(const TriggerRule& rule);  // one pretty element
json::Json triggers_to_json(const TriggerRuleList& rules);
json::Json trigger_rule_to_value(const TriggerRule& rule);

void refresh_next_run_previews(TriggerRuleList& rules);
void upsert_trigger_rule(TriggerRuleList& rules, const TriggerRuleInput& input);
// Copies what a run records (hash, snapshot, time, status, output), not the count.
void copy_run_record(TriggerRule& to, const TriggerRule& from);
// "trg_" and eight hex digits.
std::string new_trigger_id();

// The page commands' operations on AppState.triggers.
Result<TriggerRuleList> save_trigger(core::AppState& state, const SaveTriggerInput& input);
Result<TriggerRuleList> delete_trigger(core::AppState& state, std::string_view id);
TriggerRuleList list_triggers(core::AppState& state);

// A bot's new rule: upserted into AppState.triggers and written while the
// lock is held; a failed write leaves the list as it was.
Result<TriggerRule> create_trigger_from_bot(core::AppState& state, TriggerRuleInput input);

}  // namespace tq::triggers
