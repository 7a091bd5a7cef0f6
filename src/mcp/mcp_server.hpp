#pragma once
// The MCP server records the user configures, their store file and the
// secret entry that carries a server's credential.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::mcp {

using Json = json::Json;

struct McpToolSpec {
    std::string name;
    std::string description;
    Json input_schema;  // {"type":"object","properties":{}} when the store has none
};
const json::Record<McpToolSpec>& json_record(const McpToolSpec*);

struct McpServerConfig {
    std::string id;
    std::string name;
    std::string transport;  // "stdio" or "http"
    std::string command;
    std::vector<std::string> args;
    std::string url;
    std::map<std::string, std::string> env;
    bool enabled = true;
    bool has_auth_secret = false;
    std::vector<McpToolSpec> tools;
    std::string last_sync_at;
    std::optional<std::string> last_error;
    // The env entries came from outside and the user has not yet seen them
    // in the editor: a child gets none of them.
    bool env_pending = false;
    // The user saved these entries from the editor, where each name that can
    // change what runs was marked: they all reach the child. Entries saved
    // otherwise (before names were marked, or not from the editor) keep back
    // the names that load code until then.
    bool env_confirmed = false;
    // A token is stored, for another command or URL: set from the secret
    // store, not stored with the record.
    bool key_elsewhere = false;
    // The stored entry opens for no one: set from the secret store too.
    bool key_damaged = false;
    // Why a stored key opens for no one, when more than damage can be told:
    // "otherKey" (sealed under another machine's, account's or key file's
    // key) or "keyFile" (this user's key file cannot be read); set from the
    // secret store too, and sent only when set.
    std::string key_fault{};
};
const json::Record<McpServerConfig>& json_record(const McpServerConfig*);

using McpServerList = std::vector<McpServerConfig>;

inline constexpr std::string_view kMcpServersFile = "mcp_servers.json";

// "mcp_secret:{id}"
std::string mcp_secret_key(std::string_view server_id);

// The stored JSON form of one record: all thirteen keys in their order.
Json serialize_mcp_server_config(const McpServerConfig& server);
Json serialize_mcp_servers(const McpServerList& servers);
// The list as the page sees it: the stored form and each record's keyElsewhere.
Json mcp_servers_for_page(const McpServerList& servers);

// Reads the store (leading U+FEFF skipped); a missing file is an empty list,
// a damaged one is copied aside and read as empty.
McpServerList load_mcp_servers(const std::filesystem::path& data_dir);
// The one writer of mcp_servers.json.
Status save_mcp_servers(const std::filesystem::path& data_dir, const McpServerList& servers);

// "http" in any letter case, compared untrimmed.
bool is_http_transport(std::string_view transport);

}  // namespace tq::mcp
