#pragma once
// Tool names: every agent tool has a dotted canonical name and is offered to
// models under its function name ("." as "_"). Calls coming back from a model
// are mapped to the canonical name before anything else looks at them.
#include <optional>
#include <string>
#include <string_view>

namespace tq::agents {

// Any accepted form (canonical or function name, trimmed) to the canonical
// name; unknown names (MCP and HTTP tools) come back trimmed.
std::string canonical_tool_name(std::string_view name);

// Family tests: the canonical name for one of the two accepted forms.
std::optional<std::string> normalize_builtin_tool_name(std::string_view name);
std::optional<std::string> gui_tool_name(std::string_view name);
std::optional<std::string> office_tool_name(std::string_view name);
std::optional<std::string> bot_ops_tool_name(std::string_view name);

// The comparison key of a tool name ("_" as ".").
std::string normalize_cli_tool_name(std::string_view name);
bool is_core_tool(std::string_view name);

// "*", an exact name, or a prefix ending in "*"; the pattern is trimmed.
bool policy_pattern_matches(std::string_view pattern, std::string_view name);

// Every character but an ASCII letter or digit as "_".
std::string mcp_name_part(std::string_view text);
// "mcp__{server}__{tool}" with both parts mapped.
std::string mcp_function_name(std::string_view server_id, std::string_view tool_name);

// "web.search" -> "web_search".
std::string function_name_for(std::string_view canonical);

}  // namespace tq::agents
