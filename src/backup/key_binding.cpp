/*
 * Decides, when a list of records replaces this machine's own, which stored secrets each incoming
 * record may use. For models, MCP servers and IM channels, each record is reduced to an id and an
 * endpoint string. bind_keys compares the two lists, moves keys between the record slots and
 * parked entries, and bind_records then sets the key flags and writes warnings. HTTP tools share
 * variables by name, so no secret moves for them: the headers are rewritten or removed instead.
 * The secret store is the shared state, and parking has to finish before parked keys are taken
 * back.
 */
#include "backup/key_binding.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

#include "core/secret_store.hpp"
#include "mcp/oauth.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::backup {

namespace {

// What the binding needs of any keyed record.
struct KeyedRecord {
    std::string id, endpoint;
};

using SecretNames = std::function<std::vector<std::string>(std::string_view id)>;

constexpr std::string_view kUnboundEndpoint = "unbound";

// The unbound tag stays readable and the others are 16 hex digits. Since "unbound" is not hex, a
// hashed endpoint cannot produce the same entry name.
std::string endpoint_tag(std::string_view endpoint) {
    return endpoint == kUnboundEndpoint ? std::string(kUnboundEndpoint)
                                        : util::sha256_hex(endpoint).substr(0, 16);
}

std::string parked_name(std::string_view endpoint, std::string_view name) {
    return fmt::format("parked:{}:{}", endpoint_tag(endpoint), name);
}

// A secret variable in use at a host stays bound to it after its tools are
// replaced, so the restore's safety snapshot finds it bound again.
std::string bound_marker(std::string_view var, std::string_view host) {
    return fmt::format("bound:{}:{}", endpoint_tag(host), tools::http_secret_key(var));
}

// An entry that does not open cannot be sent either: it stays where it is.
Status move_secret(core::SecretStore& secrets, std::string_view from, std::string_view to) {
    // The copy is written before the source is deleted, so a failed write leaves the key where it
    // was. An unreadable entry also returns ok, which means ok alone does not prove that the key
    // moved.
    auto value = core::dpapi_decrypt_secret(secrets, from);
    if (!value) return ok();
    TRY_VOID(core::dpapi_encrypt_secret(secrets, to, *value));
    return core::delete_secret(secrets, from);
}

// Moves keys between the records' slots and the parked entries; answers the
// ids of restored records that lost the key this machine held for that id.
Result<std::set<std::string>> bind_keys(core::SecretStore& secrets,
                                        const std::vector<KeyedRecord>& current,
                                        const std::vector<KeyedRecord>& restored,
                                        const SecretNames& names) {
    // emplace keeps the first record when an id is repeated, so one endpoint per id decides the
    // binding.
    std::map<std::string, std::string> current_at, restored_at;
    for (const auto& c : current) current_at.emplace(c.id, c.endpoint);
    for (const auto& r : restored) restored_at.emplace(r.id, r.endpoint);

    std::set<std::string> lost;
    // Parking runs over the whole current list before any key is taken back. Taking back needs an
    // empty slot, and the slot of a changed record still holds the key of its old endpoint until
    // this loop has run.
    for (const auto& [id, endpoint] : current_at) {
        auto it = restored_at.find(id);
        if (it != restored_at.end() && it->second == endpoint) continue;
        for (const auto& name : names(id)) {
            if (!core::has_secret(secrets, name)) continue;
            TRY_VOID(move_secret(secrets, name, parked_name(endpoint, name)));
            // An id that is absent from the restored list has its key parked too, but there is no
            // record to warn about, so it is not counted as lost.
            if (it != restored_at.end()) lost.insert(id);
        }
    }
    for (const auto& [id, endpoint] : restored_at) {
        const auto names_of_id = names(id);
        // No current record vouches for a key found under this id, so it is parked as unbound
        // first. That also frees the slot for a key parked earlier under this record's endpoint.
        if (!current_at.contains(id))
            for (const auto& name : names_of_id) TRY_VOID(park_orphan_key(secrets, name));
        bool back = false;
        for (const auto& name : names_of_id) {
            const std::string parked = parked_name(endpoint, name);
            if (core::has_secret(secrets, name) || !core::has_secret(secrets, parked)) continue;
            TRY_VOID(move_secret(secrets, parked, name));
            // Asks the store again because move_secret answers ok for an entry it could not open.
            back = back || core::has_secret(secrets, name);
        }
        // One returned secret is enough to clear the loss, even where an id has two names, as MCP
        // servers do.
        if (back) lost.erase(id);
    }
    return lost;
}

// Serialising as a JSON array keeps the field borders: the args ["a b"] and ["a", "b"] give
// different endpoints, which plain joining would blur.
std::string mcp_endpoint(const mcp::McpServerConfig& s) {
    return json::Json::array({s.transport, s.url, s.command, s.args}).dump();
}

std::string im_endpoint(const im::ImChannelConfig& c) {
    return json::Json::array({c.kind, util::trim(c.outbound_webhook_url)}).dump();
}

template <class T, class Endpoint>
std::vector<KeyedRecord> keyed(const std::vector<T>& records, Endpoint endpoint) {
    std::vector<KeyedRecord> out;
    for (const auto& r : records) out.push_back({r.id, endpoint(r)});
    return out;
}

// Binds one kind of record and sets its key flag from the first secret name;
// `lost_text` names a record that came back without this machine's key.
template <class T, class Endpoint>
Status bind_records(core::SecretStore& secrets, const std::vector<T>& current,
                    std::vector<T>& restored, Endpoint endpoint, const SecretNames& names,
                    bool T::*flag, std::string_view lost_text, std::vector<std::string>& warnings) {
    auto lost = TRY(bind_keys(secrets, keyed(current, endpoint), keyed(restored, endpoint), names));
    for (auto& r : restored) {
        // The flag follows the first name only, so each names function must return at least one
        // name and put the main secret first.
        r.*flag = core::has_secret(secrets, names(r.id).front());
        // erase answers 1 only the first time, so a repeated id is warned about once.
        if (lost.erase(r.id)) warnings.push_back(fmt::format(fmt::runtime(lost_text), r.name));
    }
    return ok();
}

std::string http_tool_host(const tools::HttpToolSpec& tool) {
    auto parsed = tools::parse_endpoint_url(tool.url);
    return parsed ? parsed->host : std::string();
}

}  // namespace

std::string model_endpoint(std::string_view kind, std::string_view base_url) {
    std::string url = util::trim(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return json::Json::array({kind, url}).dump();
}

// Record endpoints built here are JSON arrays and get hashed tags, so bind_keys does not find a
// key parked under the unbound tag again.
Status park_orphan_key(core::SecretStore& secrets, std::string_view name) {
    if (!core::has_secret(secrets, name)) return ok();
    return move_secret(secrets, name, parked_name(kUnboundEndpoint, name));
}

Status bind_model_keys(core::SecretStore& secrets,
                       const std::vector<gateway::ModelProfile>& current,
                       std::vector<gateway::ModelProfile>& restored,
                       std::vector<std::string>& warnings) {
    const auto endpoint = [](const gateway::ModelProfile& m) {
        return model_endpoint(m.kind, m.base_url);
    };
    const auto names = [](std::string_view id) {
        return std::vector<std::string>{gateway::model_key_secret_name(id)};
    };
    return bind_records(
        secrets, current, restored, endpoint, names, &gateway::ModelProfile::has_api_key,
        "模型「{}」的地址与本机不同，未沿用本机保存的 API Key，请重新填写", warnings);
}

Status bind_mcp_keys(core::SecretStore& secrets, const mcp::McpServerList& current,
                     mcp::McpServerList& restored, std::vector<std::string>& warnings) {
    const auto names = [](std::string_view id) {
        // The order matters: has_auth_secret is set from the first name, while the refresh key is
        // only moved along with it.
        return std::vector<std::string>{mcp::mcp_secret_key(id), mcp::mcp_refresh_key(id)};
    };
    return bind_records(
        secrets, current, restored, mcp_endpoint, names, &mcp::McpServerConfig::has_auth_secret,
        "MCP 服务器「{}」的启动命令或地址与本机不同，未沿用本机保存的凭据，请重新填写", warnings);
}

Status bind_im_keys(core::SecretStore& secrets, const im::ImChannelList& current,
                    im::ImChannelList& restored, std::vector<std::string>& warnings) {
    const auto names = [](std::string_view id) {
        return std::vector<std::string>{im::channel_secret_key(id)};
    };
    return bind_records(
        secrets, current, restored, im_endpoint, names, &im::ImChannelConfig::has_secret,
        "IM 通道「{}」的发送地址与本机不同，未沿用本机保存的密钥，请重新填写", warnings);
}

void bind_http_secret_vars(core::SecretStore& secrets, const tools::HttpToolList& current,
                           tools::HttpToolList& restored, std::vector<std::string>& warnings) {
    // Hosts are collected from the current tools before any restored tool is judged. The map
    // covers this run even if writing a marker fails; the marker carries the binding to later
    // runs, when the tool may be gone.
    std::map<std::string, std::set<std::string>> hosts_of;
    for (const auto& t : current)
        for (const auto& h : t.headers) {
            if (!h.env_key) continue;
            const std::string host = http_tool_host(t);
            hosts_of[*h.env_key].insert(host);
            const std::string marker = bound_marker(*h.env_key, host);
            if (core::has_secret(secrets, tools::http_secret_key(*h.env_key)) &&
                !core::has_secret(secrets, marker))
                (void)core::dpapi_encrypt_secret(secrets, marker, "1");
        }
    const auto usable = [&](const std::string& var, const std::string& host) {
        // A variable without a value has nothing to send, so any host may name it.
        if (!core::has_secret(secrets, tools::http_secret_key(var))) return true;
        auto it = hosts_of.find(var);
        return (it != hosts_of.end() && it->second.contains(host)) ||
               core::has_secret(secrets, bound_marker(var, host));
    };
    for (auto& t : restored) {
        const std::string host = http_tool_host(t);
        std::erase_if(t.headers, [&](tools::HttpToolHeader& h) {
            if (!h.env_key || usable(*h.env_key, host)) return false;
            // The per-host name is offered only if it differs from the refused one and is itself
            // empty or already bound to this host. Otherwise the header is removed.
            const std::string fresh = tools::per_host_env_key(*h.env_key, host);
            if (fresh != *h.env_key && usable(fresh, host)) {
                warnings.push_back(
                    fmt::format("HTTP 工具「{}」的地址与本机不同，未沿用本机保存的密钥变量 "
                                "{}，请为 {} 重新填写",
                                t.name, *h.env_key, fresh));
                h.env_key = fresh;
                return false;
            }
            warnings.push_back(
                fmt::format("HTTP 工具「{}」的地址与本机不同，未沿用本机保存的密钥变量 "
                            "{}，已移除请求头 {}，请重新添加",
                            t.name, *h.env_key, h.name));
            return true;
        });
    }
}

}  // namespace tq::backup
