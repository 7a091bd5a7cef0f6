#pragma once
// What a server record's environment may carry. The user's own entries are
// saved as typed; each name that is not known to be inert is marked with
// what it can do, beside it in the editor. A record from outside (workspace
// discovery, a restore, the legacy import) loses the entries that load code
// or redirect traffic, and its other entries wait for the user to see them,
// marked, in the editor.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_server.hpp"
#include "util/json.hpp"

namespace tq::mcp {

// Removes the entries that load code or route traffic and marks the rest as
// waiting for review; answers the removed names in order.
std::vector<std::string> admit_outside_env(McpServerConfig& server);
// "MCP {name} 已移除可加载代码或改变网络去向的环境变量：A、B"
std::string dropped_env_note(std::string_view server_name, const std::vector<std::string>& names);

// The names that load code, in order: kept from the child of a record whose
// entries the user has not confirmed in the editor.
std::vector<std::string> code_loading_env_names(const std::map<std::string, std::string>& env);

// {name: what it can do} for every entry whose name is not known to be inert.
json::Json env_marks(const std::map<std::string, std::string>& env);

}  // namespace tq::mcp
