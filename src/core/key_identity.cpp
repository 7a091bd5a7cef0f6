#include "core/key_identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "mcp/oauth.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::core {
namespace {

using json::Json;

// Entries that mark the one-time binding of keys stored before identities.
constexpr std::string_view kKeysBoundMarker = "keys_bound:v1";
// Marks the start that bound the previous version's parked MCP and IM keys.
constexpr std::string_view kParkedBoundMarker = "parked_keys_bound:v1";
constexpr std::string_view kParkedPrefix = "parked:";
constexpr std::string_view kHostMarkerPrefix = "bound:";
// What orphaned entries are bound to: no record ever has this identity.
constexpr std::string_view kNoRecordIdentity = "[\"no record\"]";

// Record fields may hold any bytes; an identity never fails to be written.
std::string identity_text(const Json& parts) {
    return parts.dump(-1, ' ', false, Json::error_handler_t::replace);
}

uint16_t effective_port(const util::Url& url) {
    if (url.port) return *url.port;
    if (url.scheme == "https" || url.scheme == "wss") return 443;
    if (url.scheme == "http" || url.scheme == "ws") return 80;
    return 0;
}

// Scheme, host, effective port and path; a text that does not parse is its
// own identity (it reaches nothing another spelling reaches).
Json address_parts(std::string_view text, bool with_path) {
    std::string url = util::trim(text);
    if (with_path && url.ends_with('/')) url.pop_back();
    auto parsed = util::parse_url(url);
    if (!parsed) return Json::array({"unparsed", url});
    Json parts = Json::array({parsed->scheme, parsed->host, effective_port(*parsed)});
    if (!parsed->userinfo.empty()) parts.push_back("@" + parsed->userinfo);
    if (with_path) parts.push_back(parsed->path);
    return parts;
}

// The prefix counts only when the URL's path lies under it, segment-wise.
bool path_under(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

// Under the prefix by the rule a send under it keeps to. A placeholder
// stands for a value sent escaped (and the filled path is judged again
// then), so it counts as a plain one here.
bool stays_under(std::string_view path, std::string_view prefix) {
    if (!path_under(path, prefix)) return false;
    std::string filled;
    for (size_t i = 0; i < path.size(); ++i) {
        const size_t close = path[i] == '{' ? path.find_first_of("}/", i + 1) : std::string_view::npos;
        if (close != std::string_view::npos && path[close] == '}' && close > i + 1) {
            filled += 'x';
            i = close;
            continue;
        }
        filled += path[i];
    }
    return util::is_plain_path(filled);
}

// HTTP variables a built-in lookup reads, with the address it sends them to.
struct BuiltinVar {
    std::string_view var, url;
};
constexpr BuiltinVar kBuiltinVars[] = {{"GITHUB_TOKEN", "https://api.github.com"}};

std::optional<std::string> builtin_identity(std::string_view var);

// The page's name for a state that says more than "damaged".
std::string key_fault_name(SecretFor state) {
    switch (state) {
        case SecretFor::other_key:
            return "otherKey";
        case SecretFor::key_unreadable:
            return "keyFile";
        case SecretFor::none:
        case SecretFor::this_identity:
        case SecretFor::another:
        case SecretFor::damaged:
            return {};
    }
    return {};
}

}  // namespace

std::string model_identity(const gateway::ModelProfile& profile) {
    return identity_text(
        Json::array({"model", util::trim(profile.kind), address_parts(profile.base_url, true)}));
}

std::string mcp_identity(const mcp::McpServerConfig& server) {
    Json env = Json::object();
    for (const auto& [name, value] : server.env) env[name] = value;
    return identity_text(Json::array(
        {"mcp", server.transport, util::trim(server.url), server.command, server.args, env}));
}

std::string im_identity(const im::ImChannelConfig& channel) {
    std::set<std::string> senders;
    for (const auto& s : channel.allowed_senders) senders.insert(util::trim(s));
    return identity_text(
        Json::array({"im", channel.kind, util::trim(channel.outbound_webhook_url),
                     util::trim(channel.target_chat_id), util::trim(channel.bot_id), senders}));
}

namespace {

// A prefix the URL does not lie under names no address of its own; nor does
// a path that climbs out of it as the server resolves it.
bool outside_prefix(const tools::HttpToolSpec& tool) {
    const std::string prefix = util::trim(tool.path_prefix);
    if (prefix.empty()) return false;
    auto parsed = util::parse_url(util::trim(tool.url));
    return !parsed || !stays_under(parsed->path, prefix);
}

}  // namespace

std::string http_tool_identity(const tools::HttpToolSpec& tool) {
    Json parts = address_parts(tool.url, false);
    const std::string prefix = util::trim(tool.path_prefix);
    if (!prefix.empty()) {
        if (outside_prefix(tool))
            parts.push_back(Json::array({"outside prefix", prefix, tool.url}));
        else
            parts.push_back(prefix);
    }
    return identity_text(Json::array({"http", parts}));
}

KeySlot model_key_slot(const gateway::ModelProfile& profile) {
    return {gateway::model_key_secret_name(profile.id), model_identity(profile)};
}

KeySlot mcp_token_slot(const mcp::McpServerConfig& server) {
    return {mcp::mcp_secret_key(server.id), mcp_identity(server)};
}

KeySlot mcp_refresh_slot(const mcp::McpServerConfig& server) {
    return {mcp::mcp_refresh_key(server.id), mcp_identity(server)};
}

KeySlot im_secret_slot(const im::ImChannelConfig& channel) {
    return {im::channel_secret_key(channel.id), im_identity(channel)};
}

KeySlot http_var_slot(const tools::HttpToolSpec& tool, std::string_view var) {
    return {tools::http_secret_key(var), http_tool_identity(tool)};
}

namespace {

std::optional<std::string> builtin_identity(std::string_view var) {
    for (const auto& b : kBuiltinVars)
        if (b.var == var) {
            tools::HttpToolSpec at;
            at.url = b.url;
            return http_tool_identity(at);
        }
    return std::nullopt;
}

}  // namespace

KeySlot builtin_var_slot(std::string_view var) {
    return {tools::http_secret_key(var),
            builtin_identity(var).value_or(std::string(kNoRecordIdentity))};
}

std::optional<std::string> read_key(SecretStore& secrets, const KeySlot& slot) {
    return read_secret_for(secrets, slot.name, slot.identity);
}

Status store_key(SecretStore& secrets, const KeySlot& slot, std::string_view secret) {
    return store_secret_for(secrets, slot.name, slot.identity, secret);
}

SecretFor key_state(SecretStore& secrets, const KeySlot& slot) {
    return secret_state_for(secrets, slot.name, slot.identity);
}

Status follow_edit(SecretStore& secrets, const std::optional<KeySlot>& before,
                   const KeySlot& after) {
    if (before && before->name == after.name && before->identity == after.identity &&
        !is_unbound_secret(secrets, after.name))
        return ok();
    std::optional<std::string_view> from;
    if (before && before->name == after.name) from = before->identity;
    TRY_VOID(rebind_secret(secrets, after.name, from, after.identity));
    return ok();
}

Result<std::vector<std::string>> store_http_var(SecretStore& secrets,
                                                const tools::HttpToolList& tools,
                                                std::string_view var, std::string_view value) {
    std::set<std::string> identities;
    std::vector<std::string> left_out;
    for (const auto& t : tools) {
        const bool names_it = std::any_of(t.headers.begin(), t.headers.end(), [&](const auto& h) {
            return h.env_key && *h.env_key == var;
        });
        if (!names_it) continue;
        // Its own identity would refuse the value for every other tool.
        if (outside_prefix(t))
            left_out.push_back(t.name);
        else
            identities.insert(http_tool_identity(t));
    }
    if (auto builtin = builtin_identity(var)) identities.insert(*builtin);
    const std::string name = tools::http_secret_key(var);
    if (util::trim(value).empty()) {
        TRY_VOID(delete_secret(secrets, name));
        return std::vector<std::string>{};
    }
    if (identities.size() > 1)
        return fail(
            fmt::format("有多个地址的 HTTP 工具使用密钥变量 {}，请先让它们改用各自的变量名", var));
    if (identities.empty() && !left_out.empty())
        return fail(fmt::format("HTTP 工具「{}」的路径越出其前缀，不能使用密钥变量 {}",
                                util::join(left_out, "」「"), var));
    if (identities.empty())
        TRY_VOID(store_unbound_key(secrets, name, value));
    else
        TRY_VOID(store_secret_for(secrets, name, *identities.begin(), value));
    return left_out;
}

Status store_unbound_key(SecretStore& secrets, std::string_view name, std::string_view secret) {
    return dpapi_encrypt_secret(secrets, name, secret);
}

std::optional<std::string> read_unbound_key(SecretStore& secrets, std::string_view name) {
    if (!is_unbound_secret(secrets, name)) return std::nullopt;
    return dpapi_decrypt_secret(secrets, name);
}

void set_key_flags(SecretStore& secrets, gateway::ModelProfile& profile) {
    const auto state = key_state(secrets, model_key_slot(profile));
    profile.has_api_key = state == SecretFor::this_identity;
    profile.key_elsewhere = state == SecretFor::another;
    profile.key_damaged = state == SecretFor::damaged;
    profile.key_fault = key_fault_name(state);
}

void set_key_flags(SecretStore& secrets, mcp::McpServerConfig& server) {
    const auto state = key_state(secrets, mcp_token_slot(server));
    server.has_auth_secret = state == SecretFor::this_identity;
    server.key_elsewhere = state == SecretFor::another;
    server.key_damaged = state == SecretFor::damaged;
    server.key_fault = key_fault_name(state);
}

void set_key_flags(SecretStore& secrets, im::ImChannelConfig& channel) {
    const auto state = key_state(secrets, im_secret_slot(channel));
    channel.has_secret = state == SecretFor::this_identity;
    channel.key_elsewhere = state == SecretFor::another;
    channel.key_damaged = state == SecretFor::damaged;
    channel.key_fault = key_fault_name(state);
}

Status bind_existing_keys(SecretStore& secrets, const std::vector<gateway::ModelProfile>& models,
                          const mcp::McpServerList& servers, const im::ImChannelList& channels,
                          const tools::HttpToolList& tools) {
    if (has_secret(secrets, kKeysBoundMarker)) return ok();
    std::vector<KeySlot> slots;
    for (const auto& m : models) slots.push_back(model_key_slot(m));
    for (const auto& s : servers) {
        slots.push_back(mcp_token_slot(s));
        slots.push_back(mcp_refresh_slot(s));
    }
    for (const auto& c : channels) slots.push_back(im_secret_slot(c));
    for (const auto& t : tools)
        for (const auto& h : t.headers)
            if (h.env_key) slots.push_back(http_var_slot(t, *h.env_key));
    for (const auto& b : kBuiltinVars) slots.push_back(builtin_var_slot(b.var));
    // The first slot of a name takes the key; rebinding an entry already
    // bound does nothing, so later records of that name read nothing.
    for (const auto& slot : slots)
        TRY_VOID(rebind_secret(secrets, slot.name, std::nullopt, slot.identity));
    for (const auto& name : secret_names(secrets)) {
        const bool keyed = name.starts_with("model_key:") || name.starts_with("mcp_secret:") ||
                           name.starts_with("mcp_refresh:") || name.starts_with("im_secret:") ||
                           name.starts_with("http_secret:");
        if (keyed && is_unbound_secret(secrets, name)) {
            TRY_VOID(rebind_secret(secrets, name, std::nullopt, kNoRecordIdentity));
        }
    }
    return dpapi_encrypt_secret(secrets, kKeysBoundMarker, "1");
}

namespace {

// The previous version's name for a record's address, and the entry it
// parked a key under.
std::string parked_entry(std::string_view endpoint, std::string_view name) {
    return fmt::format("{}{}:{}", kParkedPrefix, util::sha256_hex(endpoint).substr(0, 16), name);
}

std::string old_model_endpoint(const gateway::ModelProfile& m) {
    std::string url = util::trim(m.base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return identity_text(Json::array({m.kind, url}));
}

std::string old_mcp_endpoint(const mcp::McpServerConfig& s) {
    return identity_text(Json::array({s.transport, s.url, s.command, s.args}));
}

std::string old_im_endpoint(const im::ImChannelConfig& c) {
    return identity_text(Json::array({c.kind, util::trim(c.outbound_webhook_url)}));
}

// Binds the key parked for `endpoint` to the slot when the slot holds none.
Status unpark(SecretStore& secrets, const KeySlot& slot, std::string_view endpoint) {
    const std::string parked = parked_entry(endpoint, slot.name);
    if (!has_secret(secrets, parked) || key_state(secrets, slot) != SecretFor::none) return ok();
    // An entry that does not open stays where it is: nothing could send it.
    auto value = dpapi_decrypt_secret(secrets, parked);
    if (!value) return ok();
    TRY_VOID(store_key(secrets, slot, *value));
    return delete_secret(secrets, parked);
}

}  // namespace

Status bind_parked_keys(SecretStore& secrets, const std::vector<gateway::ModelProfile>& models,
                        const mcp::McpServerList& servers, const im::ImChannelList& channels) {
    bool any = false;
    for (const auto& name : secret_names(secrets)) {
        if (name.starts_with(kHostMarkerPrefix)) TRY_VOID(delete_secret(secrets, name));
        any = any || name.starts_with(kParkedPrefix);
    }
    if (!any) return ok();
    for (const auto& m : models)
        TRY_VOID(unpark(secrets, model_key_slot(m), old_model_endpoint(m)));
    if (has_secret(secrets, kParkedBoundMarker)) return ok();
    for (const auto& s : servers) {
        TRY_VOID(unpark(secrets, mcp_token_slot(s), old_mcp_endpoint(s)));
        TRY_VOID(unpark(secrets, mcp_refresh_slot(s), old_mcp_endpoint(s)));
    }
    for (const auto& c : channels) TRY_VOID(unpark(secrets, im_secret_slot(c), old_im_endpoint(c)));
    return dpapi_encrypt_secret(secrets, kParkedBoundMarker, "1");
}

}  // namespace tq::core
