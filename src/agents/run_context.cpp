// Binds an agent run to the application state: copies of the lists a run
// reads, the two model calls of the gateway, and the hooks through which the
// approval desk runs tools and resumes bots.
#include "agents/agent_run.hpp"
#include "agents/bot_commands.hpp"
#include "agents/tool_dispatch.hpp"
#include "approvals/agent_bridge.hpp"
#include "core/app_state.hpp"
#include "gateway/bot_stream.hpp"
#include "gateway/tool_call.hpp"
#include "workspace/register.hpp"

namespace tq::agents {

ModelGateway application_model_gateway(core::AppState& state,
                                       const std::vector<gateway::ModelProfile>& models,
                                       bool smart_routing) {
    auto setup = [&state, models, smart_routing](const ModelCallInput& in) {
        gateway::ModelCall call;
        call.profiles = models;
        call.messages = *in.messages;
        if (in.tools) call.tools = Json(*in.tools);
        call.preferred_id = in.preferred_model;
        call.reasoning_effort = in.reasoning_effort;
        call.cancel = in.stop;
        call.ledger = &state.router;
        call.smart_routing = smart_routing;
        return call;
    };
    ModelGateway g;
    g.complete = [&state, setup](const ModelCallInput& in) -> Result<ModelReply> {
        return gateway::chat_completion_with_tools(*state.http, state.secrets, setup(in));
    };
    g.stream = [&state, setup](const ModelCallInput& in) -> Result<ModelReply> {
        gateway::StreamDeltaCallback sink = [&in](std::string_view a, std::string_view r) {
            if (in.on_delta && *in.on_delta) (*in.on_delta)(a, r);
        };
        return gateway::stream_bot_completion(*state.http, state.secrets, setup(in), sink);
    };
    return g;
}

namespace {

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
    ctx.models = *state.models.lock();
    ctx.smart_routing = state.settings.lock()->smart_routing_enabled;
    ctx.gateway = application_model_gateway(state, ctx.models, ctx.smart_routing);
    ctx.secrets = &state.secrets;
    ctx.http = state.http;
    ctx.memory = state.memory;
    ctx.data_dir = state.data_dir;
    ctx.workspace_root = workspace::workspace_root(state);
    ctx.mcp_servers = *state.mcp_servers.lock();
    // HTTP tools and taught tasks join once their owners can run them.
    return ctx;
}

void install_agent_hooks() {
    auto bridge = approvals::agent_bridge();
    bridge.execute_tool = [](core::AppState& state, const std::string& tool, const json::Json& args,
                             const approvals::ToolRunContext& c) {
        return execute_agent_tool(tool, args,
                                  ToolContext{"", c.data_dir, c.workspace_root, state.memory,
                                              state.http, &state.secrets, &c.mcp_servers});
    };
    bridge.run_bot = [](core::AppState& state, approvals::BotRunRequest req) {
        BotRunContext ctx = bot_run_context(state);
        ctx.models = std::move(req.models);
        ctx.smart_routing = req.context.smart_routing_enabled;
        ctx.gateway = application_model_gateway(state, ctx.models, ctx.smart_routing);
        ctx.data_dir = req.context.data_dir;
        ctx.workspace_root = req.context.workspace_root;
        ctx.mcp_servers = std::move(req.context.mcp_servers);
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
