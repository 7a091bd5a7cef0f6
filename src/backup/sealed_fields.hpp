#pragma once
// Secrets that records hold in their own fields (MCP environment values,
// literal HTTP header values, typed-in teach step values) never reach a
// snapshot in the clear: they are sealed into the stored "dpapi:" + Base64
// form on the way out and opened on the way back.
#include <string>
#include <string_view>

#include "automation/teach_store.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/result.hpp"

namespace tq::backup {

// An empty value stays empty.
Result<std::string> seal_field(std::string_view value);
// A sealed value that does not open becomes empty; an unsealed one is kept.
std::string open_field(std::string_view value);

Status seal_mcp_env(mcp::McpServerConfig& server);
Status seal_http_headers(tools::HttpToolSpec& tool);
Status seal_teach_steps(automation::TeachTask& task);
void open_mcp_env(mcp::McpServerConfig& server);
void open_http_headers(tools::HttpToolSpec& tool);
void open_teach_steps(automation::TeachTask& task);

}  // namespace tq::backup
