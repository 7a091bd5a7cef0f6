#pragma once
// The environment entries of a server record that could load code into the
// server or its interpreter: dropped wherever a record comes in (the page's
// save, workspace discovery, a restore, the legacy import) and named to the user.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tq::mcp {

// Removes the entries util::is_injection_env_name names; answers their names in order.
std::vector<std::string> drop_injection_env(std::map<std::string, std::string>& env);
// "MCP {name} 已移除可注入代码的环境变量：A、B"
std::string dropped_env_note(std::string_view server_name, const std::vector<std::string>& names);

}  // namespace tq::mcp
