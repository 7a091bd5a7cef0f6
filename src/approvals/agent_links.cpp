/*
 * Supplies the default functions through which approval decisions reach the agent, group, IM and
 * companion code, gathered in one AgentBridge by default_agent_bridge. Tool calls and resumed runs
 * take their folders, servers, HTTP tools and teach tasks from the ToolRunContext handed in with
 * the decision, while services such as memory and secrets come from the application state. Results
 * of a bot run are turned into the approvals' own outcome type, and a run that pauses again yields
 * a fingerprinted ticket that the caller still has to store.
 */
#include <variant>

#include "agents/agent_run.hpp"
#include "agents/bot_commands.hpp"
#include "agents/bot_profile.hpp"
#include "agents/group_run.hpp"
#include "agents/tool_dispatch.hpp"
#include "approvals/agent_bridge.hpp"
#include "approvals/decision.hpp"
#include "companion/journal.hpp"
#include "core/app_state.hpp"
#include "im/cards.hpp"
#include "im/channels.hpp"
#include "im/im_session.hpp"
#include "im/inbound.hpp"
#include "im/outbound.hpp"
#include "workspace/register.hpp"

namespace tq::approvals {

namespace {

// The tool context borrows rather than copies: servers, HTTP tools and teach tasks are pointers
// into ctx, secrets and state are pointers into the application. The caller has to keep its
// snapshot alive until the tool returns.
json::Json run_tool(core::AppState& state, const std::string& tool, const json::Json& args,
                    const std::string& bot_id, const ToolRunContext& ctx) {
    agents::ToolContext tc;
    tc.bot_id = bot_id;
    tc.data_dir = ctx.data_dir;
    tc.workspace_root = ctx.workspace_root;
    tc.memory = state.memory;
    tc.http = state.http;
    tc.secrets = &state.secrets;
    tc.mcp_servers = &ctx.mcp_servers;
    tc.state = &state;
    tc.http_tools = &ctx.http_tools;
    tc.teach_tasks = &ctx.teach_tasks;
    return agents::execute_agent_tool(tool, args, tc);
}

// The run context of a resumed run: the decision's snapshots over the
// application's services.
agents::BotRunContext resumed_context(core::AppState& state, std::vector<gateway::ModelProfile> models,
                                      ToolRunContext& context) {
    agents::BotRunContext ctx = agents::bot_run_context(state);
    ctx.models = std::move(models);
    ctx.smart_routing = context.smart_routing_enabled;
    // Made from the two fields set just above, so it has to come after them; built earlier it
    // would reflect what bot_run_context had put there.
    ctx.gateway = agents::application_model_gateway(state, ctx.models, ctx.smart_routing);
    ctx.data_dir = context.data_dir;
    ctx.workspace_root = context.workspace_root;
    // These three are moved out, so the caller's context is spent afterwards and cannot serve a
    // second run.
    ctx.mcp_servers = std::move(context.mcp_servers);
    ctx.http_tools = std::move(context.http_tools);
    ctx.teach_tasks = std::move(context.teach_tasks);
    return ctx;
}

// Works on the caller's request in place: models, queue, carry context and ancestor chain are
// moved out, while bots and group stay in it. The caller stores req.group after the return, so the
// group must not be moved away here. A returned ticket means the run paused again.
std::optional<ApprovalTicket> run_group(core::AppState& state, GroupRunRequest& req) {
    agents::BotRunContext ctx = resumed_context(state, std::move(req.models), req.context);
    ctx.stop = req.cancel;
    ctx.on_step = req.on_step;
    ctx.on_group_message = req.on_message;
    ctx.outside_data = req.outside_data;
    agents::GroupRunStart start{std::move(req.queue), std::move(req.carry_context),
                                std::move(req.ancestor_chain), false};
    return agents::run_group_orchestration(std::move(start), ctx, req.bots, req.group);
}

// Takes the request by value because it empties it. Exactly one of three kinds comes back, and the
// fields that belong to the other kinds keep their defaults.
BotRunOutcome run_bot(core::AppState& state, BotRunRequest req) {
    agents::BotRunContext ctx = resumed_context(state, std::move(req.models), req.context);
    ctx.on_step = std::move(req.on_step);
    agents::BotRunInput in;
    in.user_text = std::move(req.user_text);
    in.history = std::move(req.history);
    in.session_id = std::move(req.session_id);
    agents::BotRunOutcome outcome = agents::run_bot_agent(ctx, req.bot, in);

    BotRunOutcome out;
    if (auto* done = std::get_if<agents::RunDone>(&outcome)) {
        out.kind = BotRunOutcome::Kind::finished;
        out.text = std::move(done->text);
        out.thinking = std::move(done->thinking);
        out.model = std::move(done->model);
        out.notices = std::move(done->notices);
        out.trace = std::move(done->tool_trace);
        out.choice_cards = std::move(done->choice_cards);
        out.usage = done->usage;
        out.contaminated = done->contaminated;
    } else if (auto* paused = std::get_if<agents::RunPendingApproval>(&outcome)) {
        // The ticket is built and fingerprinted here but not stored: the caller inserts it, after
        // adding the channel and chat where there are any. If it cannot be built there is nothing
        // to approve, so the pause is reported as a failure.
        auto ticket = ticket_from_run(state, paused->ticket);
        if (!ticket) {
            out.kind = BotRunOutcome::Kind::failed;
            out.error = ticket.error();
            return out;
        }
        out.kind = BotRunOutcome::Kind::paused;
        out.ticket = std::move(*ticket);
        out.trace = std::move(paused->tool_trace);
        out.contaminated = paused->contaminated;
    } else {
        out.kind = BotRunOutcome::Kind::failed;
        out.error = std::get<agents::RunFailed>(outcome).error;
    }
    return out;
}

}  // namespace

AgentBridge default_agent_bridge() {
    AgentBridge b;
    b.execute_tool = run_tool;
    b.run_bot = run_bot;
    b.run_group = run_group;
    b.save_groups = [](const std::filesystem::path& data_dir, const agents::GroupList& groups) {
        return agents::save_groups(data_dir, groups);
    };
    b.refresh_bots_and_triggers = [](core::AppState& state) { agents::save_bots_and_triggers(state); };
    b.direct_tools_bot = [] { return agents::direct_tools_system_prompt(); };
    b.append_companion_event = [](core::AppState& state, std::string_view name, const json::Json& payload) {
        if (state.companion) companion::append_companion_event(*state.companion, name, payload);
    };
    b.send_im_text = [](core::AppState& state, const json::Json& channel, const std::string&,
                        const std::string& text) -> Status {
        // A channel entry that does not read as an ImChannelConfig ends here with its error and
        // nothing is sent; callers handle that like a refusal by the sender.
        auto record = TRY(json::read_value<im::ImChannelConfig>(channel));
        TRY_VOID(im::send_im_text(state, record, text));
        return ok();
    };
    b.send_im_choice_card = [](core::AppState& state, const json::Json& channel, const std::string&,
                               const chat::ChoiceCardData& card) -> Status {
        auto record = TRY(json::read_value<im::ImChannelConfig>(channel));
        TRY_VOID(im::send_im_choice_card(state, record, card));
        return ok();
    };
    b.load_im_history = [](core::AppState& state, const std::string& channel_id, const std::string& chat_id) {
        // Uses the same key as append_im_session_turns below, so a resumed run reads back the
        // turns recorded for that channel and chat.
        return im::load_im_session_turns(state.data_dir, im::im_session_key(channel_id, chat_id));
    };
    b.append_im_session_turns = [](core::AppState& state, const std::string& channel_id,
                                   const std::string& chat_id, const std::string& user_text,
                                   const std::string& assistant_text) {
        im::append_im_session_turns(state.data_dir, im::im_session_key(channel_id, chat_id), user_text,
                                    assistant_text);
    };
    return b;
}

}  // namespace tq::approvals
