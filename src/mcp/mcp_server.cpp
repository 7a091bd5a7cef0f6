/*
 * Describes MCP server records and their tools to the JSON layer, and moves lists of them between
 * memory, the store file and the page. The two record tables fix which keys exist, which are
 * required and what a missing one becomes. Saving serialises the list through those tables and
 * replaces the file; the page's list starts from the same stored form and then gains values worked
 * out at run time.
 */
#include "mcp/mcp_server.hpp"

#include <fmt/format.h>

#include "agents/tool_catalog.hpp"
#include "core/store_files.hpp"
#include "mcp/server_env.hpp"
#include "util/text.hpp"

namespace tq::mcp {

const json::Record<McpToolSpec>& json_record(const McpToolSpec*) {
    static const json::Record<McpToolSpec> r("McpToolSpec", {
        json::required("name", &McpToolSpec::name),
        json::defaulted("description", &McpToolSpec::description),
        json::defaulted("inputSchema", &McpToolSpec::input_schema, agents::empty_object_schema()),
    });
    return r;
}

const json::Record<McpServerConfig>& json_record(const McpServerConfig*) {
    // key_elsewhere, key_damaged and key_fault are left out of this table, so they do not survive
    // a save and load; they must be set again from the secret store. A field added to the struct
    // but not here is lost in the same way.
    static const json::Record<McpServerConfig> r("McpServerConfig", {
        json::required("id", &McpServerConfig::id),
        json::required("name", &McpServerConfig::name),
        json::required("transport", &McpServerConfig::transport),
        json::defaulted("command", &McpServerConfig::command),
        json::defaulted("args", &McpServerConfig::args),
        json::defaulted("url", &McpServerConfig::url),
        json::defaulted("env", &McpServerConfig::env),
        json::defaulted("enabled", &McpServerConfig::enabled, true),
        json::defaulted("hasAuthSecret", &McpServerConfig::has_auth_secret),
        json::defaulted("tools", &McpServerConfig::tools),
        json::defaulted("lastSyncAt", &McpServerConfig::last_sync_at),
        json::defaulted("lastError", &McpServerConfig::last_error),
        json::defaulted("envPending", &McpServerConfig::env_pending),
        json::defaulted("envConfirmed", &McpServerConfig::env_confirmed),
    });
    return r;
}

std::string mcp_secret_key(std::string_view server_id) { return fmt::format("mcp_secret:{}", server_id); }

Json serialize_mcp_server_config(const McpServerConfig& server) { return json::write_value(server); }

Json serialize_mcp_servers(const McpServerList& servers) { return json::write_value(servers); }

Json mcp_servers_for_page(const McpServerList& servers) {
    Json list = Json::array();
    for (const auto& s : servers) {
        Json value = json::write_value(s);
        value["keyElsewhere"] = s.key_elsewhere;
        value["keyDamaged"] = s.key_damaged;
        // The key is left out when there is no fault, so the page must treat a missing keyFault as
        // none.
        if (!s.key_fault.empty()) value["keyFault"] = s.key_fault;
        // Worked out from the entries on each call, not stored with them.
        value["envMarks"] = env_marks(s.env);
        list.push_back(std::move(value));
    }
    return list;
}

McpServerList load_mcp_servers(const std::filesystem::path& data_dir) {
    return core::load_json_with_backup<McpServerList>(data_dir / kMcpServersFile);
}

Status save_mcp_servers(const std::filesystem::path& data_dir, const McpServerList& servers) {
    return core::write_json_atomic(data_dir / kMcpServersFile, serialize_mcp_servers(servers));
}

bool is_http_transport(std::string_view transport) { return util::to_lower_ascii(transport) == "http"; }

}  // namespace tq::mcp
