// Replies of remote MCP servers: a JSON-RPC body or an event stream of
// frames, a tools/list result, and the stored server records. The reply
// taken from a stream is always a response frame; every tool a list offers
// is named so that the agent's call finds its way back to it; a server
// record read back from its own stored form reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/tool_names.hpp"
#include "mcp/agent_route.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/mcp_server.hpp"
#include "util/json.hpp"

namespace {

using tq::json::Json;

void check_tool_list(const Json& result) {
    tq::mcp::McpServerConfig server;
    server.id = "srv";
    server.tools = tq::mcp::tools_from_list_result(result);
    const tq::mcp::McpServerList servers{server};
    for (const auto& [offered, target] : tq::mcp::mcp_offered_names(servers)) {
        auto parts = tq::mcp::parse_mcp_tool_name(offered);
        if (!parts || parts->first != "srv" ||
            tq::mcp::find_enabled_mcp_server(servers, parts->first) != &servers[0])
            std::abort();
        const auto resolved = tq::mcp::resolve_mcp_tool_name(servers[0], parts->second);
        if (tq::agents::mcp_name_part(resolved) != parts->second) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto reply = tq::mcp::reply_from_event_stream(body)) {
        if (!reply->is_object() || reply->contains("method") ||
            !(reply->contains("result") || reply->contains("error")))
            std::abort();
        if (auto result = reply->find("result"); result != reply->end()) check_tool_list(*result);
    }
    auto value = tq::json::parse(body);
    if (!value) return 0;
    check_tool_list(*value);
    if (auto servers = tq::json::read_value<tq::mcp::McpServerList>(*value)) {
        const Json stored = tq::mcp::serialize_mcp_servers(*servers);
        auto again = tq::json::read_value<tq::mcp::McpServerList>(stored);
        if (!again || tq::mcp::serialize_mcp_servers(*again) != stored) std::abort();
    }
    return 0;
}
