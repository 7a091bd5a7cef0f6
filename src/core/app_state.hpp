#pragma once
// The one state object of the running program. Members stand in declaration
// order; those that say "own lock" sit behind their own Guarded<T>. The data
// folder and the HTTP client never change after start-up; the secret store,
// the restore gate, the memory service and the two hubs synchronise
// themselves.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/bot_profile.hpp"
#include "agents/group_records.hpp"
#include "approvals/ticket.hpp"
#include "chat/records.hpp"
#include "core/restore_gate.hpp"
#include "core/secret_store.hpp"
#include "core/settings.hpp"
#include "gateway/model_profile.hpp"
#include "gateway/usage.hpp"
#include "mcp/mcp_server.hpp"
#include "skills/installed_skills.hpp"
#include "tools/http_tool_spec.hpp"
#include "triggers/rule.hpp"
#include "util/cancel.hpp"
#include "util/guarded.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::memory {
class MemoryStore;
}
namespace tq::companion {
struct CompanionHub;
}

namespace tq::core {

// The phone-companion gateway hub (src/companion/hub.hpp).
using companion::CompanionHub;

// A token that lives exactly as long as its state: the IM webhook listener
// keys its hub on it, so a state's listener goes when the state goes.
struct ImInboundHub {};

// A chat turn or group run in progress; stopping cancels its handle.
struct ActiveRun {
    std::string run_id;
    util::CancelHandle cancel;
};
using RunRegistry = std::map<std::string, ActiveRun>;  // by run key

struct UndoReceipt {
    static constexpr size_t kKept = 24;
    std::string id, kind, label, created_at;
    json::Json payload;
};

struct AppState {
    explicit AppState(std::filesystem::path dir);

    const std::filesystem::path data_dir;
    std::shared_ptr<const util::HttpClient> http;
    SecretStore secrets;
    RestoreGate restore_gate;  // writers beside a restore
    std::shared_ptr<memory::MemoryStore> memory;  // opened on the data folder
    std::shared_ptr<CompanionHub> companion;
    std::shared_ptr<ImInboundHub> im_inbound;
    Guarded<gateway::RouterLedger> router;
    Guarded<AppSettings> settings;
    Guarded<std::vector<gateway::ModelProfile>> models;
    Guarded<std::vector<chat::ChatSession>> sessions;
    Guarded<std::vector<agents::BotProfile>> bots;
    Guarded<agents::GroupList> groups;  // newest first
    Guarded<approvals::TicketList> tickets;  // newest first
    Guarded<mcp::McpServerList> mcp_servers;
    Guarded<tools::HttpToolList> http_tools;
    Guarded<json::Json> im_channels{json::Json::array()};
    Guarded<triggers::TriggerRuleList> triggers;
    Guarded<json::Json> teach_tasks{json::Json::array()};
    Guarded<std::vector<skills::InstalledSkill>> skills;
    Guarded<RunRegistry> active_runs;
    Guarded<std::deque<UndoReceipt>> undo;
};


}  // namespace tq::core
