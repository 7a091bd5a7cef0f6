#pragma once
// Shared pieces of the MCP tests: where the reference servers and the stdio
// stand-in live, and a record to save through the page's command.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/source_dir.hpp"
#include "util/json.hpp"

namespace tq::test {

// The bins npm installed for the pinned reference servers.
inline std::string everything_bin() {
    return (source_dir() / "tests/support/mcp-servers/node_modules/.bin/mcp-server-everything").string();
}
inline std::string filesystem_bin() {
    return (source_dir() / "tests/support/mcp-servers/node_modules/.bin/mcp-server-filesystem").string();
}
inline std::string stdio_standin() { return (source_dir() / "tests/support/mcp_stdio_standin.mjs").string(); }

inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace tq::test
