// Binds an agent run to the application state: copies of the lists a run
// reads, and the two model calls of the gateway.
#include "agents/agent_run.hpp"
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

}  // namespace

BotRunContext bot_run_context(core::AppState& state) {
    BotRunContext ctx;
    ctx.gateway = application_gateway(state);
    ctx.models = *state.models.lock();
    ctx.memory = state.memory;
    ctx.data_dir = state.data_dir;
    ctx.workspace_root = workspace::workspace_root(state);
    ctx.smart_routing = state.settings.lock()->smart_routing_enabled;
    // MCP servers, HTTP tools and taught tasks join once their owners can run them.
    return ctx;
}

}  // namespace tq::agents
