#pragma once
// MCP operations above the two transports: the tool list, one tool call, and
// the resources and prompt templates a server offers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_server.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"

namespace tq::core {
class SecretStore;
}

namespace tq::mcp {

struct McpResourceInfo {
    std::string uri, name, description, mime_type;
};
struct McpPromptInfo {
    std::string name, description;
};
struct McpCapabilityReport {
    std::string server_id;
    std::vector<McpResourceInfo> resources;
    std::vector<McpPromptInfo> prompts;
    std::string note;
};
const json::Record<McpResourceInfo>& json_record(const McpResourceInfo*);
const json::Record<McpPromptInfo>& json_record(const McpPromptInfo*);
const json::Record<McpCapabilityReport>& json_record(const McpCapabilityReport*);

// The server's credential; missing, empty or unreadable counts as none.
std::optional<std::string> read_mcp_secret(core::SecretStore& secrets,
                                           const McpServerConfig& server);

// Sends `method` over the server's transport.
// Why `server` may not be started or reached now, whoever asks (its card's
// sync, call and inspection, the agent, the start-up sync): held by a
// restore until the user takes it, or switched off; the user's own try from
// its card (`user_test`) may reach one they switched off, never a held one.
std::optional<std::string> server_refusal(const std::filesystem::path& data_dir,
                                          const McpServerConfig& server, bool user_test = false);

Result<Json> run_mcp_blocking_call(const McpServerConfig& server, const util::HttpClient& http,
                                   const std::optional<std::string>& secret, std::string_view method,
                                   const Json& params = Json::object());

// tools/list converted to tool entries; writes nothing.
Result<std::vector<McpToolSpec>> sync_mcp_tools(const McpServerConfig& server, const util::HttpClient& http,
                                                core::SecretStore& secrets);
// tools/call; the result after secret redaction ({"raw": text} when that no longer parses).
Result<Json> invoke_mcp_tool(const McpServerConfig& server, std::string_view tool_name, const Json& arguments,
                             const util::HttpClient& http, core::SecretStore& secrets);
// resources/list then prompts/list; failures become the note.
McpCapabilityReport inspect_mcp_capabilities(const McpServerConfig& server, const util::HttpClient& http,
                                             core::SecretStore& secrets);

// The tool entries of a tools/list result.
std::vector<McpToolSpec> tools_from_list_result(const Json& result);

}  // namespace tq::mcp
