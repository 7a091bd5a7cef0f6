#pragma once
// The background check that runs due rules on their own, every 30 seconds.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "triggers/rule.hpp"
#include "util/time.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::triggers {

inline constexpr std::chrono::seconds kCheckPeriod{30};
// A check looks back at most this many minutes for cron matches it missed.
inline constexpr int kMaxCoveredMinutes = 60;

// Copies of the due rules in list order. `previous_check` is the time of the
// check before this one (none for the first): a cron rule is due when its
// pattern matches a local minute from that check's minute through this
// one's, after its lastRunAt minute and not in lastRunAt's local minute.
TriggerRuleList due_cron_triggers(const TriggerRuleList& rules, util::SysTime now,
                                  std::optional<util::SysTime> previous_check);

// One check: copies the due rules under the lock and runs each in turn.
// Answers this check's time, to be passed as the next one's previous check.
util::SysTime cron_scheduler_check(core::AppState& state, std::optional<util::SysTime> previous_check);

// The task's body: the first check comes one period after the start.
// `wait` sleeps one period and answers false when the task should end.
void cron_scheduler_tick(std::shared_ptr<core::AppState> state, const std::function<bool()>& wait);

// Fills the start-up service slot of the scheduler.
void install_cron_scheduler(std::shared_ptr<core::AppState> state);

}  // namespace tq::triggers
