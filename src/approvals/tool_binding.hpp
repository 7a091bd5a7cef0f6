#pragma once
// Decisions bound to what they decide about. An approval ticket, and an
// allowAuto or autoReview entry naming one HTTP or MCP tool, keep a keyed
// mark of where that tool's calls went when the user decided: its method and
// address, or its MCP server's launch or address. A tool changed since no
// longer matches, so the call is asked again.
#include <optional>
#include <string>
#include <string_view>

#include "agents/bot_profile.hpp"
#include "agents/policy_gate.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"

namespace tq::core {
class SecretStore;
}

namespace tq::approvals {

// Where a call of a connector tool goes.
struct ToolTarget {
    std::string address;   // as the approval desk shows it
    std::string identity;  // every part that decides where the call goes
};

// "mcp__..." or "http_..." without a wildcard: one HTTP or MCP tool.
bool names_one_connector(std::string_view entry);

// The enabled tool a call of `name` reaches; none for every other name.
std::optional<ToolTarget> connector_target(std::string_view name, const mcp::McpServerList& servers,
                                           const tools::HttpToolList& http_tools);

// The mark of `name` at `target`, under this machine's approval key: a mark
// made on another machine never matches. None when the key cannot be read.
std::optional<std::string> tool_binding(core::SecretStore& secrets, std::string_view name,
                                        const ToolTarget& target);

// What the gate holds a bound decision against for a call of `name`.
agents::ToolNow tool_now(core::SecretStore* secrets, std::string_view name,
                         const mcp::McpServerList& servers, const tools::HttpToolList& http_tools);

// Marks each allowAuto or autoReview entry naming one connector tool that
// `before` did not name, with the tool as it is now; entries `before` named
// keep the mark they had (or stay without one). Marks given with `policy`
// are never taken.
void bind_policy_entries(core::SecretStore& secrets, const agents::BotPolicy* before,
                         agents::BotPolicy& policy, const mcp::McpServerList& servers,
                         const tools::HttpToolList& http_tools);

}  // namespace tq::approvals
