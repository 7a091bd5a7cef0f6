/*
 * Carries one trigger rule from observation to announcement. The run works on its own copy of the
 * rule: it observes the target, tests the condition, wakes the rule's bot, merges the run record
 * into the stored list, and only then routes an approval ticket and sends events and channel
 * messages. The trigger list is locked for the copy a manual run starts from and again for the
 * merge, not while the target is observed or the bot works. Errors, unmet conditions and unchanged
 * targets are stored as a status too, but events and channel messages need a run that fired.
 */
#include "triggers/run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agents/outside_marks.hpp"
#include "backup/held_records.hpp"
#include "chat/chat_events.hpp"
#include "core/app_state.hpp"
#include "core/condition.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "im/channels.hpp"
#include "im/outbound.hpp"
#include "memory/episodic_log.hpp"
#include "triggers/store.hpp"
#include "triggers/wake.hpp"
#include "triggers/watch.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::triggers {

namespace {

using json::Json;

constexpr size_t kSummaryExcerptChars = 240;
constexpr std::string_view kTriggerOffText = "触发器已停用，请先启用";

// A conclusion replaces the target, instruction and excerpt altogether. The longer form is the
// fallback when no bot ran or its run gave nothing to quote.
std::string fired_summary(const TriggerRule& rule, const std::string& excerpt, const std::string& conclusion) {
    if (!conclusion.empty()) return fmt::format("[Trigger: {} ({})] {}", rule.name, rule.kind, conclusion);
    return fmt::format("[Trigger: {} ({})] 目标={} | 指令={} | 摘要：{}", rule.name, rule.kind,
                       rule.target.empty() ? std::string("定时周期") : rule.target,
                       rule.prompt.empty() ? std::string("记录变更快照") : rule.prompt,
                       util::take_chars(excerpt, kSummaryExcerptChars));
}

// Merges the run's own fields into the rule as stored now, so an edit made
// while the run was going survives; a rule deleted meanwhile stays deleted.
void write_back(core::AppState& state, const TriggerRule& run, bool fired) {
    // The lock is held through the save, so no other holder can change the list between the merge
    // and the file write.
    auto rules = state.triggers.lock();
    auto it = std::find_if(rules->begin(), rules->end(), [&](const TriggerRule& r) { return r.id == run.id; });
    if (it == rules->end()) return;
    copy_run_record(*it, run);
    // The stored count is raised rather than overwritten with the run's own. If two runs both
    // start from 4 and fire, the stored count ends at 6, where copying each run's 5 would lose
    // one.
    if (fired) ++it->run_count;
    (void)save_triggers(state.data_dir, *rules);
}

}  // namespace

Json run_result_to_json(const TriggerRunResult& r) {
    Json out = Json::object();
    out["fired"] = r.fired;
    out["changed"] = r.changed;
    out["summary"] = r.summary;
    out["rule"] = trigger_rule_to_value(r.rule);
    if (r.approval_ticket) out["approvalTicket"] = *r.approval_ticket;
    return out;
}

std::optional<std::string> trigger_refusal(const std::filesystem::path& data_dir,
                                           const TriggerRule& rule) {
    // The hold is asked first, so a rule that is both held and switched off reports the hold.
    if (auto held = backup::held_refusal(data_dir, "trigger", rule.id)) return held;
    if (!rule.enabled) return std::string(kTriggerOffText);
    return std::nullopt;
}

TriggerRunResult run_trigger(core::AppState& state, TriggerRule rule, bool manual) {
    // Taken before observing, so a settings or bot edit made during the run does not change what
    // this run works with.
    const TriggerRunSnapshot snapshot = take_run_snapshot(state);
    // Stamped at the start and stored whatever the outcome, so intervals count from the start of
    // the last attempt: a 30-minute rule that starts at 10:00 and runs five minutes is due again
    // at 10:30, not 10:35.
    rule.last_run_at = util::now_rfc3339();
    TriggerRunResult result;
    std::optional<approvals::ApprovalTicket> ticket;
    auto finish = [&](std::string status, std::string output) {
        rule.last_status = std::move(status);
        rule.last_output = output;
        result.summary = std::move(output);
    };

    // The condition sees the firings before this run, so runCount is still 0 while the first one
    // is being decided.
    const uint64_t count_before = rule.run_count;
    auto observed = observe_trigger_target(rule, manual, snapshot.workspace_root);
    if (!observed) {
        finish("error", observed.error());
    } else {
        result.changed = observed->changed;
        // Only whether this is set matters, as the string is never read. While it is unset, the
        // run goes on to fire.
        std::optional<std::string> stop;
        if (!util::trim_view(rule.condition_expr).empty()) {
            Json ctx = Json::object();
            ctx["changed"] = observed->changed;
            ctx["runCount"] = count_before;
            ctx["kind"] = rule.kind;
            ctx["manual"] = manual;
            auto holds = core::eval_safe_condition(rule.condition_expr, ctx);
            // Three outcomes: an expression that cannot be evaluated ends in "error", a false one
            // in "skipped", and a true one leaves the run going.
            if (!holds)
                finish("error", fmt::format("条件表达式被安全拦截：{}", holds.error()));
            else if (!*holds)
                finish("skipped", fmt::format("未满足触发条件：{}", rule.condition_expr));
            stop = holds && *holds ? std::nullopt : std::optional<std::string>("");
        }
        // A manual run fires on an unchanged target, yet it must still pass the condition above.
        if (!stop && !observed->changed && !manual) {
            finish("unchanged", "目标内容未发生变化，跳过触发");
            stop = "";
        }
        if (!stop) {
            result.fired = true;
            rule.run_count = count_before + 1;
            TriggerBotWake wake = wake_trigger_bot(snapshot, state, rule, observed->excerpt);
            std::string summary = fired_summary(rule, observed->excerpt, wake.conclusion);
            if (state.memory) {
                // A watched page's text or a conclusion drawn from outside
                // data goes into the day's log as outside data.
                auto logged = memory::append_episodic_log(*state.memory, summary, "TriggerHub");
                if (logged && (wake.outside || rule.kind == "web_watch"))
                    (void)agents::mark_note(state.data_dir, logged->rel_path);
            }
            // A run paused for approval still counts as fired: its count rises and its event goes
            // out, and only the status differs.
            ticket = std::move(wake.ticket);
            result.approval_ticket = std::move(wake.returned_ticket);
            finish(ticket ? "pending_approval" : "fired", summary);
        }
    }
    // Stored before anything is announced, so whoever reads the list on hearing the event finds
    // this run's record in it.
    write_back(state, rule, result.fired);
    result.rule = rule;

    std::optional<im::ImChannelConfig> channel;
    if (!util::trim_view(rule.notify_channel_id).empty())
        channel = im::find_channel(state, util::trim(rule.notify_channel_id));
    // A channel its sender would refuse (held, switched off) gets neither
    // the conclusion nor the ticket: both stay on this machine.
    if (channel)
        if (auto why = im::channel_send_refusal(state, *channel)) {
            core::write_log_line(state.data_dir, "WARN",
                                 fmt::format("触发器 {} 的结论未回推，只留在本地：{}", rule.id, *why));
            channel.reset();
        }
    // Must precede the card below: routing fills in the ticket's channel and chat and puts it in
    // the ticket list the card's id refers to.
    if (ticket) route_trigger_ticket(state, rule, *ticket, channel);

    if (result.fired) {
        core::emit_event("trigger:fired", run_result_to_json(result));
        chat::append_companion_event("trigger:fired",
                                     Json{{"ruleId", rule.id}, {"name", rule.name}, {"summary", result.summary}});
        if (channel) {
            if (auto sent = im::send_im_text(state, *channel, fmt::format("【{}】\n{}", rule.name, result.summary));
                !sent)
                core::write_log_line(state.data_dir, "WARN",
                                     fmt::format("触发器 {} 的结论未回推：{}", rule.id, sent.error()));
            if (ticket) send_trigger_approval_card(state, *channel, *ticket);
        } else if (!util::trim_view(rule.notify_channel_id).empty() &&
                   !im::find_channel(state, util::trim(rule.notify_channel_id))) {
            // The second lookup tells a missing channel from one refused above, which has already
            // been logged and also left `channel` empty.
            core::write_log_line(state.data_dir, "WARN",
                                 fmt::format("触发器 {} 指定的回推通道 {} 不存在，本轮结论只留在本地", rule.id,
                                             rule.notify_channel_id));
        }
    }
    return result;
}

Result<TriggerRunResult> trigger_run_now(core::AppState& state, std::string_view id) {
    std::optional<TriggerRule> copy;
    {
        // The lock ends with this block because the run takes it again in write_back.
        auto rules = state.triggers.lock();
        for (const auto& r : *rules)
            if (r.id == id) {
                copy = r;
                break;
            }
    }
    if (!copy) return fail("找不到指定触发器");
    if (auto why = trigger_refusal(state.data_dir, *copy)) return fail(std::move(*why));
    return run_trigger(state, std::move(*copy), true);
}

}  // namespace tq::triggers
