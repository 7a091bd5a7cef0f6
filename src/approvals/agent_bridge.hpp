#pragma once
// What the ticket decision needs from the agent run, the group tasks and the
// IM channels. Those subsystems install their entry points here at start-up;
// until one is installed, the part of a decision that needs it is skipped
// (or, for the tool run, the approval is refused before anything changes).
//
// Adapter: replace each hook with a direct call once execute_agent_tool,
// run_bot_agent, run_group_orchestration, save_bots_and_triggers and the IM
// send functions are in the library.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/bot_profile.hpp"
#include "agents/group_records.hpp"
#include "approvals/ticket.hpp"
#include "chat/records.hpp"
#include "gateway/model_profile.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/cancel.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::approvals {

// Snapshots taken for one tool run, one member lock at a time.
struct ToolRunContext {
    std::filesystem::path data_dir;
    std::string workspace_root;
    bool smart_routing_enabled = false;
    mcp::McpServerList mcp_servers;
    tools::HttpToolList http_tools;
    json::Json teach_tasks = json::Json::array();
};

// The settings, servers, tools and taught tasks a run reads, copied one member
// lock at a time.
ToolRunContext snapshot_context(core::AppState& state);

struct BotRunRequest {
    agents::BotProfile bot;
    // The paused run's session: a ticket the resumed run files carries it, and
    // its steps land in that session's journal.
    std::string session_id;
    std::string user_text;
    std::vector<json::Json> history;  // {role, content}
    std::vector<gateway::ModelProfile> models;
    ToolRunContext context;
    std::function<void(const chat::ToolTraceItem&)> on_step;  // may be empty
};

struct BotRunOutcome {
    enum class Kind { failed, paused, finished };
    Kind kind = Kind::failed;
    std::string error;                     // failed
    std::optional<ApprovalTicket> ticket;  // paused
    std::vector<chat::ToolTraceItem> trace;
    // finished
    std::string text, thinking, model;
    std::vector<chat::DiagnosticNotice> notices;
    std::vector<chat::ChoiceCardData> choice_cards;
    std::optional<chat::TokenUsage> usage;
    bool contaminated = false;  // the run read outside data
};

// One resumed group run: `group` is the task copy (edited in place), `queue`
// the assignments to run.
struct GroupRunRequest {
    agents::GroupConversation group;
    std::vector<agents::GroupAssignment> queue;
    std::string carry_context;
    std::vector<std::string> ancestor_chain;
    bool outside_data = false;  // the first run starts marked
    std::vector<agents::BotProfile> bots;
    std::vector<gateway::ModelProfile> models;
    ToolRunContext context;
    util::CancelHandle cancel;
    std::function<void(const json::Json& message)> on_message;
    std::function<void(const chat::ToolTraceItem&)> on_step;
};

struct AgentBridge {
    // Runs one tool for the bot that asked for it; a failing tool answers a
    // value with ok false.
    std::function<json::Json(core::AppState&, const std::string& tool, const json::Json& args,
                             const std::string& bot_id, const ToolRunContext&)>
        execute_tool;
    std::function<BotRunOutcome(core::AppState&, BotRunRequest)> run_bot;
    // A new ticket when the group paused again.
    std::function<std::optional<ApprovalTicket>(core::AppState&, GroupRunRequest&)> run_group;
    std::function<Status(const std::filesystem::path& data_dir, const agents::GroupList& groups)>
        save_groups;
    std::function<void(core::AppState&)> refresh_bots_and_triggers;
    std::function<agents::BotProfile()> direct_tools_bot;
    // IM channels: the channel record as stored.
    std::function<Status(core::AppState&, const json::Json& channel, const std::string& chat_id,
                         const std::string& text)>
        send_im_text;
    std::function<Status(core::AppState&, const json::Json& channel, const std::string& chat_id,
                         const chat::ChoiceCardData& card)>
        send_im_choice_card;
    std::function<std::vector<json::Json>(core::AppState&, const std::string& channel_id,
                                          const std::string& chat_id)>
        load_im_history;
    std::function<void(core::AppState&, const std::string& channel_id, const std::string& chat_id,
                       const std::string& user_text, const std::string& assistant_text)>
        append_im_session_turns;
    // The phone's event journal.
    std::function<void(core::AppState&, std::string_view name, const json::Json& payload)>
        append_companion_event;
};

void install_agent_bridge(AgentBridge bridge);
// Back to the hooks of the subsystems in the library.
void reset_agent_bridge();
// The tool runner, the bot run, the group run and its save, the direct-tools
// bot and the bot refresh of the agents subsystem; the IM sends, the IM
// conversation history and the phone journal.
AgentBridge default_agent_bridge();
AgentBridge agent_bridge();

}  // namespace tq::approvals
