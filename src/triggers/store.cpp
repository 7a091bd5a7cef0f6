/*
 * Holds the rule list's JSON form, its file and the changes made to it. A page's save and a bot's
 * new rule both end in upsert_trigger_rule, which normalizes the fields and keeps the run record
 * of a rule it replaces. Saves, deletions and bot rules alter state.triggers and write the whole
 * list to disk under one lock, so memory and file change in the same order. Next-run previews are
 * derived from the cron expression and the current time, so they are worked out anew on every
 * upsert and listing.
 */
#include "triggers/store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/shell_hooks.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "core/workspace_path.hpp"
#include "triggers/cron.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace tq::triggers {

namespace fs = std::filesystem;
using json::Json;

// The pointer argument is never read; its type alone picks the overload. The table is built on the
// first call and lives until exit, so the returned reference stays valid.
const json::Record<TriggerRule>& json_record(const TriggerRule*) {
    using T = TriggerRule;
    static const json::Record<T> r("TriggerRule", {
        json::required("id", &T::id),
        json::required("name", &T::name),
        json::required("kind", &T::kind),
        json::defaulted("enabled", &T::enabled, true),
        json::defaulted("intervalMinutes", &T::interval_minutes, uint64_t{30}),
        json::defaulted("cronExpr", &T::cron_expr),
        json::defaulted("target", &T::target),
        json::defaulted("conditionExpr", &T::condition_expr),
        json::defaulted("botId", &T::bot_id),
        json::defaulted("notifyChannelId", &T::notify_channel_id),
        json::defaulted("prompt", &T::prompt),
        json::defaulted("lastHash", &T::last_hash),
        json::defaulted("lastSnapshot", &T::last_snapshot),
        json::defaulted("lastRunAt", &T::last_run_at),
        json::defaulted("lastStatus", &T::last_status),
        json::defaulted("lastOutput", &T::last_output),
        json::defaulted("runCount", &T::run_count),
        json::defaulted("nextRunPreview", &T::next_run_preview),
    });
    return r;
}

const json::Record<SaveTriggerInput>& json_record(const SaveTriggerInput*) {
    using T = SaveTriggerInput;
    // A new rule has no id yet, so id may be absent. The optional enabled and interval let
    // save_trigger tell an absent value from a given one and fill in true and 30.
    static const json::Record<T> r("SaveTriggerInput", {
        json::defaulted("id", &T::id),
        json::required("name", &T::name),
        json::required("kind", &T::kind),
        json::defaulted("enabled", &T::enabled),
        json::defaulted("intervalMinutes", &T::interval_minutes),
        json::defaulted("cronExpr", &T::cron_expr),
        json::defaulted("target", &T::target),
        json::defaulted("conditionExpr", &T::condition_expr),
        json::defaulted("botId", &T::bot_id),
        json::defaulted("notifyChannelId", &T::notify_channel_id),
        json::defaulted("prompt", &T::prompt),
    });
    return r;
}

namespace {

constexpr std::string_view kKinds[] = {"cron", "interval", "web_watch", "file_watch"};

// The match is exact: "Cron" is not "cron" and becomes "interval", a kind the scheduler judges by
// elapsed time.
std::string normalized_kind(const std::string& kind) {
    return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds) ? kind
                                                                                      : std::string("interval");
}

}  // namespace

TriggerRuleList read_trigger_rules(const fs::path& path) {
    core::StoreText file = core::read_store_text(path);
    if (file.state != core::StoreLoad::loaded) return {};
    auto list = json::read_text<TriggerRuleList>(file.text);
    if (!list) {
        // The text is set aside before the empty list goes out, since a later save of that list
        // would replace the damaged file and its rules.
        core::back_up_damaged_store(path, file.text);
        return {};
    }
    return std::move(*list);
}

// Unlike the file reader, this passes a parse failure to the caller instead of turning it into an
// empty list.
Result<TriggerRuleList> read_trigger_rules_value(const Json& value) {
    return json::read_value<TriggerRuleList>(value);
}

Status save_triggers(const fs::path& data_dir, const TriggerRuleList& rules) {
    return core::write_json_atomic(data_dir / kTriggersFile, json::write_value(rules));
}

std::string write_trigger_rules(const TriggerRule& rule) { return json::write_pretty(json::write_value(rule)); }

Json triggers_to_json(const TriggerRuleList& rules) { return json::write_value(rules); }

Json trigger_rule_to_value(const TriggerRule& rule) { return json::write_value(rule); }

void refresh_next_run_previews(TriggerRuleList& rules) {
    for (auto& r : rules) {
        // Clearing matters when a rule stops being a cron rule, as its old preview would otherwise
        // linger. A cron rule with a blank expression gets none either, because the scheduler
        // treats it as an interval rule.
        if (r.kind != "cron" || util::trim_view(r.cron_expr).empty()) {
            r.next_run_preview.clear();
            continue;
        }
        auto next = next_trigger_run(r.cron_expr);
        // A bad expression keeps its rule in the list and shows the reason here, while the
        // scheduler never finds it due.
        r.next_run_preview = next ? *next : fmt::format("表达式无效: {}", next.error());
    }
}

// The run count is left out because the callers differ: a finished run raises the stored count, an
// edit carries it over unchanged.
void copy_run_record(TriggerRule& to, const TriggerRule& from) {
    to.last_hash = from.last_hash;
    to.last_snapshot = from.last_snapshot;
    to.last_run_at = from.last_run_at;
    to.last_status = from.last_status;
    to.last_output = from.last_output;
}

// The rule is rebuilt from the input, not merged field by field, so whatever the input leaves at
// its default replaces the old value. Only the run record and count survive an edit.
void upsert_trigger_rule(TriggerRuleList& rules, const TriggerRuleInput& in) {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const TriggerRule& r) { return r.id == in.id; });
    // An interval of 0 is raised to 1, the same floor the scheduler applies.
    TriggerRule rule{
        .id = in.id,
        .name = in.name,
        .kind = normalized_kind(in.kind),
        .enabled = in.enabled,
        .interval_minutes = std::max<uint64_t>(in.interval_minutes, 1),
        .cron_expr = in.cron_expr,
        .target = in.target,
        .condition_expr = in.condition_expr,
        .bot_id = in.bot_id,
        .notify_channel_id = in.notify_channel_id,
        .prompt = in.prompt,
        .last_hash = {},
        .last_snapshot = {},
        .last_run_at = {},
        .last_status = {},
        .last_output = {},
        .run_count = 0,
        .next_run_preview = {},
    };
    if (it != rules.end()) {
        // These must be read before the assignment below overwrites them. Keeping the last run
        // time means an edited 30-minute rule that ran 10 minutes ago waits 20 more instead of
        // firing at once.
        copy_run_record(rule, *it);
        rule.run_count = it->run_count;
        *it = std::move(rule);
    } else {
        // New rules go to the front, and due rules run in list order, so the newest goes first.
        // The insertion invalidates `it`, which is not used again.
        rules.insert(rules.begin(), std::move(rule));
    }
    refresh_next_run_previews(rules);
}

std::string new_trigger_id() { return util::make_id("trg_", 8); }

namespace {

// A watched file outside the workspace could never be read: refused when
// saved, not at every run. A root that cannot be opened now is left to the
// run, which reports it; links are checked again there.
Status check_watch_target(core::AppState& state, std::string_view kind, std::string_view target) {
    if (kind != "file_watch") return ok();
    // The root is copied out so that the settings lock is not held while the folder is opened.
    const std::string root = state.settings.lock()->workspace_root;
    auto ws = core::WorkspaceRoot::open(root);
    if (!ws) return ok();
    // Only a failure counts here; the normalized path itself is dropped and not stored in the
    // rule.
    TRY(ws->normal(util::trim(target)));
    return ok();
}

}  // namespace

Result<TriggerRuleList> save_trigger(core::AppState& state, const SaveTriggerInput& in) {
    const std::string name = util::trim(in.name);
    if (name.empty()) return fail("触发器名称不能为空");
    if (in.kind == "cron") {
        // Asking for the next run checks more than the syntax: "0 0 30 2 *" parses, but 30
        // February never comes, so it is refused as well.
        auto next = TRY(next_trigger_run(in.cron_expr));
        core::write_log_line(state.data_dir, "INFO", fmt::format("Cron trigger validated (next: {})", next));
    }
    TRY_VOID(check_watch_target(state, in.kind, in.target));
    // A blank id counts as absent and gets a new one. An id no rule has yet creates a rule under
    // that id.
    TriggerRuleInput input{
        .id = in.id && !util::trim_view(*in.id).empty() ? *in.id : new_trigger_id(),
        .name = name,
        .kind = in.kind,
        .cron_expr = util::trim(in.cron_expr),
        .target = util::trim(in.target),
        .condition_expr = util::trim(in.condition_expr),
        .bot_id = util::trim(in.bot_id),
        .notify_channel_id = util::trim(in.notify_channel_id),
        .prompt = util::trim(in.prompt),
        .interval_minutes = in.interval_minutes.value_or(30),
        .enabled = in.enabled.value_or(true),
    };
    // The checks come before this lock, so refused input never touches the list.
    auto rules = state.triggers.lock();
    upsert_trigger_rule(*rules, input);
    TRY_VOID(save_triggers(state.data_dir, *rules));
    // The answer is copied while the lock is still held, so it is exactly the list just saved.
    return *rules;
}

Result<TriggerRuleList> delete_trigger(core::AppState& state, std::string_view id) {
    auto rules = state.triggers.lock();
    // An unknown id removes nothing and is no error: the list is saved and returned as it stands.
    std::erase_if(*rules, [&](const TriggerRule& r) { return r.id == id; });
    TRY_VOID(save_triggers(state.data_dir, *rules));
    return *rules;
}

TriggerRuleList list_triggers(core::AppState& state) {
    // Previews are refreshed on the copy after the lock is released, so listing changes neither
    // the shared list nor the file.
    TriggerRuleList copy = *state.triggers.lock();
    refresh_next_run_previews(copy);
    return copy;
}

Result<TriggerRule> create_trigger_from_bot(core::AppState& state, TriggerRuleInput input) {
    if (input.id.empty()) input.id = new_trigger_id();
    TRY_VOID(check_watch_target(state, input.kind, input.target));
    TriggerRuleList saved;
    {
        auto rules = state.triggers.lock();
        // The change is built on a copy that replaces the shared list only once the file is
        // written.
        TriggerRuleList changed = *rules;
        upsert_trigger_rule(changed, input);
        if (auto st = save_triggers(state.data_dir, changed); !st)
            return fail(fmt::format("保存触发器失败：{}", st.error()));
        *rules = changed;
        saved = std::move(changed);
    }
    // Sent after the lock's block has closed, so a listener that reads the rules does not wait on
    // this thread.
    core::emit_event("triggers:updated", triggers_to_json(saved));
    // Looked up in the saved list so the caller gets the rule as stored, with its kind normalized,
    // its interval floored and its preview filled in.
    for (const auto& r : saved)
        if (r.id == input.id) return r;
    return fail("保存触发器失败：规则丢失");
}

}  // namespace tq::triggers
