/*
 * Answers three page commands: searching the marketplace, storing the directory key, and
 * installing an item as an MCP server record. An install runs in a fixed order: resolve the
 * endpoint, check refusals and transport, settle the stored credentials, stop the old process,
 * then publish and save the list. Secrets live in the secret store, while the settings and server
 * records are shared state changed under their own locks. The endpoint resolver and the address
 * rule are also open to other callers.
 */
#include "mcp/marketplace_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backup/record_rules.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "core/settings.hpp"
#include "mcp/marketplace_search.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/oauth.hpp"
#include "mcp/stdio_pool.hpp"
#include "util/curl_url.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::mcp {
namespace {

using core::AppState;
using core::Args;
using json::Json;

// The placeholders take the item's name and the reason, in that order; the text is passed as a
// runtime format, so a mismatch shows up only when it is used.
constexpr std::string_view kRefusedText = "安全拒收名单拦截：{}（{}）";
constexpr std::string_view kRemoteOnlyText = "远程 MCP 仅允许 https://（或本机回环 http://127.0.0.1）";
constexpr std::string_view kNoCommandText = "Stdio MCP 缺少启动命令";

Result<Json> search_cmd(AppState& state, const Args& args) {
    // The values are positional, so their order must follow the fields of MarketplaceSearchInput.
    MarketplaceSearchInput in{TRY(args.opt_text("query")), TRY(args.opt_bool("online")), TRY(args.opt_text("source")),
                              TRY(args.opt_u64("page")), TRY(args.opt_u64("limit"))};
    // The key is handed over as a callable, so it is decrypted only if the search asks for it.
    return mcp_marketplace_search(*state.http, in,
                                  [&] { return core::dpapi_decrypt_secret(state.secrets, kGlamaKeySecret); });
}

// A blank key means removal, anything else is stored trimmed.
Result<Json> set_glama_key_cmd(AppState& state, const Args& args) {
    const std::string key = util::trim(TRY(args.text("apiKey")));
    if (!key.empty())
        TRY_VOID(core::dpapi_encrypt_secret(state.secrets, kGlamaKeySecret, key));
    else
        (void)core::delete_secret(state.secrets, kGlamaKeySecret);
    // Asks the store instead of assuming the outcome, because the result of the deletion above is
    // dropped.
    const bool present = core::has_secret(state.secrets, kGlamaKeySecret);
    // The lock is held through the save and the reply, so both describe the same settings.
    auto settings = state.settings.lock();
    settings->glama_api_key_set = present;
    TRY_VOID(core::save_settings(state.data_dir, *settings));
    return json::write_value(*settings);
}

// Name and enabled state are left out on purpose of the comparison: changing them does not change
// who receives the credential. Arguments must agree in order as well.
bool same_endpoint(const McpServerConfig& a, const McpServerConfig& b) {
    return a.transport == b.transport && a.url == b.url && a.command == b.command && a.args == b.args;
}

Result<Json> install_cmd(AppState& state, const Args& args) {
    TRY(backup::import_rule("mcpMarketplace", "mcpServers"));
    MarketplaceItem item = TRY(args.record<MarketplaceItem>("item"));
    const auto auth_secret = TRY(args.opt_text("authSecret"));

    // Runs before the checks below because it can rewrite transport and address, which must then
    // pass the same rules as those sent by the page.
    if (item.source == "smithery" && !item.package_id.empty()) resolve_smithery_endpoint(*state.http, item);

    // A reason carried by the item is enough, but its absence is not: the item comes from the
    // request, so the embedded list is asked again for both names.
    std::optional<std::string> why = item.refused_reason;
    if (!why) why = refused_reason(item.package_id);
    if (!why) why = refused_reason(item.id);
    if (why) return fail(fmt::format(fmt::runtime(kRefusedText), item.name, *why));

    McpServerConfig record;
    if (is_http_transport(item.transport)) {
        record.transport = "http";
        if (!is_allowed_remote_url(util::trim(item.url))) return fail(std::string(kRemoteOnlyText));
    } else {
        record.transport = "stdio";
        if (util::trim(item.command).empty()) return fail(std::string(kNoCommandText));
    }
    // This id is the key for the list lookup, the secret names and the running process, so it is
    // normalised before any of them is used.
    record.id = marketplace_slug(item.id);
    record.name = util::trim(item.name);
    record.command = util::trim(item.command);
    record.args = std::move(item.args);
    record.url = util::trim(item.url);
    record.enabled = true;

    // A credential typed for one endpoint or program never follows the id to
    // another: a changed launch or address drops what was stored.
    const std::string key = mcp_secret_key(record.id);
    // Copied so that the lock can be released before the secret store is used; the list is
    // therefore searched again before the write.
    std::optional<McpServerConfig> replaced;
    {
        auto list = state.mcp_servers.lock();
        auto it = std::find_if(list->begin(), list->end(), [&](const McpServerConfig& s) { return s.id == record.id; });
        if (it != list->end()) replaced = *it;
    }
    if (replaced && !same_endpoint(*replaced, record)) {
        (void)core::delete_secret(state.secrets, key);
        (void)core::delete_secret(state.secrets, mcp_refresh_key(record.id));
    } else if (replaced) {
        // The user reinstalled the same program or address: what the record
        // they had could read stays readable by the one that replaces it.
        TRY_VOID(core::follow_edit(state.secrets, core::mcp_token_slot(*replaced),
                                   core::mcp_token_slot(record)));
        // The refresh token has a slot of its own and must move along with the access token.
        TRY_VOID(core::follow_edit(state.secrets, core::mcp_refresh_slot(*replaced),
                                   core::mcp_refresh_slot(record)));
    }
    // A missing or blank secret leaves the stored one alone. This follows the deletion above,
    // which would otherwise remove the new token.
    if (auth_secret && !util::trim(*auth_secret).empty())
        TRY_VOID(core::store_key(state.secrets, core::mcp_token_slot(record), *auth_secret));
    // Must come after the last credential change, so that the flags match what is stored.
    core::set_key_flags(state.secrets, record);

    // A process started from the previous record must not keep running under this id once the new
    // one is published.
    stop_mcp_server_process(record.id);

    auto list = state.mcp_servers.lock();
    auto it = std::find_if(list->begin(), list->end(), [&](const McpServerConfig& s) { return s.id == record.id; });
    // A reinstall keeps its place in the list; a new server goes to the front.
    if (it != list->end())
        *it = std::move(record);
    else
        list->insert(list->begin(), std::move(record));
    // Saving under the lock keeps two installs from writing their lists out of order.
    TRY_VOID(save_mcp_servers(state.data_dir, *list));
    return mcp_servers_for_page(*list);
}

}  // namespace

void resolve_smithery_endpoint(const util::HttpClient& http, MarketplaceItem& item) {
    std::string base = marketplace_endpoints().smithery_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto body = fetch_marketplace_json(http, fmt::format("{}/servers/{}", base, util::url_query_encode(item.package_id)));
    if (!body || !body->is_object()) return;
    const Json* candidate = nullptr;
    // Presence decides, not type: a top-level deploymentUrl that is not a string ends the attempt
    // without a look at the connections.
    if (auto it = body->find("deploymentUrl"); it != body->end()) {
        candidate = &*it;
    } else {
        auto conns = body->find("connections");
        if (conns != body->end() && conns->is_array() && !conns->empty() && conns->front().is_object())
            if (auto d = conns->front().find("deploymentUrl"); d != conns->front().end()) candidate = &*d;
    }
    if (!candidate || !candidate->is_string()) return;
    const std::string url = util::trim(candidate->get<std::string>());
    if (!url.starts_with("https://")) return;
    // The item is touched only from here on, after every check has passed. Command and arguments
    // are cleared so that no local launch remains beside the address.
    item.transport = "http";
    item.url = url;
    item.command.clear();
    item.args.clear();
}

bool is_allowed_remote_url(const std::string& url) {
    if (url.starts_with("https://")) return true;
    if (!url.starts_with("http://")) return false;
    // The host is parsed out and compared whole, because a prefix test would also accept a longer
    // host name that merely begins with "localhost".
    auto parts = util::parse_curl_url(url);
    return parts && parts->scheme == "http" && !parts->has_user_info &&
           (parts->host == "127.0.0.1" || parts->host == "localhost");
}

void register_marketplace_commands(core::CommandTable& table) {
    table.add("mcp_marketplace_search", search_cmd);
    table.add("mcp_set_glama_key", set_glama_key_cmd);
    table.add("mcp_marketplace_install", install_cmd);
}

}  // namespace tq::mcp
