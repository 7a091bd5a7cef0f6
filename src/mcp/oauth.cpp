/*
 * Connects a remote MCP server through the user's browser and stores the tokens it grants. The
 * command copies the server record, then the flow binds a loopback listener, finds the endpoints,
 * obtains a client id if none was given, opens the authorisation page and waits for the redirect.
 * Only then is the code exchanged, the tokens stored and the browser answered. The PKCE pair,
 * state and redirect URI are made once per run and must stay the same from the authorisation URL
 * to the exchange. Afterwards the command locks the list again to enable the server and save it.
 */
#include "mcp/oauth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "backup/held_records.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "gateway/request_shapes.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/oauth_callback.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace tq::mcp {
namespace {

using Json = json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDiscoveryTimeout = 10s;
constexpr auto kRegistrationTimeout = 12s;
constexpr auto kTokenTimeout = 15s;
// 1u << 20 is 1,048,576 bytes, the same body limit for discovery, registration and token requests.
constexpr size_t kMaxAnswerBytes = 1u << 20;
// Limits how much of a failed token answer is quoted in the error message.
constexpr size_t kTokenErrorChars = 180;
constexpr int kMinWaitSeconds = 5;
constexpr int kMaxWaitSeconds = 300;
constexpr std::string_view kClientName = "Tavro Qenta";
constexpr std::string_view kJsonAccept = "application/json";

// Guards the slot below. Both accessors copy or move the whole value under it, so a running flow
// keeps the environment it began with even if another is set meanwhile.
std::mutex g_env_mutex;
OAuthEnv& env_slot() {
    static OAuthEnv env;
    return env;
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Visible ASCII and tabs only.
bool plain_header(std::string_view v) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail
    // the lower bound, as unsigned ones the upper.
    return std::ranges::all_of(v, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

util::HttpRequest json_get(std::string url, std::string_view accept) {
    util::HttpRequest req;
    req.url = std::move(url);
    req.headers = {{"Accept", std::string(accept)}};
    req.total_timeout = kDiscoveryTimeout;
    req.max_body_bytes = kMaxAnswerBytes;
    return req;
}

// The MCP server's own origin is the address the user configured; any other
// address in its answers is the server's word and is held to public ones.
util::Reach reach_of(std::string_view url, std::string_view server_url) {
    // Compares origins, not whole URLs: two paths on one host and port match, and an explicit 443
    // on https equals no port. If either address fails validation, the stricter Public reach
    // applies.
    auto a = validate_oauth_endpoint(url);
    auto b = validate_oauth_endpoint(server_url);
    return a && b && util::to_lower_ascii(*a) == util::to_lower_ascii(*b)
               ? util::Reach::UserConfigured
               : util::Reach::Public;
}

util::HttpRequest json_get(std::string url, std::string_view accept, std::string_view server_url) {
    auto req = json_get(std::move(url), accept);
    // Reads req.url because the url parameter has already been moved into the request.
    req.reach = reach_of(req.url, server_url);
    return req;
}

// The pointer leads into v, so v must outlive it and stay unchanged; calling this on a temporary
// would leave it dangling. A non-object gives null, just like a missing key.
const Json* member(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A member of another type reads as empty, so callers cannot tell it from a missing one.
std::string text_member(const Json& v, std::string_view key) {
    const Json* m = member(v, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The resource-metadata URL: named by the server's 401 challenge, else the
// well-known document on the server's origin.
Result<std::string> resource_metadata_url(const util::HttpClient& http, std::string_view server_url) {
    // This probe may fail without ending discovery: no answer, no challenge header, a header with
    // unusual bytes or one naming no URL all lead to the well-known address below.
    auto probe =
        json_get(std::string(server_url), "application/json, text/event-stream", server_url);
    probe.on_headers = [](int, const util::HttpHeaders&) { return false; };  // only the head matters
    if (auto res = http.send(probe))
        if (auto challenge = res->header("www-authenticate"); challenge && plain_header(*challenge))
            if (auto url = extract_resource_metadata(*challenge)) return *url;
    // Validation reduces the URL to its origin, so a server at /mcp has its document looked up at
    // the root of the host. A URL that is not valid http or https ends discovery here.
    return TRY(validate_oauth_endpoint(server_url)) + "/.well-known/oauth-protected-resource";
}

Result<Json> authorization_server_metadata(const util::HttpClient& http, std::string_view issuer,
                                           std::string_view server_url) {
    // Tries each address in turn and takes the first 2xx answer that parses as JSON; whether it
    // holds the needed endpoints is checked by discover_oauth_endpoints. If none does, an HTTP
    // status is reported in preference to a transport failure, even when the failure came later.
    std::optional<int> last_status;
    std::string last_failure;
    for (const auto& url : oauth_metadata_urls(issuer)) {
        auto res = http.send(json_get(url, kJsonAccept, server_url));
        if (!res) {
            last_failure = res.error().message;
            continue;
        }
        if (!is_2xx(res->status)) {
            last_status = res->status;
            continue;
        }
        if (auto doc = json::parse(util::sanitize_utf8(res->body))) return std::move(*doc);
    }
    if (last_status) return fail(fmt::format("读取授权服务器元数据失败（HTTP {}）", *last_status));
    return fail(fmt::format("读取授权服务器元数据失败: {}", last_failure));
}

Result<std::string> register_client(const util::HttpClient& http, const OAuthEndpoints& ep,
                                    const std::string& redirect_uri) {
    // Also reached for the code host when the caller's client id is blank, since that path fills
    // in no registration address.
    if (util::trim(ep.registration).empty())
        return fail("该服务不支持动态客户端注册（DCR），请提供预注册的 Client ID");
    Json body = Json::object();
    body["client_name"] = kClientName;
    body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
    body["redirect_uris"] = Json::array({redirect_uri});
    body["response_types"] = Json::array({"code"});
    // Registers a public client: it has no secret to present, and the PKCE verifier ties the
    // exchange to this run instead.
    body["token_endpoint_auth_method"] = "none";
    util::HttpRequest req;
    req.method = "POST";
    req.url = ep.registration;
    req.reach = reach_of(req.url, ep.server);
    req.total_timeout = kRegistrationTimeout;
    req.max_body_bytes = kMaxAnswerBytes;
    gateway::post_json(req, body);
    auto res = http.send(req);
    if (!res) return fail(fmt::format("动态客户端注册失败: {}", res.error().message));
    if (!is_2xx(res->status)) return fail(fmt::format("动态客户端注册返回 HTTP {}", res->status));
    auto doc = json::parse(util::sanitize_utf8(res->body));
    if (!doc) return fail(fmt::format("解析客户端注册响应失败: {}", doc.error()));
    std::string client_id = text_member(*doc, "client_id");
    if (client_id.empty()) return fail("动态客户端注册响应缺少 client_id");
    return client_id;
}

// What the exchange yields: access is trimmed and not empty, an empty refresh means none was
// issued, and expires_in stays 0 when no usable lifetime was given.
struct Tokens {
    std::string access;
    std::string refresh;
    std::string scope;
    uint64_t expires_in = 0;
};

Result<Tokens> exchange_code(const util::HttpClient& http, const OAuthEndpoints& ep, const std::string& code,
                             const std::string& redirect_uri, const std::string& client_id,
                             const std::optional<std::string>& client_secret, const PkcePair& pkce) {
    // redirect_uri and client_id must be the same values sent in the authorisation URL, and the
    // verifier must be the one its challenge was made from; otherwise the server refuses the code.
    std::vector<std::pair<std::string_view, std::string>> form = {
        {"grant_type", "authorization_code"}, {"code", code},           {"redirect_uri", redirect_uri},
        {"client_id", client_id},             {"code_verifier", pkce.verifier}};
    // A blank secret counts as none, so a public client does not send an empty client_secret.
    if (client_secret && !util::trim(*client_secret).empty()) form.emplace_back("client_secret", util::trim(*client_secret));
    if (!ep.resource.empty()) form.emplace_back("resource", ep.resource);
    std::string body;
    // Only the values are encoded; the names are fixed words that need no escaping.
    for (const auto& [name, value] : form)
        body += fmt::format("{}{}={}", body.empty() ? "" : "&", name, util::url_query_encode(value));

    util::HttpRequest req;
    req.method = "POST";
    req.url = ep.token;
    // The token address came from metadata, so it is held to public addresses unless it shares the
    // MCP server's origin. For the code host ep.server is empty, which also gives Public.
    req.reach = reach_of(req.url, ep.server);
    req.headers = {{"Accept", std::string(kJsonAccept)}, {"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = std::move(body);
    req.total_timeout = kTokenTimeout;
    req.max_body_bytes = kMaxAnswerBytes;
    auto res = http.send(req);
    if (!res) return fail(fmt::format("换取 OAuth Token 失败: {}", res.error().message));
    // Cleaned before the status check because the text is quoted in the error message as well as
    // parsed.
    const std::string text = util::sanitize_utf8(res->body);
    if (!is_2xx(res->status))
        return fail(fmt::format("换取 OAuth Token 失败（HTTP {}）：{}", res->status, util::take_chars(text, kTokenErrorChars)));
    auto doc = json::parse(text);
    if (!doc) return fail(fmt::format("解析 Token 响应 JSON 失败: {}", doc.error()));

    Tokens t;
    t.access = util::trim(text_member(*doc, "access_token"));
    if (t.access.empty()) return fail("Token 响应中未包含 access_token");
    // The token travels in a request header later: no line breaks or NULs.
    if (t.access.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return fail("Token 响应中的 access_token 含非法控制字符");
    t.refresh = util::trim(text_member(*doc, "refresh_token"));
    const Json* scope = member(*doc, "scope");
    // In OAuth an answer may omit the scope when it equals the one requested, so the requested
    // scope stands in.
    t.scope = scope && scope->is_string() ? scope->get<std::string>() : ep.scope;
    // 3600 is kept, while -1, 3600.5 and the string "3600" leave the lifetime at 0. The sign is
    // checked before the conversion, since a negative number would turn into a huge unsigned one.
    if (const Json* exp = member(*doc, "expires_in"); exp && (exp->is_number_unsigned() || (exp->is_number_integer() && exp->get<int64_t>() >= 0)))
        t.expires_in = exp->get<uint64_t>();
    return t;
}

std::string authorization_url(const OAuthEndpoints& ep, const std::string& client_id, const std::string& redirect_uri,
                              const std::string& state, const PkcePair& pkce) {
    using util::url_query_encode;
    std::string url = ep.authorization;
    // An endpoint may carry its own query: one ending in ?tenant=a goes on with "&", a plain one
    // starts with "?".
    url += ep.authorization.find('?') != std::string::npos ? "&" : "?";
    url += fmt::format("response_type=code&client_id={}&redirect_uri={}&state={}&code_challenge={}&code_challenge_method=S256",
                       url_query_encode(client_id), url_query_encode(redirect_uri), url_query_encode(state),
                       url_query_encode(pkce.challenge));
    // Empty resource and scope are left out altogether instead of being sent as blank parameters.
    if (!ep.resource.empty()) url += "&resource=" + url_query_encode(ep.resource);
    if (!ep.scope.empty()) url += "&scope=" + url_query_encode(ep.scope);
    return url;
}

// The fixed port when preferred and free, else any free port.
Result<CallbackListener> bind_listener(bool prefer_fixed, uint16_t fixed_port) {
    // A fixed port that cannot be bound is not an error. The caller must therefore ask the
    // listener for its real port and not assume the fixed one.
    if (prefer_fixed)
        if (auto fixed = CallbackListener::bind(fixed_port)) return std::move(*fixed);
    // Port 0 lets the system choose a free port.
    auto any = CallbackListener::bind(0);
    if (!any) return fail(fmt::format("启动本地 OAuth 回调监听失败: {}", any.error()));
    return std::move(*any);
}

// Steps after the redirect: its parameters, the token exchange and storage.
Result<OAuthFlowResult> finish_flow(const util::HttpClient& http, core::SecretStore& secrets,
                                    const McpServerConfig& server, const CallbackParams& cb,
                                    const std::string& state, const OAuthEndpoints& ep,
                                    const std::string& redirect_uri, const std::string& client_id,
                                    const std::optional<std::string>& client_secret,
                                    const PkcePair& pkce) {
    if (!cb.error.empty()) return fail(fmt::format("授权服务返回错误：{}", cb.error));
    // Checked before the code is used, so a redirect belonging to another run is not exchanged for
    // tokens.
    if (cb.state != state) return fail(std::string(kCallbackStateMismatchText));
    if (util::trim(cb.code).empty()) return fail("OAuth 回调缺少授权码 code");
    const Tokens tokens = TRY(exchange_code(http, ep, cb.code, redirect_uri, client_id, client_secret, pkce));
    // Failing to store the access token fails the flow. The refresh token comes second and its
    // failure is ignored, as the connection already works without it.
    TRY_VOID(core::store_key(secrets, core::mcp_token_slot(server), tokens.access));
    if (!tokens.refresh.empty())
        (void)core::store_key(secrets, core::mcp_refresh_slot(server), tokens.refresh);
    return OAuthFlowResult{server.id, tokens.scope, !tokens.refresh.empty(), tokens.expires_in};
}

}  // namespace

std::string mcp_refresh_key(std::string_view server_id) { return fmt::format("mcp_refresh:{}", server_id); }

OAuthEnv oauth_env() {
    std::lock_guard lock(g_env_mutex);
    return env_slot();
}

// Affects flows started afterwards; the command takes its copy through oauth_env before it begins.
void set_oauth_env(OAuthEnv env) {
    std::lock_guard lock(g_env_mutex);
    env_slot() = std::move(env);
}

Result<std::string> validate_oauth_endpoint(std::string_view text) {
    const std::string url = util::trim(text);
    const std::string lower = util::to_lower_ascii(url);
    const bool web_scheme = lower.starts_with("http://") || lower.starts_with("https://");
    auto parsed = util::parse_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
        // A web scheme with nothing where the host belongs names no host.
        if (web_scheme) {
            const std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
            if (rest.empty() || std::string_view("/?#:").find(rest.front()) != std::string_view::npos)
                return fail("OAuth 端点缺少主机名");
        }
        if (!parsed || !web_scheme) return fail("OAuth 端点必须为 http:// 或 https://");
    }
    if (parsed->host.empty()) return fail("OAuth 端点缺少主机名");
    // An IPv6 host gets its brackets back; without them its colons would run into the port.
    std::string origin = fmt::format("{}://{}", parsed->scheme,
                                     parsed->ipv6_literal ? fmt::format("[{}]", parsed->host) : parsed->host);
    const uint16_t default_port = parsed->scheme == "https" ? 443 : 80;
    if (parsed->port && *parsed->port != default_port) origin += fmt::format(":{}", *parsed->port);
    return origin;
}

// For an issuer with path /tenant the well-known part is tried between host and path and then
// after the path, first for OAuth metadata and then for OpenID: four URLs. Without a path the two
// placements coincide and two URLs remain. Trailing slashes are removed first, so /tenant/ and
// /tenant give the same list.
std::vector<std::string> oauth_metadata_urls(std::string_view issuer) {
    std::string base = util::trim(issuer);
    while (base.ends_with('/')) base.pop_back();
    auto origin = validate_oauth_endpoint(base);
    // An issuer without a valid origin still gives one URL to try, so the list is not empty and
    // the caller gets a request failure to report.
    if (!origin) return {base + "/.well-known/oauth-authorization-server"};
    std::string path;
    if (auto parsed = util::parse_url(base)) path = parsed->path;
    while (path.ends_with('/')) path.pop_back();
    if (path.empty())
        return {*origin + "/.well-known/oauth-authorization-server", *origin + "/.well-known/openid-configuration"};
    return {*origin + "/.well-known/oauth-authorization-server" + path, base + "/.well-known/oauth-authorization-server",
            *origin + "/.well-known/openid-configuration" + path, base + "/.well-known/openid-configuration"};
}

PkcePair make_pkce_pair() {
    // Each UUID without dashes is 32 hex digits, or 16 bytes. Two give 32 bytes, which make 43
    // base64url characters without padding, the shortest verifier PKCE allows; a single UUID would
    // be too short.
    std::string bytes;
    for (int i = 0; i < 2; ++i) {
        auto raw = util::hex_decode(util::replace_all(util::uuid_v4(), "-", ""));
        bytes += raw ? *raw : std::string();
    }
    PkcePair pair;
    pair.verifier = util::base64url_encode(bytes);
    // The hash covers the encoded verifier text, not the raw bytes, because the server repeats it
    // over the code_verifier string it receives.
    pair.challenge = util::base64url_encode(util::sha256(pair.verifier));
    return pair;
}

std::optional<std::string> extract_resource_metadata(std::string_view header_value) {
    // Matches in any letter case but needs a quoted, non-empty value; an unquoted one gives
    // nullopt and discovery falls back to the well-known address. The pattern is compiled once, on
    // first use.
    static const util::Regex pattern =
        util::Regex::must(R"re((?i)resource_metadata\s*=\s*"([^"]+)")re", "resource_metadata challenge", 100000);
    auto m = pattern.find(header_value);
    if (!m) return std::nullopt;
    return std::string(m->group(1));
}

Result<OAuthEndpoints> discover_oauth_endpoints(const util::HttpClient& http, std::string_view server_url) {
    const std::string metadata_url = TRY(resource_metadata_url(http, server_url));
    auto res = http.send(json_get(metadata_url, kJsonAccept, server_url));
    if (!res) return fail(fmt::format("读取 OAuth 资源元数据失败: {}", res.error().message));
    if (!is_2xx(res->status))
        return fail(fmt::format(
            "该服务器未提供 OAuth 2.1 元数据（HTTP {}），若需 API Key 请点击「编辑」直接填写鉴权密钥", res->status));
    auto resource_meta = json::parse(util::sanitize_utf8(res->body));
    if (!resource_meta) return fail("该服务器不支持 OAuth 2.1 自动授权，请点击「编辑」直接填写 API Key / Bearer Token");

    std::string issuer;
    // The first entry of a non-empty array decides. If that entry is not a string the issuer stays
    // empty and discovery fails, without trying the singular key, which serves when the array is
    // missing or empty.
    const Json* servers = member(*resource_meta, "authorization_servers");
    if (servers && servers->is_array() && !servers->empty()) {
        if ((*servers)[0].is_string()) issuer = (*servers)[0].get<std::string>();
    } else {
        issuer = text_member(*resource_meta, "authorization_server");
    }
    issuer = util::trim(issuer);
    if (issuer.empty()) return fail("资源元数据缺少 authorization_servers，无法自动发现授权服务器");

    const Json meta = TRY(authorization_server_metadata(http, issuer, server_url));
    // Both pointers lead into meta, which must stay alive until the strings are copied into ep.
    // The type is tested before get_ref, which throws on a mismatch.
    const Json* auth = member(meta, "authorization_endpoint");
    const Json* token = member(meta, "token_endpoint");
    if (!auth || !auth->is_string() || auth->get_ref<const std::string&>().empty() || !token || !token->is_string() ||
        token->get_ref<const std::string&>().empty())
        return fail("授权服务器元数据不完整（缺少 authorization_endpoint 或 token_endpoint）");

    OAuthEndpoints ep;
    ep.server = std::string(server_url);
    ep.authorization = auth->get<std::string>();
    ep.token = token->get<std::string>();
    ep.registration = text_member(meta, "registration_endpoint");
    // Requests just the first listed scope: ["read","write"] asks for "read".
    if (const Json* scopes = member(meta, "scopes_supported"); scopes && scopes->is_array() && !scopes->empty() &&
                                                              (*scopes)[0].is_string())
        ep.scope = (*scopes)[0].get<std::string>();
    const Json* resource = member(*resource_meta, "resource");
    // Without a string here the server's own URL names the resource. An empty string is kept, and
    // then no resource parameter is sent.
    ep.resource = resource && resource->is_string() ? resource->get<std::string>() : std::string(server_url);
    return ep;
}

// The listener comes first because its port is part of the redirect URI, which both registration
// and the authorisation URL need. It must also be listening before the browser opens. Each failure
// up to the redirect returns before any token is stored.
Result<OAuthFlowResult> run_oauth_flow(const util::HttpClient& http, core::SecretStore& secrets,
                                       const McpServerConfig& server,
                                       const std::optional<std::string>& client_id_in,
                                       const std::optional<std::string>& client_secret,
                                       int wait_seconds, bool prefer_fixed_port,
                                       const OAuthEnv& env) {
    const std::string_view server_url = server.url;
    // Closed on every path by its destructor.
    CallbackListener listener = TRY(bind_listener(prefer_fixed_port, env.fixed_port));
    auto port = listener.port();
    if (!port) return fail(fmt::format("读取本地回调端口失败: {}", port.error()));
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", *port);

    OAuthEndpoints ep;
    const auto& host = env.code_host;
    // Skips discovery for the code host, but only when the caller passed a client id.
    // Registration, resource and server stay empty on this path, so no resource is sent.
    if (client_id_in && !host.mcp_host.empty() && server_url.find(host.mcp_host) != std::string_view::npos) {
        ep.authorization = host.web_origin + "/login/oauth/authorize";
        ep.token = host.web_origin + "/login/oauth/access_token";
        ep.scope = host.scope;
    } else {
        ep = TRY(discover_oauth_endpoints(http, server_url));
    }

    // A blank client id counts as missing and leads to dynamic registration.
    std::string client_id = client_id_in ? util::trim(*client_id_in) : std::string();
    if (client_id.empty()) client_id = TRY(register_client(http, ep, redirect_uri));

    const PkcePair pkce = make_pkce_pair();
    // Made afresh for each run, passed to the listener's wait and compared again in finish_flow,
    // which links the redirect to this request.
    const std::string state = util::make_id("", 32, util::IdForm::Simple);
    TRY_VOID(core::open_authorization_url(authorization_url(ep, client_id, redirect_uri, state, pkce), env.links));

    // Keeps the wait between 5 and 300 seconds: 0 becomes 5, 180 stays, 1000 becomes 300.
    const int wait = std::clamp(wait_seconds, kMinWaitSeconds, kMaxWaitSeconds);
    // The deadline uses the steady clock, so a change of the system time neither shortens nor
    // stretches the wait. An empty result means it passed without a redirect; errors return
    // through TRY.
    auto received = TRY(listener.wait(Clock::now() + std::chrono::seconds(wait), state));
    // Frees the port before the token exchange, which can take many seconds; the received request
    // is still answered below.
    listener.close();
    if (!received) return fail("浏览器 OAuth 授权超时，请重新点击连接并在 3 分钟内完成授权");

    // The browser hears the outcome only once it is known.
    auto done = finish_flow(http, secrets, server, received->params(), state, ep, redirect_uri,
                            client_id, client_secret, pkce);
    received->answer(done ? callback_success_page() : callback_failure_page(done.error()));
    return done;
}

// Works on a copy of the record, so the list is not locked during network calls and the wait for
// the user. The lock is taken twice, briefly: to copy the record and to enable it at the end.
Result<Json> oauth_connect_command(core::AppState& state, const core::Args& args) {
    const std::string id = TRY(args.text("serverId"));
    const auto client_id = TRY(args.opt_text("clientId"));
    const auto client_secret = TRY(args.opt_text("clientSecret"));
    const auto prefer_fixed = TRY(args.opt_bool("preferFixedPort"));

    std::optional<McpServerConfig> server;
    {
        auto list = state.mcp_servers.lock();
        auto it = std::ranges::find(*list, id, &McpServerConfig::id);
        if (it != list->end()) server = *it;
    }
    if (!server) return fail("找不到该 MCP 服务器，请先从市场安装后再授权");
    // Authorising switches the server on: a held one is taken first.
    if (auto held = backup::held_refusal(state.data_dir, "mcpServer", server->id)) return fail(*held);
    if (!is_http_transport(server->transport) || util::trim(server->url).empty())
        return fail("仅远程 HTTP MCP 支持 OAuth 2.1 浏览器授权");

    const OAuthEnv env = oauth_env();
    // An explicit choice wins. Otherwise the fixed port is preferred just for the code host, and
    // even then bind_listener may fall back to another.
    const bool fixed = prefer_fixed ? *prefer_fixed
                                    : !env.code_host.mcp_host.empty() &&
                                          server->url.find(env.code_host.mcp_host) != std::string::npos;
    // On failure the command returns here, leaving the server list and its file as they were.
    const auto flow = TRY(run_oauth_flow(*state.http, state.secrets, *server, client_id,
                                         client_secret, kOAuthCommandWaitSeconds, fixed, env));
    {
        // The record is looked up again by id because the list may have changed during the flow;
        // if it is gone, nothing is enabled. Saving under the same lock keeps other edits from
        // slipping in between the change and the write.
        auto list = state.mcp_servers.lock();
        if (auto it = std::ranges::find(*list, flow.server_id, &McpServerConfig::id); it != list->end()) {
            it->enabled = true;
            // Refreshes the record's key flags from the secret store, where the flow has just put
            // the new token.
            core::set_key_flags(state.secrets, *it);
        }
        (void)save_mcp_servers(state.data_dir, *list);
    }
    core::write_log_line(state.data_dir, "INFO", fmt::format("OAuth PKCE connected for MCP: {}", flow.server_id));

    // The page learns the outcome but not the tokens themselves. An expiresIn of 0 can mean that
    // the server gave no usable lifetime.
    Json out = Json::object();
    out["ok"] = true;
    out["serverId"] = flow.server_id;
    out["scope"] = flow.scope;
    out["hasRefreshToken"] = flow.has_refresh_token;
    out["expiresIn"] = flow.expires_in;
    return out;
}

}  // namespace tq::mcp
