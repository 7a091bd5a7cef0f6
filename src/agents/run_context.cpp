// Binds an agent run to the application state: copies of the lists a run
// reads, the two model calls of the gateway, and the hooks through which the
// approval desk runs tools and resumes bots.
#include "agents/agent_run.hpp"
#include "agents/bot_commands.hpp"
#include "agents/tool_dispatch.hpp"
#include "approvals/agent_bridge.hpp"
#include "core/app_state.hpp"
#include "workspace/register.hpp"

namespace tq::agents {

namespace {

// The gateway's tool-calling and streamed bot calls are bound here once the
// gateway offers them; until then a run reports the model as unavailable.
ModelGateway application_gateway(core::AppState&) {
    ModelGateway g;
    g.complete = [](const ModelCallInput&) -> Result<ModelReply> {
        return fail(std::string("当前网关尚不支持工具调用"));
    };
    g.stream = g.complete;
    return g;
}

approvals::BotRunOutcome to_bridge_outcome(BotRunOutcome out) {
    approvals::BotRunOutcome r;
    if (auto* done = std::get_if<RunDone>(&out)) {
        r.kind = approvals::BotRunOutcome::Kind::finished;
        r.trace = std::move(done->tool_trace);
        r.text = std::move(done->text);
        r.thinking = std::move(done->thinking);
        r.model = std::move(done->model);
        r.notices = std::move(done->notices);
        r.choice_cards = std::move(done->choice_cards);
        r.usage = done->usage;
    } else if (auto* paused = std::get_if<RunPendingApproval>(&out)) {
        r.trace = std::move(paused->tool_trace);
        auto ticket = json::read_value<approvals::ApprovalTicket>(paused->ticket);
        if (ticket) {
            r.kind = approvals::BotRunOutcome::Kind::paused;
            r.ticket = std::move(*ticket);
        } else {
            r.error = ticket.error();
        }
    } else {
        r.error = std::get<RunFailed>(out).error;
    }
    return r;
}

}  // namespace

BotRunContext bot_run_context(core::AppState& state) {
    BotRunContext ctx;
    ctx.gateway = application_gateway(state);
    ctx.models = *state.models.lock();
    ctx.secrets = &state.secrets;
    ctx.memory = state.memory;
    ctx.data_dir = state.data_dir;
    ctx.workspace_root = workspace::workspace_root(state);
    ctx.smart_routing = state.settings.lock()->smart_routing_enabled;
    // MCP servers, HTTP tools and taught tasks join once their owners can run them.
    return ctx;
}

void install_agent_hooks() {
    auto bridge = approvals::agent_bridge();
    bridge.execute_tool = [](core::AppState& state, const std::string& tool, const json::Json& args,
                             const approvals::ToolRunContext& c) {
        return execute_agent_tool(tool, args,
                                  ToolContext{"", c.data_dir, c.workspace_root, state.memory});
    };
    bridge.run_bot = [](core::AppState& state, approvals::BotRunRequest req) {
        BotRunContext ctx = bot_run_context(state);
        ctx.models = std::move(req.models);
        ctx.data_dir = req.context.data_dir;
        ctx.workspace_root = req.context.workspace_root;
        ctx.smart_routing = req.context.smart_routing_enabled;
        ctx.on_step = std::move(req.on_step);
        BotRunInput in;
        in.user_text = std::move(req.user_text);
        in.history = std::move(req.history);
        return to_bridge_outcome(run_bot_agent(ctx, req.bot, in));
    };
    bridge.refresh_bots_and_triggers = [](core::AppState& state) { save_bots_and_triggers(state); };
    bridge.direct_tools_bot = [] { return direct_tools_system_prompt(); };
    approvals::install_agent_bridge(std::move(bridge));
}

}  // namespace tq::agents
