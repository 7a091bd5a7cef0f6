#pragma once
// Runs one allowed tool call by its canonical name: routes it to its owner,
// reads the arguments its own routes need and answers one JSON object, key
// sorted. Never fails as a call; {"error", "ok": false} carries every failure.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/mcp_server.hpp"
#include "util/cancel.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/json.hpp"

namespace tq::memory {
class MemoryStore;
}
namespace tq::core {
class SecretStore;
struct AppState;
}
namespace tq::util {
class HttpClient;
}

namespace tq::agents {

using Json = json::Json;

struct ToolContext {
    std::string bot_id;
    std::filesystem::path data_dir;
    std::filesystem::path workspace_root;
    std::shared_ptr<memory::MemoryStore> memory;
    std::shared_ptr<const util::HttpClient> http;  // null: a plain client
    core::SecretStore* secrets = nullptr;          // read only
    const mcp::McpServerList* mcp_servers = nullptr;  // the run's copy
    std::optional<util::CancelHandle> cancel = std::nullopt;  // the run's stop, for long tool calls
    core::AppState* state = nullptr;  // the bots' own tools; none: they answer unavailable
    const tools::HttpToolList* http_tools = nullptr;  // the run's copy
    const Json* teach_tasks = nullptr;                 // the run's snapshot of the taught tasks
};

Json execute_agent_tool(std::string_view name, const Json& args, const ToolContext& ctx);

// The workspace, memory and sandbox tools; "未知工具: {}" for any other name.
Json execute_workspace_tool(std::string_view name, const Json& args,
                            const std::filesystem::path& workspace_root,
                            const std::filesystem::path& data_dir, memory::MemoryStore* memory);

// The first enabled tool whose name is `name` exactly, or null.
const tools::HttpToolSpec* find_enabled_http_tool(const tools::HttpToolList* tools, std::string_view name);

// {"error": text, "ok": false}
Json tool_error(std::string_view text);

}  // namespace tq::agents
