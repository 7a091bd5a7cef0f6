#pragma once
// The agent-loop side of a chat turn: what the turn hands to a bot's run and
// the three ways it can end. Until the agent loop is part of the program the
// body answers on the plain path.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/bot_profile.hpp"
#include "approvals/ticket.hpp"
#include "chat/records.hpp"
#include "gateway/model_profile.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/cancel.hpp"
#include "util/json.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::chat {

inline constexpr std::string_view kDirectToolsBotId = "__direct_tools__";

struct AgentBranchInput {
    // The session's bot; none for the built-in direct-tools bot.
    std::optional<agents::BotProfile> bot;
    std::string session_id;
    std::string run_id;
    util::CancelHandle cancel;
    std::string message_text;
    std::string prompt_text;
    std::vector<std::string> image_urls;
    std::vector<json::Json> history;  // earlier user/assistant turns as {role, content}
    std::optional<std::string> reasoning_effort;
    std::vector<gateway::ModelProfile> profiles;
    mcp::McpServerList mcp_servers;
    tools::HttpToolList http_tools;
    json::Json teach_tasks = json::Json::array();
    std::string workspace_root;
    std::string ollama_url;
    bool smart_routing = false;
    // The prompt text carries an attachment's text.
    bool outside_text = false;
    // Pushes bot:step (with the session's bot id) and chat:delta without seq.
    std::function<void(const ToolTraceItem&)> on_step;
    std::function<void(std::string_view delta, std::string_view thinking)> on_delta;
};

struct AgentFinished {
    ChatTurn turn;  // text, thinking, notices, toolTrace, model, usage, choiceCards
};
struct AgentPaused {
    approvals::ApprovalTicket ticket;  // of the paused tool call
    std::vector<ToolTraceItem> tool_trace;
};
struct AgentFailed {
    std::string error;
    std::vector<ToolTraceItem> tool_trace;  // the steps that ran before the failure
};
using AgentBranchOutcome = std::variant<AgentFinished, AgentPaused, AgentFailed>;

AgentBranchOutcome run_agent_branch(core::AppState& state, const AgentBranchInput& in);

}  // namespace tq::chat
