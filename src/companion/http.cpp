/*
 * Turns a request the listener has read into the form the routes use, judges its Host and Origin
 * headers, and builds and writes the responses. to_gateway_request comes first and fills the
 * header and query maps; the checks and request_token only read them afterwards. A check answers
 * an empty optional to let the request pass, or else the refusal text. Both response writers build
 * on http_response, so their replies carry the same caching, sniffing and referrer headers. The
 * only state kept between calls is the cached canonical host name, behind its own mutex.
 */
#include "companion/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "companion/hub.hpp"
#include "util/http_request_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::companion {
namespace {

// Answers -1 for anything but a hex digit, so form_decode can test both digits before combining
// them; 'f' gives 5 + 10 = 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void parse_target(std::string_view target, GatewayRequest& req) {
    // The split comes before decoding, so an encoded "%3F" or "%26" stays data and does not act as
    // a separator. Without a "?" q is npos and substr takes the whole target as the path.
    const auto q = target.find('?');
    req.path = form_decode(target.substr(0, q));
    if (q == std::string_view::npos) return;
    for (const auto& piece : util::split(target.substr(q + 1), "&")) {
        const auto eq = piece.find('=');
        // A piece without "=" is dropped: "a&b=1" yields only b. The first "=" divides, so "a=b=c"
        // gives a the value "b=c".
        if (eq == std::string::npos) continue;
        req.query[form_decode(std::string_view(piece).substr(0, eq))] =
            form_decode(std::string_view(piece).substr(eq + 1));
    }
}

// A status without a case here is sent as "Error", so a newly used status needs its own line.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// The fully qualified name the resolver gives this machine's host name (a
// router-given one, say), looked up once per host name: a lookup can be slow.
std::string canonical_name_of(const std::string& host_name) {
    static std::mutex mu;
    static std::string looked_up, canonical;
    // Held during the lookup as well, so callers arriving together wait for one answer and do not
    // each start a slow lookup.
    std::lock_guard lock(mu);
    if (looked_up == host_name) return canonical;
    // Recorded before the lookup, so a failure is remembered too, as an empty name, and is not
    // tried again until the host name changes.
    looked_up = host_name;
    canonical.clear();
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_name.c_str(), nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname) canonical = util::to_lower_ascii(found->ai_canonname);
        ::freeaddrinfo(found);
    }
    // A fully qualified name may end in the root dot; names_this_machine cuts it from the Host
    // name, so it must go here too for the two to match.
    if (canonical.ends_with('.')) canonical.pop_back();
    return canonical;
}

// One of this machine's own addresses (loopback included).
bool is_local_address(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    bool is_v4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
    const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    if (!is_v4 && !is_v6) return false;
    if (is_v6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        is_v4 = true;
    }
    if (is_v4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
    if (!is_v4 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        // An interface may be listed without an address.
        if (!a->ifa_addr) continue;
        if (is_v4 && a->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!is_v4 && a->ifa_addr->sa_family == AF_INET6)
            found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    ::freeifaddrs(list);
    return found;
}

// The tests run from cheap to costly: fixed name, own addresses, host name, and only then the
// resolver, which can block. A failure on the way counts as not this machine.
bool names_this_machine(std::string host) {
    if (host.ends_with('.')) host.pop_back();
    if (host.empty()) return false;
    if (host == "localhost") return true;
    if (is_local_address(host)) return true;
    char own[256] = {};
    // The buffer is zeroed and its last byte is withheld from gethostname, so the name is
    // terminated even when it is cut short.
    if (::gethostname(own, sizeof own - 1) != 0 || own[0] == 0) return false;
    const std::string name = util::to_lower_ascii(own);
    if (host == name || host == name + ".local") return true;
    const std::string canonical = canonical_name_of(name);
    return !canonical.empty() && host == canonical;
}

}  // namespace

std::string GatewayRequest::guess_key() const { return via_relay ? std::string(kRelayGuessKey) : client_address; }

// Names are stored in lower case, so the lookup needs a lower-case name. The pointer leads into
// the request's own map and must not outlive the request.
const std::string* GatewayRequest::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
}

const std::string* GatewayRequest::query_value(std::string_view name) const {
    auto it = query.find(std::string(name));
    return it == query.end() ? nullptr : &it->second;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // For "%41" i + 2 is 2, below the size of 3, and 4 * 16 + 1 = 65 gives "A"; in "%4" the
        // bound fails and the "%" is copied as it is.
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Cleaned only once all bytes are decoded, since one character may span several escapes:
    // "%C3%A9" is valid UTF-8 only as a pair.
    return util::sanitize_utf8(out);
}

GatewayRequest to_gateway_request(util::HttpIncomingRequest incoming, std::string client_address) {
    GatewayRequest req;
    req.method = util::sanitize_utf8(incoming.method);
    parse_target(util::sanitize_utf8(incoming.target), req);
    for (const auto& [name, value] : incoming.headers) {
        std::string key = util::to_lower_ascii(util::trim_view(name));
        // The map keeps just the last of repeated headers, so Host lines are counted here for
        // bad_host_header to notice a repeat.
        if (key == "host") ++req.host_headers;
        req.headers[std::move(key)] = util::sanitize_utf8(util::trim_http_blanks(value));
    }
    // A chunked body is not taken: the body is what Content-Length declares.
    if (!req.header("transfer-encoding")) req.body = std::move(incoming.body);
    req.client_address = std::move(client_address);
    return req;
}

std::optional<std::string> bad_host_header(const GatewayRequest& request) {
    const std::string* host = request.header("host");
    if (request.host_headers == 1 && host && !util::http_host_name(*host).empty())
        return std::nullopt;
    return std::string(kBadHostHeader);
}

std::optional<std::string> check_request_origin(const GatewayRequest& request) {
    const std::string* origin_header = request.header("origin");
    const std::string origin =
        origin_header ? std::string(util::trim_http_blanks(*origin_header)) : std::string();
    // Requests without an Origin pass, as programs other than browsers often send none.
    if (origin.empty()) return std::nullopt;
    std::string host_part;
    for (std::string_view scheme : {"https://", "http://"}) {
        if (origin.starts_with(scheme)) {
            auto rest = std::string_view(origin).substr(scheme.size());
            host_part = util::to_lower_ascii(rest.substr(0, rest.find('/')));
            break;
        }
    }
    const std::string* host_header = request.header("host");
    const std::string host =
        host_header ? util::to_lower_ascii(util::trim_http_blanks(*host_header)) : std::string();
    if (!host_part.empty() && !host.empty() && host_part == host) return std::nullopt;
    return fmt::format("跨站 CSRF 拦截：拒绝来自 {} 的跨源写请求", origin);
}

std::optional<std::string> check_request_host(const GatewayRequest& request) {
    const std::string* host = request.header("host");
    // A missing Host passes here; refusing it is the task of bad_host_header.
    if (!host || util::trim_http_blanks(*host).empty()) return std::nullopt;
    if (names_this_machine(util::http_host_name(*host))) return std::nullopt;
    return fmt::format("拒绝未知主机名的请求：{}", util::trim_http_blanks(*host));
}

std::string request_token(const GatewayRequest& request) {
    // "Bearer " is seven characters, hence substr(7). Once the header has that prefix it decides
    // alone: the query is not consulted, even if the rest is blank.
    if (const std::string* auth = request.header("authorization");
        auth && auth->size() >= 7 && (auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
        return util::trim(std::string_view(*auth).substr(7));
    if (const std::string* token = request.query_value("token")) return *token;
    return {};
}

std::string http_response(int status, std::string_view reason, std::string_view content_type,
                          std::string_view body) {
    return util::http_response_bytes(
        status, reason, content_type, body,
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n");
}

std::string companion_json_response(int status, const json::Json& value) {
    return http_response(status, reason_phrase(status), "application/json; charset=utf-8",
                         json::write_canonical(value));
}

bool write_http_response(int fd, int status, std::string_view reason, std::string_view content_type,
                         std::string_view body) {
    return static_cast<bool>(util::write_all_before(
        fd, http_response(status, reason, content_type, body), kWriteTimeout));
}

bool write_companion_json(int fd, int status, const json::Json& value) {
    return static_cast<bool>(
        util::write_all_before(fd, companion_json_response(status, value), kWriteTimeout));
}

// Sets "ok" last, so it replaces a value of that name already in the fields.
json::Json ok_reply(json::Json fields) {
    fields["ok"] = true;
    return fields;
}

json::Json error_reply(std::string_view message) { return json::Json{{"ok", false}, {"error", message}}; }

}  // namespace tq::companion
