/*
 * Takes the function name a model called, finds the server and tool behind it, makes the call and
 * wraps the answer or error as JSON. run_mcp_agent_tool drives this: resolve_mcp_call tries the
 * table of offered names, then falls back to splitting the name, and the refusal and null checks
 * come before the call itself. A resolved call points into the caller's server list, so that list
 * must stay alive and unchanged until the call is done.
 */
#include "mcp/agent_route.hpp"

#include <fmt/format.h>

#include "agents/tool_names.hpp"
#include "knowledge/rsi_ledger.hpp"
#include "mcp/mcp_client.hpp"

namespace tq::mcp {
namespace {

Json wrapped_error(std::string_view text) {
    Json r = Json::object();
    r["error"] = text;
    r["ok"] = false;
    return r;
}

void record_outcome(const McpAgentRoute& route, std::string_view server_id, bool ok, std::string_view error) {
    if (route.memory) (void)knowledge::record_connector_outcome(route.data_dir, *route.memory, server_id, ok, error);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_mcp_tool_name(std::string_view name) {
    if (name.size() < 5 || !name.starts_with("mcp__")) return std::nullopt;
    auto rest = name.substr(5);
    auto sep = rest.find("__");
    // Both parts must be non-empty. "mcp__a__b" leaves "a__b" with sep 1 and gives ("a", "b");
    // "mcp__a__" leaves "a__", where 1 + 2 reaches the size 3, and "mcp____b" has sep 0, so both
    // are rejected.
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
    return std::pair{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

const McpServerConfig* find_enabled_mcp_server(const McpServerList& servers, std::string_view server_part) {
    // The id is mapped before comparing because the function name carries the mapped form, not the
    // raw id.
    for (const auto& s : servers)
        if (s.enabled && agents::mcp_name_part(s.id) == server_part) return &s;
    return nullptr;
}

std::string resolve_mcp_tool_name(const McpServerConfig& server, std::string_view tool_part) {
    for (const auto& t : server.tools)
        if (agents::mcp_name_part(t.name) == tool_part) return t.name;
    // A tool absent from the synced list is still called, under the name part as given.
    return std::string(tool_part);
}

std::map<std::string, std::pair<size_t, std::string>, std::less<>> mcp_offered_names(const McpServerList& servers) {
    std::map<std::string, std::pair<size_t, std::string>, std::less<>> table;
    for (size_t i = 0; i < servers.size(); ++i) {
        // Disabled servers are skipped but still counted in i, so the stored index fits the full
        // list.
        if (!servers[i].enabled) continue;
        for (const auto& t : servers[i].tools)
            table.try_emplace(agents::mcp_function_name(servers[i].id, t.name), i, t.name);
    }
    return table;
}

std::optional<McpCall> resolve_mcp_call(const McpServerList& servers, std::string_view name) {
    McpCall call;
    // Offered names first, so ids holding "__" or mapping alike reach their own server.
    auto table = mcp_offered_names(servers);
    if (auto it = table.find(name); it != table.end()) {
        call.server = &servers[it->second.first];
        call.tool = it->second.second;
        call.tool_part = agents::mcp_name_part(call.tool);
        return call;
    }
    // Reached for names outside the table, such as a tool not synced yet. Only this path can leave
    // the server null, and it sets server_part for that error text.
    auto parts = parse_mcp_tool_name(name);
    if (!parts) return std::nullopt;
    call.server_part = parts->first;
    call.server = find_enabled_mcp_server(servers, parts->first);
    call.tool_part = parts->second;
    if (call.server) call.tool = resolve_mcp_tool_name(*call.server, call.tool_part);
    return call;
}

std::optional<Json> run_mcp_agent_tool(std::string_view name, const Json& args,
                                       const McpAgentRoute& route) {
    // A null server list acts as an empty one: an MCP-shaped name then gets the not-found error,
    // any other name nullopt.
    static const McpServerList kNone;
    auto call = resolve_mcp_call(route.servers ? *route.servers : kNone, name);
    if (!call) return std::nullopt;
    const McpServerConfig* server = call->server;
    if (!server)
        return wrapped_error(fmt::format("找不到已启用的 MCP 服务器: {}", call->server_part));
    if (auto why = server_refusal(route.data_dir, *server)) return wrapped_error(*why);
    const std::string& tool = call->tool;
    const std::string& tool_part = call->tool_part;
    if (!route.http || !route.secrets) {
        record_outcome(route, server->id, false, "MCP 不可用");
        return wrapped_error("MCP 不可用");
    }
    auto result = invoke_mcp_tool(*server, tool, args, *route.http, *route.secrets);
    if (!result) {
        record_outcome(route, server->id, false, result.error());
        return wrapped_error(result.error());
    }
    record_outcome(route, server->id, true, "");
    Json r = Json::object();
    r["mcpServer"] = server->name;
    r["ok"] = true;
    r["result"] = std::move(*result);
    // The model reads back the mapped name part it used, while the call above went out under the
    // server's own tool name.
    r["tool"] = tool_part;
    return r;
}

}  // namespace tq::mcp
