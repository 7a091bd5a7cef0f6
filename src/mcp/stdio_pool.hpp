#pragma once
// Local MCP servers as pooled child processes speaking JSON-RPC, one message
// per line, over their stdin and stdout. One child per server id stays alive
// between calls, requests to one server run one at a time, and children idle
// for five minutes are stopped at the next request to another server.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_server.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace tq::mcp {

// The start: the child first takes the initialize line off its input, and
// until then it may still be loading its code (a cold interpreter on a busy
// machine, or npx resolving a package and starting it in a child of its
// own). It is given up on once it has left the line unread for
// kStdioStartSilence with nothing in its process group at work, or for
// kStdioStartLimit whatever it does. From the read it has
// kStdioHandshakeTimeout to answer.
inline constexpr auto kStdioHandshakeTimeout = std::chrono::seconds(10);
inline constexpr auto kStdioStartSilence = std::chrono::seconds(10);
inline constexpr auto kStdioStartLimit = std::chrono::seconds(120);
inline constexpr auto kStdioRequestTimeout = std::chrono::seconds(12);
inline constexpr auto kStdioIdleLimit = std::chrono::seconds(300);
// A longer output line ends the reader, like a line that is not UTF-8.
inline constexpr size_t kStdioMaxLine = 16u << 20;

// Blocking: starts or reuses the server's child, sends one request and
// answers the reply's `result` (the whole reply when it has none) or an error text.
Result<Json> mcp_stdio_request(const McpServerConfig& server, std::string_view method, const Json& params,
                               const std::optional<std::string>& secret);

// Stops and forgets the server's child, waiting for a request it is serving.
void stop_mcp_server_process(std::string_view server_id);
// Stops every child; the pool is empty afterwards.
void stop_all_mcp_processes();

// The child's whole environment: the inherited names found in `parent`, the
// server's `env` less the names that load code (none of it while the entries
// wait for review), then MCP_API_KEY; sorted by name. `withheld`, when given,
// gets the names of the entries left out.
util::Environment mcp_child_environment(const McpServerConfig& server, const std::optional<std::string>& secret,
                                        const util::Environment& parent,
                                        std::vector<std::string>* withheld = nullptr);
// "MCP {name} 的环境变量 A、B 未传给子进程：…" for a launch that left entries out.
std::string withheld_env_notice(const McpServerConfig& server, const std::vector<std::string>& withheld);
// Identifies what a child was started with (the key by its digest); a change restarts it.
std::string mcp_launch_signature(const McpServerConfig& server, const std::optional<std::string>& secret);

// For tests: the pid of the server's running child, and moving its last use back.
std::optional<pid_t> mcp_process_pid(std::string_view server_id);
void age_mcp_process(std::string_view server_id, std::chrono::seconds by);
// For tests: the start's bounds (kStdioStartSilence and kStdioStartLimit
// unless shortened here).
void set_mcp_start_bounds(std::chrono::milliseconds silence, std::chrono::milliseconds limit);

}  // namespace tq::mcp
