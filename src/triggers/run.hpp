#pragma once
// One run of one rule: observe, check the condition, fire, remember, store
// and announce.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "triggers/rule.hpp"
#include "util/json.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::triggers {

struct TriggerRunResult {
    bool fired = false;
    bool changed = false;
    std::string summary;
    TriggerRule rule;
    std::optional<json::Json> approval_ticket;  // as the bot's run raised it
};
json::Json run_result_to_json(const TriggerRunResult& result);

// Why `rule` may not run now, whoever asks (its card's 立即执行, the
// scheduler): held by a restore until the user takes it, or switched off.
std::optional<std::string> trigger_refusal(const std::filesystem::path& data_dir,
                                           const TriggerRule& rule);

TriggerRunResult run_trigger(core::AppState& state, TriggerRule rule, bool manual);

// The page's manual run: "找不到指定触发器" when no rule has the id.
Result<TriggerRunResult> trigger_run_now(core::AppState& state, std::string_view id);

}  // namespace tq::triggers
