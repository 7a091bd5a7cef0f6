/*
 * Keeps the list of MCP servers and carries out the page's commands on it. Commands that reach a
 * server work on a copy of its record with the list unlocked, then lock again and look the id up
 * afresh before writing results back. Edits to the list are made and saved under one lock, and the
 * page gets the whole list in return. Tokens live in the secret store under keys made from the
 * server id, apart from the records. The start-up pass uses the same copy, sync and write-back
 * steps for servers that were never tried.
 */
#include "mcp/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "backup/held_records.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/oauth.hpp"
#include "mcp/server_env.hpp"
#include "mcp/stdio_pool.hpp"
#include "mcp/workspace_discovery.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "workspace/register.hpp"

namespace tq::mcp {
namespace {

using core::AppState;
using core::Args;

constexpr std::string_view kNotFoundText = "找不到该 MCP 服务器";
constexpr auto kStartupSyncDelay = std::chrono::seconds(2);

struct SaveMcpServerInput {
    std::optional<std::string> id;
    std::string name;
    std::string transport;
    std::string command;
    std::vector<std::string> args;
    std::string url;
    std::map<std::string, std::string> env;
    bool enabled = true;
    // Absent or blank means no new token was typed, and the stored one is then handled by
    // follow_edit. When clear_auth_secret is set, a token given here is ignored.
    std::optional<std::string> auth_secret;
    bool clear_auth_secret = false;
    // The editor showed the env entries before this save.
    bool env_reviewed = false;
};

// Maps the page's camelCase keys to the fields. Only name and transport must be present; a missing
// "enabled" means the server is on. The table is built once, on first use.
const json::Record<SaveMcpServerInput>& json_record(const SaveMcpServerInput*) {
    static const json::Record<SaveMcpServerInput> r("SaveMcpServerInput", {
        json::defaulted("id", &SaveMcpServerInput::id),
        json::required("name", &SaveMcpServerInput::name),
        json::required("transport", &SaveMcpServerInput::transport),
        json::defaulted("command", &SaveMcpServerInput::command),
        json::defaulted("args", &SaveMcpServerInput::args),
        json::defaulted("url", &SaveMcpServerInput::url),
        json::defaulted("env", &SaveMcpServerInput::env),
        json::defaulted("enabled", &SaveMcpServerInput::enabled, true),
        json::defaulted("authSecret", &SaveMcpServerInput::auth_secret),
        json::defaulted("clearAuthSecret", &SaveMcpServerInput::clear_auth_secret),
        json::defaulted("envReviewed", &SaveMcpServerInput::env_reviewed),
    });
    return r;
}

// Keeps ASCII letters, digits, "_" and "-"; a new "mcp_" id when nothing is left.
std::string server_id_from(const std::optional<std::string>& wished) {
    std::string id;
    if (wished)
        for (char c : *wished)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
                id.push_back(c);
    return id.empty() ? util::make_id("mcp_", 6) : id;
}

// The caller must hold the list's lock, and the iterator is good only until the list changes or
// the lock goes.
McpServerList::iterator find_server(McpServerList& list, std::string_view id) {
    return std::find_if(list.begin(), list.end(), [&](const McpServerConfig& s) { return s.id == id; });
}

// A copy of the record with this id, taken under the list's lock.
std::optional<McpServerConfig> copy_server(AppState& state, std::string_view id) {
    // The lock ends with this function, so a caller can spend a slow network call on the copy
    // without blocking other commands.
    auto list = state.mcp_servers.lock();
    auto it = find_server(*list, id);
    if (it == list->end()) return std::nullopt;
    return *it;
}

// The server a sync, call or inspection starts or reaches: never one a
// restore still holds, whose launch or address the user has not taken.
Result<McpServerConfig> server_to_reach(AppState& state, std::string_view id, std::string missing) {
    // The caller supplies the text for an unknown id, as the commands word it differently.
    auto server = copy_server(state, id);
    if (!server) return fail(std::move(missing));
    if (auto why = server_refusal(state.data_dir, *server, true)) return fail(std::move(*why));
    return std::move(*server);
}

Result<Json> list_cmd(AppState& state, const Args&) {
    return mcp_servers_for_page(*state.mcp_servers.lock());
}

Result<Json> save_cmd(AppState& state, const Args& args) {
    SaveMcpServerInput in = TRY(args.record<SaveMcpServerInput>("input"));

    std::string name = util::trim(in.name);
    if (name.empty()) return fail("MCP 服务器名称不能为空");
    // The id is settled before anything else is touched, because the held check, the secret keys,
    // the process stop and the list lookup all depend on it.
    const std::string id = server_id_from(in.id);
    // A held server starts nothing until taken, whichever card or editor asks.
    if (in.enabled)
        if (auto held = backup::held_refusal(state.data_dir, "mcpServer", id)) return fail(*held);
    const std::string key = mcp_secret_key(id);
    // Both the access token and the refresh token go, and a failed deletion does not stop the
    // save.
    if (in.clear_auth_secret) {
        (void)core::delete_secret(state.secrets, key);
        (void)core::delete_secret(state.secrets, mcp_refresh_key(id));
    }
    // Done on every save, even a rename, so that a process started from the old command or
    // environment does not go on serving the new record. The list is not locked yet, so stopping
    // does not hold up other commands.
    stop_mcp_server_process(id);

    // Held to the end of the command: the iterator below stays valid, and the change and its write
    // to disk happen as one step.
    auto list = state.mcp_servers.lock();
    auto it = find_server(*list, id);
    McpServerConfig record;
    record.id = id;
    record.name = std::move(name);
    // Stores one of two spellings; whatever is_http_transport does not accept becomes "stdio".
    record.transport = is_http_transport(in.transport) ? "http" : "stdio";
    record.command = util::trim(in.command);
    record.args = std::move(in.args);
    record.url = util::trim(in.url);
    // The input replaces the whole environment; entries missing from it are dropped, not merged
    // from the old record.
    record.env = std::move(in.env);
    record.enabled = in.enabled;
    // Entries from outside stay withheld until a save from the editor that
    // showed them.
    record.env_pending = it != list->end() && it->env_pending && !in.env_reviewed && !record.env.empty();
    // Saved from the editor, which marked every name that can change what
    // runs; a save that only flips `enabled` keeps what was confirmed.
    record.env_confirmed = in.env_reviewed || (it != list->end() && it->env_confirmed &&
                                               !it->env_pending && it->env == record.env);
    // The user saved this server: a token typed here is for its launch or
    // address, and what it could read before follows the edit.
    const std::optional<McpServerConfig> before =
        it != list->end() ? std::optional(*it) : std::nullopt;
    if (!in.clear_auth_secret && in.auth_secret && !util::trim(*in.auth_secret).empty())
        TRY_VOID(core::store_key(state.secrets, core::mcp_token_slot(record), *in.auth_secret));
    else
        TRY_VOID(core::follow_edit(
            state.secrets, before ? std::optional(core::mcp_token_slot(*before)) : std::nullopt,
            core::mcp_token_slot(record)));
    // The input has no field for a refresh token, so the stored one can only follow the edit from
    // the old slot to the new.
    TRY_VOID(core::follow_edit(
        state.secrets, before ? std::optional(core::mcp_refresh_slot(*before)) : std::nullopt,
        core::mcp_refresh_slot(record)));
    // Must come after the token steps above, since the flags are set from the secret store.
    core::set_key_flags(state.secrets, record);
    if (it != list->end()) {
        // The input does not carry sync results, so they are taken from the old record before it
        // is overwritten. last_error is not carried over.
        record.tools = it->tools;
        record.last_sync_at = it->last_sync_at;
        *it = std::move(record);
    } else {
        list->push_back(std::move(record));
    }
    TRY_VOID(save_mcp_servers(state.data_dir, *list));
    return mcp_servers_for_page(*list);
}

Result<Json> delete_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("id"));
    // Stopped while the record still exists, before its secrets and the record itself are removed.
    stop_mcp_server_process(id);
    (void)core::delete_secret(state.secrets, mcp_secret_key(id));
    // An OAuth refresh token must not outlive its server and come back to a
    // new server that takes the same id.
    (void)core::delete_secret(state.secrets, mcp_refresh_key(id));
    auto list = state.mcp_servers.lock();
    // An unknown id removes nothing, and the command still answers with the current list.
    std::erase_if(*list, [&](const McpServerConfig& s) { return s.id == id; });
    TRY_VOID(save_mcp_servers(state.data_dir, *list));
    return mcp_servers_for_page(*list);
}

Result<Json> sync_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("id"));
    auto server = TRY(server_to_reach(state, id, std::string(kNotFoundText)));
    // Runs on the copy with no lock held, since a server may take long to answer.
    auto synced = sync_mcp_tools(server, *state.http, state.secrets);

    auto list = state.mcp_servers.lock();
    // The list may have changed during the sync, so the id is looked up again; a server deleted
    // meanwhile is not brought back.
    if (auto it = find_server(*list, id); it != list->end()) {
        // Set for a failed attempt too. On failure the tools of an earlier sync stay and only the
        // error is added.
        it->last_sync_at = util::now_rfc3339();
        if (!synced) {
            it->last_error = synced.error();
            (void)save_mcp_servers(state.data_dir, *list);
            return fail(synced.error());
        }
        it->tools = std::move(*synced);
        it->last_error.reset();
    }
    TRY_VOID(save_mcp_servers(state.data_dir, *list));
    return mcp_servers_for_page(*list);
}

Result<Json> call_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("serverId"));
    const std::string tool = TRY(args.text("toolName"));
    // A call without arguments sends an empty object.
    const Json arguments = TRY(args.opt_value("arguments")).value_or(Json::object());
    auto server = TRY(server_to_reach(state, id, std::string(kNotFoundText)));
    return invoke_mcp_tool(server, tool, arguments, *state.http, state.secrets);
}

Result<Json> inspect_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("serverId"));
    auto server = TRY(server_to_reach(state, id, fmt::format("未找到 MCP 服务器：{}", id)));
    return json::write_value(inspect_mcp_capabilities(server, *state.http, state.secrets));
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("mcp_list_servers", list_cmd);
    table.add("mcp_save_server", save_cmd);
    table.add("mcp_delete_server", delete_cmd);
    table.add("mcp_sync_tools", sync_cmd);
    table.add("mcp_call_tool", call_cmd);
    table.add("mcp_inspect_capabilities", inspect_cmd);
    // The lambda finds the workspace root at each call, so a root changed after registration is
    // picked up.
    table.add("mcp_discover_workspace", [](AppState& state, const Args&) {
        return discover_workspace_command(state, workspace::workspace_root(state));
    });
    table.add("mcp_oauth_connect", oauth_connect_command);
}

Status mark_mcp_secret_stored(AppState& state, std::string_view id) {
    auto list = state.mcp_servers.lock();
    auto it = find_server(*list, id);
    // An unknown id counts as success, and nothing is written.
    if (it == list->end()) return ok();
    core::set_key_flags(state.secrets, *it);
    return save_mcp_servers(state.data_dir, *list);
}

// Copies the candidates under the lock, then syncs them one by one without it, so page commands
// can run in between.
void auto_sync_mcp_servers(AppState& state) {
    McpServerList pending;
    {
        auto list = state.mcp_servers.lock();
        // All four conditions must hold. A server that synced with zero tools has a last_sync_at,
        // and one that failed has a last_error, so neither is tried again here.
        for (const auto& s : *list)
            if (!server_refusal(state.data_dir, s) && s.tools.empty() && s.last_sync_at.empty() && !s.last_error)
                pending.push_back(s);
    }
    bool any_ok = false;
    for (const auto& server : pending) {
        auto synced = sync_mcp_tools(server, *state.http, state.secrets);
        // Taken anew for each server and released at the end of the round. Saving inside the loop
        // keeps finished results if the program ends midway.
        auto list = state.mcp_servers.lock();
        if (auto it = find_server(*list, server.id); it != list->end()) {
            if (synced) {
                core::write_log_line(state.data_dir, "INFO",
                                     fmt::format("MCP auto-synced '{}': {} tools", server.id, synced->size()));
                it->tools = std::move(*synced);
                it->last_sync_at = util::now_rfc3339();
                it->last_error.reset();
                any_ok = true;
            } else {
                // last_sync_at stays empty here, unlike in sync_cmd; the error alone keeps the
                // server out of a later pass.
                it->last_error = synced.error();
            }
        }
        (void)save_mcp_servers(state.data_dir, *list);
    }
    // Sent once after the loop, however many servers succeeded.
    if (any_ok) (void)core::emit_event("mcp:synced", Json{{"ok", true}});
}

void install_mcp_startup_sync(std::shared_ptr<AppState> state) {
    // The captured shared_ptr keeps the state alive through the delay and the sync.
    core::set_startup_service(core::StartupService::mcp_sync, [state] {
        std::this_thread::sleep_for(kStartupSyncDelay);
        auto_sync_mcp_servers(*state);
    });
}

}  // namespace tq::mcp
