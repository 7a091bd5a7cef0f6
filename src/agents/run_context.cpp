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

// The returned closures keep a reference to state, so it must outlive the gateway. The model list
// and the routing flag are copied in, so later settings changes do not reach a gateway already
// built.
ModelGateway application_model_gateway(core::AppState& state,
                                       const std::vector<gateway::ModelProfile>& models,
                                       bool smart_routing) {
    auto setup = [&state, models, smart_routing](const ModelCallInput& in) {
        gateway::ModelCall call;
        call.profiles = models;
        // messages is dereferenced unchecked and must be set; tools may be null, which leaves
        // call.tools at its default.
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
        // The sink refers to the caller's input, so it is valid only while this call runs. It
        // drops deltas when no callback is set.
        gateway::StreamDeltaCallback sink = [&in](std::string_view a, std::string_view r) {
            if (in.on_delta && *in.on_delta) (*in.on_delta)(a, r);
        };
        return gateway::stream_bot_completion(*state.http, state.secrets, setup(in), sink);
    };
    return g;
}

// Each lock() result is a temporary that ends with its statement, so the lists are copied one
// after another rather than as one joint snapshot. secrets and state are pointers into the
// application state and must not outlive it.
BotRunContext bot_run_context(core::AppState& state) {
    BotRunContext ctx;
    ctx.models = *state.models.lock();
    ctx.smart_routing = state.settings.lock()->smart_routing_enabled;
    // Needs ctx.models and ctx.smart_routing filled in first, since it copies both.
    ctx.gateway = application_model_gateway(state, ctx.models, ctx.smart_routing);
    ctx.secrets = &state.secrets;
    ctx.http = state.http;
    ctx.memory = state.memory;
    ctx.data_dir = state.data_dir;
    ctx.workspace_root = workspace::workspace_root(state);
    ctx.mcp_servers = *state.mcp_servers.lock();
    ctx.state = &state;
    ctx.http_tools = tools::clone_http_tools(*state.http_tools.lock());
    ctx.teach_tasks = *state.teach_tasks.lock();
    return ctx;
}

// The bridge is read, changed and put back whole, so call this when no other installer is running:
// an entry installed in between would be overwritten.
void install_agent_hooks() {
    // Keeps whatever other subsystems installed; the agent entries are the
    // library's own.
    auto bridge = approvals::agent_bridge();
    const auto own = approvals::default_agent_bridge();
    bridge.execute_tool = own.execute_tool;
    bridge.run_bot = own.run_bot;
    bridge.run_group = own.run_group;
    bridge.save_groups = own.save_groups;
    bridge.refresh_bots_and_triggers = own.refresh_bots_and_triggers;
    bridge.direct_tools_bot = own.direct_tools_bot;
    approvals::install_agent_bridge(std::move(bridge));
}

}  // namespace tq::agents
