#pragma once
// The one outbound HTTP client. It adds nothing of its own: no User-Agent,
// no default Accept or Content-Type, no time-out and no redirects unless the
// request asks. Only http and https are spoken; the proxy comes from the
// request or the process-wide resolver; a redirect never carries
// credentials to another origin. Every hop goes through the outbound guard
// and is pinned to the address it checked, unless the caller says why the
// first address may be on this machine or its network.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.hpp"
#include "util/result.hpp"

namespace tq::util {

enum class HttpErrorKind {
    InvalidRequest,       // malformed URL or header
    UnsupportedProtocol,  // anything but http/https, also as a redirect target
    Connect,              // name lookup or TCP connect failed
    ConnectTimeout,
    Tls,
    Timeout,         // total time limit
    HeadersTimeout,  // no complete response head in time
    IdleTimeout,     // body went silent for too long
    Cancelled,
    TooLarge,  // body over max_body_bytes
    TooManyRedirects,
    RedirectRefused,  // a redirect check said no
    Blocked,          // the outbound guard refused the address
    Transfer,         // the connection broke or the peer spoke nonsense
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transfer;
    std::string message;
    // So TRY can pass it on as a plain Result error.
    operator std::string() const { return message; }
};

// Response header names are lower-cased; repeated headers keep every value.
using HttpHeaders = std::multimap<std::string, std::string>;

// What the proxy lookup answers for one URL: direct, or a proxy URL such as
// "http://host:port" or "socks5h://host:port".
struct ProxyChoice {
    std::string proxy_url;  // empty: direct
    static ProxyChoice direct() { return {}; }
    static ProxyChoice via(std::string url) { return {std::move(url)}; }
    bool is_direct() const { return proxy_url.empty(); }
};

// Where a request's first URL may lead.
enum class Reach {
    // Public addresses only: local names and loopback, private, link-local
    // and other internal addresses are refused, and a name is resolved once
    // and the connection pinned to the address that was checked.
    Public,
    // An address the user entered for this purpose (a model's base URL, an
    // MCP server, a local engine): it may be this machine or its network.
    UserConfigured,
    // A service of this program on this machine (its own gateway port).
    ThisMachine,
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given
    std::string body;

    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;    // whole exchange, body included
    std::optional<std::chrono::milliseconds> headers_timeout;  // until the response head is in
    std::optional<std::chrono::milliseconds> idle_timeout;     // longest silence within the body
    std::optional<size_t> max_body_bytes;

    // Only the first URL has this reach; a redirect to another origin is
    // an address learned from an answer and is held to Reach::Public.
    Reach reach = Reach::Public;

    bool follow_redirects = false;
    int max_redirects = 10;
    // Connect to this address instead of resolving the URL's host (the
    // address an outbound check approved; a public request refuses a
    // blocked one). Applies to that host and port only.
    std::optional<std::string> pin_address;
    // Asked before each redirect hop with the next URL: an error refuses the
    // hop, a value pins the next hop to that address (the guard still
    // judges it). Without it, a pinned request refuses a redirect that
    // leaves the pinned host and port.
    std::function<Result<std::optional<std::string>>(const std::string& next_url)> redirect_check;
    // This request's proxy. Unset: a pinned request goes direct (a proxy
    // would resolve the name again), any other asks the process-wide lookup.
    std::optional<ProxyChoice> proxy;
    // Certificates trusted instead of the system's (a test CA).
    std::optional<std::string> ca_bundle;

    std::optional<CancelHandle> cancel;

    // Streaming: called once the final response head is in; false stops.
    std::function<bool(int status, const HttpHeaders& headers)> on_headers;
    // Streaming: each body chunk as it arrives (then not kept in the
    // response); false stops the transfer.
    std::function<bool(std::string_view chunk)> on_body;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;  // empty when on_body took the chunks
    std::string effective_url;
    bool stopped = false;  // a callback ended the transfer early

    // First value of a header; `name` is matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Replaces the process-wide proxy lookup; an empty function restores the
// default, which answers direct for every URL.
void set_proxy_resolver(std::function<ProxyChoice(const std::string& url)> resolver);

class HttpClient {
  public:
    HttpResult send(const HttpRequest& request) const;
};

std::string_view to_string(HttpErrorKind kind);

}  // namespace tq::util
