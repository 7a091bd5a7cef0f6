#pragma once
// One tool-using turn of one bot: up to ten rounds of model calls with tools,
// every call through the policy gate, allowed calls carried out, results fed
// back; then an answer, a pause on an approval ticket, or a failure.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/bot_profile.hpp"
#include "agents/tool_catalog.hpp"
#include "chat/records.hpp"
#include "gateway/model_profile.hpp"
#include "gateway/model_reply.hpp"
#include "util/cancel.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
class SecretStore;
}
namespace tq::util {
class HttpClient;
}
namespace tq::memory {
class MemoryStore;
}

namespace tq::agents {

using Json = json::Json;

// The gateway's reply record is the one the run reads.
using gateway::AgentToolCall;
using gateway::ModelReply;

using DeltaSink = std::function<void(std::string_view answer, std::string_view reasoning)>;

struct ModelCallInput {
    const std::vector<Json>* messages = nullptr;
    const std::vector<Json>* tools = nullptr;  // null: no tools
    std::optional<std::string> preferred_model;
    std::optional<std::string> reasoning_effort;
    util::CancelHandle stop;
    const DeltaSink* on_delta = nullptr;  // streamed call only
};

// The two model calls a run makes; bound to the gateway by default.
struct ModelGateway {
    std::function<Result<ModelReply>(const ModelCallInput&)> complete;  // with tools
    std::function<Result<ModelReply>(const ModelCallInput&)> stream;    // final, streamed
};

struct BotRunContext {
    ModelGateway gateway;
    std::vector<gateway::ModelProfile> models;
    core::SecretStore* secrets = nullptr;  // keys the tickets' content hash; read by tools
    std::shared_ptr<const util::HttpClient> http;  // built-in tools and connector calls
    std::shared_ptr<memory::MemoryStore> memory;
    std::filesystem::path data_dir;
    std::filesystem::path workspace_root;
    std::vector<McpServerConfig> mcp_servers;
    std::vector<HttpToolSpec> http_tools;
    Json teach_tasks = Json::array();
    std::optional<std::string> reasoning_effort;
    std::optional<util::CancelHandle> stop;
    std::function<void(const chat::ToolTraceItem&)> on_step;
    DeltaSink on_delta;
    std::function<void(const Json&)> on_group_message;
    bool smart_routing = false;
    // The bots' own tools work on the application's lists; none in bare runs.
    core::AppState* state = nullptr;
    // The run starts as if it had already read outside data.
    bool outside_data = false;
};

struct RunDone {
    std::optional<chat::TokenUsage> usage;
    std::string text;
    std::string thinking;
    std::vector<chat::DiagnosticNotice> notices;
    std::vector<chat::ToolTraceItem> tool_trace;
    std::string model;
    std::vector<chat::ChoiceCardData> choice_cards;
    bool contaminated = false;  // the run read outside data
};
struct RunPendingApproval {
    std::vector<chat::ToolTraceItem> tool_trace;
    Json ticket;  // an approval ticket record, status "pending"
    bool contaminated = false;
};
struct RunFailed {
    std::string error;
    std::vector<chat::ToolTraceItem> tool_trace;  // the steps that ran before the failure
};
using BotRunOutcome = std::variant<RunDone, RunPendingApproval, RunFailed>;

struct BotRunInput {
    std::string user_text;
    std::vector<Json> history;
    std::vector<std::string> images;
    std::string group_id;
    std::string session_id;
};

inline constexpr int kMaxToolRounds = 10;

// Never fails as a call: every failure is inside the outcome.
BotRunOutcome run_bot_agent(const BotRunContext& ctx, const BotProfile& bot, const BotRunInput& in);

// The context of a run from the application state, each list copied under its
// own lock; the gateway bound to the application's client, secrets and router.
BotRunContext bot_run_context(core::AppState& state);
// The gateway calls over the application's client, key store and routing ledger.
ModelGateway application_model_gateway(core::AppState& state,
                                       const std::vector<gateway::ModelProfile>& models,
                                       bool smart_routing);

// Called with each ticket a run produces before the run returns it; the
// approvals side stores it (and may fill what only it knows).
using ApprovalPauseHandler = std::function<void(Json& ticket)>;
void set_approval_pause_handler(ApprovalPauseHandler handler);

// "tkt_" ticket of a paused call (status "pending", expiring in 30 minutes).
// With no secret store (tests) the content hash is left empty.
Json make_approval_ticket(core::SecretStore* secrets, const BotProfile& bot, const BotRunInput& in,
                          std::string_view tool, const Json& args, std::string_view reason);

// Connects the approval desk to the agent run: tool runs of approved tickets,
// resumed bot runs, the reload after them and the direct-tools bot.
void install_agent_hooks();

}  // namespace tq::agents
