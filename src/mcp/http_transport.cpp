/*
 * Makes one MCP call over HTTP as a complete short session: initialize, the initialized notice,
 * the wanted method, then a DELETE to end it. Session builds the requests and carries the session
 * id and protocol version learned from the first reply into the later ones. Replies may be plain
 * JSON or an event stream, and both are reduced to the JSON-RPC result or an error text. Nothing
 * is kept between calls.
 */
#include "mcp/http_transport.hpp"

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::mcp {
namespace {

using Json = json::Json;

constexpr int kMaxRedirects = 10;

// What one POST or DELETE gave back.
struct Exchange {
    util::HttpHeaders headers;
    std::string body;
};

std::string authorization_value(const std::string& secret) {
    // A secret with a space is taken as a full header value, so "Basic abc" goes out as it is,
    // while "abc" becomes "Bearer abc".
    return secret.find(' ') != std::string::npos ? secret : "Bearer " + secret;
}

// Visible ASCII and tabs only, lower-cased; anything else counts as empty.
std::string content_type_of(const util::HttpHeaders& headers) {
    auto it = headers.find("content-type");
    if (it == headers.end()) return {};
    for (char c : it->second)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return {};
    return util::to_lower_ascii(it->second);
}

// Holds references to the client and the secret, so it must not outlive the arguments of
// mcp_http_request.
struct Session {
    const util::HttpClient& client;
    std::string url;
    const std::optional<std::string>& secret;
    std::optional<std::string> protocol_version;
    std::optional<std::string> session_id;

    util::HttpRequest request(std::string method, std::string body) const {
        util::HttpRequest req;
        req.method = std::move(method);
        req.url = url;
        // The server's address as the user configured it; a redirect to
        // another origin is the server's word and is guarded.
        req.reach = util::Reach::UserConfigured;
        req.headers = {{"Accept", "application/json, text/event-stream"}};
        // The closing DELETE has no body and so names no content type.
        if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
        if (secret) req.headers.emplace_back("Authorization", authorization_value(*secret));
        // This header and the next are absent from the initialize request, because their values
        // come from its reply.
        if (protocol_version) req.headers.emplace_back("MCP-Protocol-Version", *protocol_version);
        if (session_id) req.headers.emplace_back("Mcp-Session-Id", *session_id);
        req.body = std::move(body);
        req.total_timeout = kHttpCallTimeout;
        req.max_body_bytes = kHttpMaxBody;
        req.follow_redirects = true;
        req.max_redirects = kMaxRedirects;
        return req;
    }

    Result<Exchange> post(const Json& message) const {
        auto req = request("POST", json::write_compact(message));
        int status = 0;
        // Tells whether the response head arrived, which separates a failed connection from a
        // failure while reading the body.
        bool head_in = false;
        // A failing status is reported without reading its body.
        req.on_headers = [&](int s, const util::HttpHeaders&) {
            head_in = true;
            status = s;
            return s >= 200 && s <= 299;
        };
        auto res = client.send(req);
        // Three cases: a 2xx head means the body broke off, no head means the connection failed,
        // and a head with another status falls through to the status check, since on_headers
        // itself stopped that transfer.
        if (!res) {
            if (head_in && status >= 200 && status <= 299)
                return fail(fmt::format("读取 MCP 响应失败: {}", res.error().message));
            if (!head_in) return fail(fmt::format("MCP HTTP 连接失败: {}", res.error().message));
        }
        if (status < 200 || status > 299) return fail(fmt::format("MCP HTTP 状态码 {}", status));
        return Exchange{std::move(res->headers), std::move(res->body)};
    }

    void close() const {
        // Without a session id from the server there is nothing to end.
        if (!session_id) return;
        auto req = request("DELETE", "");
        (void)client.send(req);
    }
};

Json message(std::optional<int> id, std::string_view method, const Json* params) {
    Json msg = Json::object();
    // A message without an id is a JSON-RPC notification, which expects no reply.
    if (id) msg["id"] = *id;
    msg["jsonrpc"] = "2.0";
    msg["method"] = method;
    if (params) msg["params"] = *params;
    return msg;
}

Result<Json> reply_of(const Exchange& ex) {
    // Invalid UTF-8 is cleaned first, so that a stray byte in tool output does not make the parse
    // fail.
    std::string body = util::sanitize_utf8(ex.body);
    Json reply;
    if (content_type_of(ex.headers).find("text/event-stream") != std::string::npos) {
        reply = TRY(reply_from_event_stream(body));
    } else {
        auto parsed = json::parse(body);
        if (!parsed) return fail(fmt::format("MCP JSON-RPC 响应解析失败: {}", parsed.error()));
        reply = std::move(*parsed);
    }
    if (reply.is_object()) {
        // An error wins over a result. A reply with neither, or one that is not an object, is
        // returned whole.
        if (auto err = reply.find("error"); err != reply.end())
            return fail(fmt::format("MCP 返回错误: {}", json::write_compact(*err)));
        if (auto result = reply.find("result"); result != reply.end()) return *result;
    }
    return reply;
}

}  // namespace

Result<Json> reply_from_event_stream(std::string_view body) {
    std::optional<Json> reply;
    size_t start = 0;
    // The <= together with the size + 1 below ends the loop properly: a last line without a
    // newline is still read, and an empty body gives one empty line that is skipped.
    while (start <= body.size()) {
        size_t nl = body.find('\n', start);
        std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = util::trim_view(line);
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        auto value = json::parse(util::trim_view(line.substr(5)));
        // Each data line is parsed by itself. Those that do not parse are skipped, and so are the
        // server's own requests and notifications, which carry "method".
        if (!value || !value->is_object() || value->contains("method")) continue;
        // A later reply replaces an earlier one, so the last in the stream is returned.
        if (value->contains("result") || value->contains("error")) reply = std::move(*value);
    }
    if (!reply) return fail("MCP Streamable HTTP SSE 中未找到有效 JSON-RPC 帧");
    return std::move(*reply);
}

Result<Json> mcp_http_request(const util::HttpClient& client, std::string_view url_in,
                              const std::optional<std::string>& secret, std::string_view method,
                              const Json& params) {
    const std::string url = util::trim(url_in);
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return fail("MCP HTTP URL 必须以 http:// 或 https:// 开头");

    Session session{client, url, secret, std::nullopt, std::nullopt};
    static const Json kInit = {{"capabilities", Json::object()},
                               {"clientInfo", {{"name", "tavro-qenta"}, {"version", "2.0.0"}}},
                               {"protocolVersion", "2024-11-05"}};
    auto init = TRY(session.post(message(1, "initialize", &kInit)));
    // Taken before the reply is judged, so that a session opened by a failed initialize can still
    // be closed.
    if (auto it = init.headers.find("mcp-session-id"); it != init.headers.end()) session.session_id = it->second;
    auto init_result = reply_of(init);
    if (!init_result) {
        session.close();
        return fail(init_result.error());
    }
    if (init_result->is_object()) {
        auto v = init_result->find("protocolVersion");
        // Later requests name the version the server answered with, which may differ from the one
        // offered. If it gave none, the header is left out.
        if (v != init_result->end() && v->is_string()) session.protocol_version = v->get<std::string>();
    }
    (void)session.post(message(std::nullopt, "notifications/initialized", nullptr));
    // The request uses id 2, as initialize used 1. The session is closed before the answer is
    // examined, so it ends on success and failure alike.
    auto answer = session.post(message(2, method, &params));
    session.close();
    if (!answer) return fail(answer.error());
    return reply_of(*answer);
}

}  // namespace tq::mcp
