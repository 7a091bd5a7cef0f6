#pragma once
// Imports the MCP servers a project defines in its own configuration file in
// the workspace, as disabled records for the user to review.
#include <filesystem>
#include <string>
#include <string_view>

#include "mcp/mcp_server.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::mcp {

// Tried in this order; the first regular file is the source.
inline constexpr std::string_view kWorkspaceMcpFiles[] = {".tavro/mcp.json", ".mcp.json", ".roo/mcp.json"};
// A project file larger than this is refused rather than read.
inline constexpr size_t kWorkspaceMcpFileCap = 1u << 20;

struct WorkspaceMcpDiscovery {
    std::string source_file;
    McpServerList imported;
    std::string note;
};
json::Json serialize_workspace_discovery(const WorkspaceMcpDiscovery& found);

// Reads the project's file and builds its records; touches no registry.
Result<WorkspaceMcpDiscovery> discover_workspace_mcp(const std::filesystem::path& workspace_root);

// "ws_" + at most the first 40 characters of the name, each ASCII letter
// lower-cased, digits and "-" kept, everything else "_".
std::string workspace_server_id(std::string_view name);

// Whether an environment variable name looks like it carries a secret.
bool is_secret_env_name(std::string_view name);

// mcp_discover_workspace: discovers, then appends the records whose ids are
// new to the registry and writes the store.
Result<json::Json> discover_workspace_command(core::AppState& state, const std::filesystem::path& workspace_root);

}  // namespace tq::mcp
