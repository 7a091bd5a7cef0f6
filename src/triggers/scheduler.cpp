#include "triggers/scheduler.hpp"

#include <thread>

#include "core/app_state.hpp"
#include "core/shell_hooks.hpp"
#include "triggers/cron.hpp"
#include "triggers/run.hpp"
#include "util/text.hpp"

namespace tq::triggers {

namespace {

namespace chr = std::chrono;

util::SysTime floor_minute(util::SysTime t) { return chr::floor<chr::minutes>(t); }

bool cron_due(const TriggerRule& rule, util::SysTime now, std::optional<util::SysTime> previous) {
    auto pattern = normalize_cron_expr(rule.cron_expr);
    if (!pattern) return false;  // the preview shows the message
    std::optional<util::SysTime> last;
    if (auto t = util::parse_rfc3339(rule.last_run_at); t && *t <= now) last = *t;
    const std::string last_minute = last ? format_local_minute(*last) : std::string();

    const util::SysTime end = floor_minute(now);
    util::SysTime begin = previous ? floor_minute(*previous) : end;
    if (end - begin > chr::minutes(kMaxCoveredMinutes - 1)) begin = end - chr::minutes(kMaxCoveredMinutes - 1);
    for (util::SysTime m = begin; m <= end; m += chr::minutes(1)) {
        if (last && m <= floor_minute(*last)) continue;
        LocalFields f = local_fields(m);
        f.second = 0;
        if (!cron_matches(*pattern, f)) continue;
        // A minute repeated by a daylight-saving change runs once.
        if (last && format_local_minute(m) == last_minute) continue;
        return true;
    }
    return false;
}

bool interval_due(const TriggerRule& rule, util::SysTime now) {
    auto last = util::parse_rfc3339(rule.last_run_at);
    if (!last) return true;
    const int64_t minutes = chr::duration_cast<chr::seconds>(now - *last).count() / 60;
    return minutes >= static_cast<int64_t>(std::max<uint64_t>(rule.interval_minutes, 1));
}

}  // namespace

TriggerRuleList due_cron_triggers(const TriggerRuleList& rules, util::SysTime now,
                                  std::optional<util::SysTime> previous_check) {
    TriggerRuleList due;
    for (const auto& rule : rules) {
        if (!rule.enabled) continue;
        const bool is_cron = rule.kind == "cron" && !util::trim_view(rule.cron_expr).empty();
        if (is_cron ? cron_due(rule, now, previous_check) : interval_due(rule, now)) due.push_back(rule);
    }
    return due;
}

util::SysTime cron_scheduler_check(core::AppState& state, std::optional<util::SysTime> previous_check) {
    const util::SysTime now = util::now();
    // Rules due while a restore runs fire at the first check after it.
    if (state.restore_gate.restoring()) return previous_check.value_or(now);
    TriggerRuleList due;
    {
        auto rules = state.triggers.lock();
        due = due_cron_triggers(*rules, now, previous_check);
    }
    for (auto& rule : due) {
        if (trigger_refusal(state.data_dir, rule)) continue;
        // Each firing holds a writer's turn until its run has written all it
        // writes; a restore that began meanwhile leaves the rest for the
        // first check after it (a fired rule's new last run keeps it from
        // firing twice).
        auto turn = state.restore_gate.writer();
        if (!turn) return previous_check.value_or(now);
        (void)run_trigger(state, std::move(rule), false);
    }
    return now;
}

void cron_scheduler_tick(std::shared_ptr<core::AppState> state, const std::function<bool()>& wait) {
    std::optional<util::SysTime> previous;
    while (wait()) previous = cron_scheduler_check(*state, previous);
}

void install_cron_scheduler(std::shared_ptr<core::AppState> state) {
    core::set_startup_service(core::StartupService::cron, [state] {
        cron_scheduler_tick(state, [] {
            std::this_thread::sleep_for(kCheckPeriod);
            return true;
        });
    });
}

}  // namespace tq::triggers
