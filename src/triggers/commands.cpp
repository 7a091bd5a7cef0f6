/*
 * Connects the trigger functions to the command dispatcher. Each handler reads its arguments,
 * calls the store or runner and converts the result to JSON; TRY hands a bad argument back as the
 * command's error before anything is changed. Saving and deleting both go through list_reply, so
 * the caller gets the rule list back rather than a bare acknowledgement.
 */
#include "triggers/commands.hpp"

#include "backup/held_records.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "triggers/run.hpp"
#include "triggers/store.hpp"

namespace tq::triggers {

namespace {

using core::AppState;
using core::Args;
using json::Json;

Result<Json> list_reply(Result<TriggerRuleList> list) {
    if (!list) return fail(std::move(list).error());
    return triggers_to_json(*list);
}

Result<Json> save_cmd(AppState& state, const Args& args) {
    auto input = TRY(args.record<SaveTriggerInput>("input"));
    // A held rule runs the snapshot's instruction: it is switched on by
    // taking it, where the user sees that instruction and its target.
    if (input.id && input.enabled.value_or(true))
        if (auto held = backup::held_refusal(state.data_dir, "trigger", *input.id)) return fail(*held);
    return list_reply(save_trigger(state, input));
}

Result<Json> delete_cmd(AppState& state, const Args& args) {
    auto id = TRY(args.text("id"));
    return list_reply(delete_trigger(state, id));
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("triggers_list",
              [](AppState& state, const Args&) -> Result<Json> { return triggers_to_json(list_triggers(state)); });
    table.add("trigger_save", save_cmd);
    table.add("trigger_delete", delete_cmd);
    table.add("trigger_run_now", [](AppState& state, const Args& args) -> Result<Json> {
        auto id = TRY(args.text("id"));
        return run_result_to_json(TRY(trigger_run_now(state, id)));
    });
}

}  // namespace tq::triggers
