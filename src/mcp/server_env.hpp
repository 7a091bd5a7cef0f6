#pragma once
// What a server record's environment may carry. A record from outside
// (workspace discovery, a restore, the legacy import) loses the entries that
// load code or redirect traffic, and its other entries wait for the user to
// see them in the editor; the user may not type entries that load code.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_server.hpp"

namespace tq::mcp {

// Removes the entries that load code or route traffic and marks the rest as
// waiting for review; answers the removed names in order.
std::vector<std::string> admit_outside_env(McpServerConfig& server);
// "MCP {name} 已移除可加载代码或改变网络去向的环境变量：A、B"
std::string dropped_env_note(std::string_view server_name, const std::vector<std::string>& names);

// The names among typed entries that load code, in order.
std::vector<std::string> refused_env_names(const std::map<std::string, std::string>& env);
// "环境变量 A、B 会让子进程加载代码或改变下载来源，不能设置"
std::string refused_env_text(const std::vector<std::string>& names);

}  // namespace tq::mcp
