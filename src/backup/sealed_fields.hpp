#pragma once
// Secrets that records hold in their own fields (MCP environment values,
// literal HTTP header values, typed-in teach step values) never reach a
// snapshot in the clear: they are sealed into the stored "dpapi:" + Base64
// form on the way out and opened on the way back.
//
// Each value is sealed for its place: the record kind, the record id, the
// field and the record's identity (where it sends) are its associated data;
// for an MCP server that is its launch, every env name and every plain value
// beside the sealed ones; for a teach step, the task's start address and
// every step up to its own. A value moved to another record, field or address opens to nothing.
// Values sealed before places were kept open only into a record of this machine with the same id
// and identity.
#include <string>
#include <string_view>
#include <vector>

#include "automation/teach_store.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/result.hpp"

namespace tq::backup {

// Where a sealed value belongs.
std::string field_place(std::string_view kind, std::string_view id, std::string_view field,
                        std::string_view identity);

// An empty value stays empty.
Result<std::string> seal_field(std::string_view value, std::string_view place);

enum class FieldOpen { plain, opened, refused };
// A value that is not sealed is kept (plain). A sealed one opens for its own
// place (opened); one sealed before places opens only when `legacy_ok`.
// Otherwise it becomes empty (refused).
FieldOpen open_field(std::string& value, std::string_view place, bool legacy_ok);

Status seal_mcp_env(mcp::McpServerConfig& server);
Status seal_http_headers(tools::HttpToolSpec& tool);
Status seal_teach_steps(automation::TeachTask& task);

// `current` is this machine's list before the restore; each value that did
// not open for its record is named in `warnings`.
void open_mcp_env(mcp::McpServerConfig& server, const mcp::McpServerList& current,
                  std::vector<std::string>& warnings);
void open_http_headers(tools::HttpToolSpec& tool, const tools::HttpToolList& current,
                       std::vector<std::string>& warnings);
void open_teach_steps(automation::TeachTask& task, const automation::TeachTaskList& current,
                      std::vector<std::string>& warnings);

}  // namespace tq::backup
