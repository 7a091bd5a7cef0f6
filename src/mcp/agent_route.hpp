#pragma once
// The agent run's road to MCP tools: an offered function name
// "mcp__{server}__{tool}" back to its server and tool, the call, and the
// wrapped answer the model reads.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/mcp_server.hpp"

namespace tq::core {
class SecretStore;
}
namespace tq::memory {
class MemoryStore;
}
namespace tq::util {
class HttpClient;
}

namespace tq::mcp {

// What the route needs from the run; the server list is the run's own copy.
struct McpAgentRoute {
    const util::HttpClient* http = nullptr;
    core::SecretStore* secrets = nullptr;
    const McpServerList* servers = nullptr;
    std::filesystem::path data_dir;
    std::shared_ptr<memory::MemoryStore> memory;  // the connector ledger's notes; may be null
};

// (server part, tool part) of "mcp__{server}__{tool}", split at the first "__".
std::optional<std::pair<std::string, std::string>> parse_mcp_tool_name(std::string_view name);
const McpServerConfig* find_enabled_mcp_server(const McpServerList& servers, std::string_view server_part);
std::string resolve_mcp_tool_name(const McpServerConfig& server, std::string_view tool_part);

// Offered function name -> (server index, tool name) over the enabled servers'
// synced tools; the first server in list order keeps a name two would share.
std::map<std::string, std::pair<size_t, std::string>, std::less<>> mcp_offered_names(const McpServerList& servers);

// The enabled server and tool an MCP function name calls: none when the name
// is no MCP name, a null server when no enabled server answers to it.
struct McpCall {
    const McpServerConfig* server = nullptr;
    std::string server_part, tool, tool_part;
};
std::optional<McpCall> resolve_mcp_call(const McpServerList& servers, std::string_view name);

// nullopt when `name` is not an MCP tool; otherwise {"ok": true, "mcpServer",
// "tool", "result"} or {"ok": false, "error"}, the outcome recorded for the server.
std::optional<Json> run_mcp_agent_tool(std::string_view name, const Json& args, const McpAgentRoute& route);

}  // namespace tq::mcp
