#pragma once
// Trigger rules: what makes the system act on its own (a cron pattern, an
// interval, a watched web page or workspace file), kept in triggers.json.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tq::triggers {

struct TriggerRule {
    std::string id;
    std::string name;
    std::string kind;
    bool enabled = true;
    uint64_t interval_minutes = 30;
    std::string cron_expr;
    std::string target;
    std::string condition_expr;
    std::string bot_id;
    std::string notify_channel_id;
    std::string prompt;
    std::string last_hash;
    std::string last_snapshot;
    std::string last_run_at;
    std::string last_status;
    std::string last_output;
    uint64_t run_count = 0;
    std::string next_run_preview;
    bool operator==(const TriggerRule&) const = default;
};
const json::Record<TriggerRule>& json_record(const TriggerRule*);

using TriggerRuleList = std::vector<TriggerRule>;

}  // namespace tq::triggers
