/*
 * Exposes the approval desk, the single decision and the capability catalogue as named commands.
 * Each handler reads its arguments in turn and ends with the error of the first that is missing or
 * of the wrong type, before any ticket or bot is touched.
 */
#include "approvals/commands.hpp"

#include "approvals/approval_desk.hpp"
#include "approvals/capabilities.hpp"
#include "approvals/decision.hpp"
#include "core/app_state.hpp"

namespace tq::approvals {

namespace {

using core::Args;
using core::AppState;
using json::Json;

// An absent note becomes an empty string, which decide_tickets takes as no note to push.
Result<std::string> note_arg(const Args& args) {
    auto note = TRY(args.opt_text("note"));
    return note.value_or(std::string());
}

// Decides one ticket, without note or mark. A refusal comes back as the command's own error,
// unlike decide_cmd, whose reply succeeds and lists refused tickets under failed.
Result<Json> resolve_ticket_cmd(AppState& state, const Args& args) {
    auto id = TRY(args.text("ticketId"));
    auto approve = TRY(args.boolean("approve"));
    return apply_approval_decision(state, id, approve);
}

Result<Json> decide_cmd(AppState& state, const Args& args) {
    auto ids = TRY(args.text_list("ticketIds"));
    auto approve = TRY(args.boolean("approve"));
    auto note = TRY(note_arg(args));
    // The mark is optional; left out, the approval covers this one call and the bot's policy stays
    // as it is.
    auto mark = TRY(args.opt_bool("markEntry"));
    return decide_tickets(state, ids, approve, note, mark.value_or(false));
}

Result<Json> decide_bot_cmd(AppState& state, const Args& args) {
    auto bot_id = TRY(args.text("botId"));
    auto approve = TRY(args.boolean("approve"));
    auto note = TRY(note_arg(args));
    return approval_desk_decide_bot(state, bot_id, approve, note);
}

Result<Json> expired_notice_cmd(AppState& state, const Args& args) {
    auto id = TRY(args.text("ticketId"));
    return approval_desk_expired_notice(state, id);
}

Result<Json> policy_cmd(AppState& state, const Args& args) {
    auto bot_id = TRY(args.text("botId"));
    auto preset = TRY(args.text("preset"));
    return approval_desk_policy(state, bot_id, preset);
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("approval_desk_snapshot",
              [](AppState& state, const Args&) -> Result<Json> { return approval_desk_snapshot(state); });
    table.add("approval_desk_sweep",
              [](AppState& state, const Args&) -> Result<Json> { return approval_desk_sweep(state); });
    table.add("approval_desk_policy", policy_cmd);
    table.add("capability_catalog",
              [](AppState&, const Args&) -> Result<Json> { return capability_catalog_json(); });
    table.add("resolve_approval_ticket", resolve_ticket_cmd);
    table.add("approval_desk_decide", decide_cmd);
    table.add("approval_desk_decide_bot", decide_bot_cmd);
    table.add("approval_desk_expired_notice", expired_notice_cmd);
}

}  // namespace tq::approvals
