#pragma once
// The page's MCP server commands: the registry (list, save, delete) and the
// calls that reach a server (sync tools, call a tool, inspect capabilities).
#include <memory>

#include "util/result.hpp"

namespace tq::core {
class CommandTable;
struct AppState;
}

namespace tq::mcp {

void register_commands(core::CommandTable& table);

// The native secret entry stored a credential for `id`: flags the record and
// writes the store (nothing happens when no record has the id).
Status mark_mcp_secret_stored(core::AppState& state, std::string_view id);

// The start-up sync of enabled servers that were never synced; emits
// "mcp:synced" when at least one succeeded.
void auto_sync_mcp_servers(core::AppState& state);

// Fills the start-up call site with the sync above, two seconds after start.
void install_mcp_startup_sync(std::shared_ptr<core::AppState> state);

}  // namespace tq::mcp
