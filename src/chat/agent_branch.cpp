/*
 * Adapts one chat turn to the bot runner and maps the result back. The turn's input is split in
 * two: the run context (models, tools, callbacks, stop handle) and the run input (prompt, history,
 * images, session id). After the run, bots and triggers are saved whatever the outcome, which then
 * becomes a finished turn, a pause with an approval ticket, or a failure with its trace.
 */
#include "chat/agent_branch.hpp"

#include "approvals/decision.hpp"

#include "agents/agent_run.hpp"
#include "agents/bot_commands.hpp"
#include "core/app_state.hpp"

namespace tq::chat {

AgentBranchOutcome run_agent_branch(core::AppState& state, const AgentBranchInput& in) {
    agents::BotRunContext ctx = agents::bot_run_context(state);
    ctx.models = in.profiles;
    ctx.smart_routing = in.smart_routing;
    // Built from the profiles and the routing flag just set on ctx, so both assignments have to
    // stay above this call.
    ctx.gateway = agents::application_model_gateway(state, ctx.models, ctx.smart_routing);
    ctx.reasoning_effort = in.reasoning_effort;
    ctx.stop = in.cancel;
    ctx.on_step = in.on_step;
    ctx.on_delta = in.on_delta;
    ctx.mcp_servers = in.mcp_servers;
    ctx.http_tools = in.http_tools;
    ctx.outside_data = in.outside_text;
    const agents::BotProfile bot = in.bot ? *in.bot : agents::direct_tools_system_prompt();

    agents::BotRunInput run;
    run.user_text = in.prompt_text;
    run.history = in.history;
    run.images = in.image_urls;
    run.session_id = in.session_id;
    agents::BotRunOutcome outcome = agents::run_bot_agent(ctx, bot, run);
    // Bot tools may have changed bots.json and triggers.json behind the lists.
    agents::save_bots_and_triggers(state);

    if (auto* done = std::get_if<agents::RunDone>(&outcome)) {
        ChatTurn turn;
        turn.role = "assistant";
        turn.text = std::move(done->text);
        turn.thinking = std::move(done->thinking);
        turn.notices = std::move(done->notices);
        turn.tool_trace = std::move(done->tool_trace);
        turn.model = std::move(done->model);
        turn.usage = done->usage;
        turn.choice_cards = std::move(done->choice_cards);
        return AgentFinished{std::move(turn)};
    }
    if (auto* paused = std::get_if<agents::RunPendingApproval>(&outcome)) {
        // The stored ticket carries the keyed hash the desk checks.
        auto ticket = approvals::ticket_from_run(state, paused->ticket);
        // A pause whose ticket cannot be built is reported as a failure, and the steps that
        // already ran go along with it.
        if (!ticket) return AgentFailed{ticket.error(), std::move(paused->tool_trace)};
        return AgentPaused{std::move(*ticket), std::move(paused->tool_trace)};
    }
    auto& failed = std::get<agents::RunFailed>(outcome);
    return AgentFailed{std::move(failed.error), std::move(failed.tool_trace)};
}

}  // namespace tq::chat
