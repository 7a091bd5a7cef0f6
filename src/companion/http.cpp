#include "companion/http.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "companion/hub.hpp"
#include "util/http_request_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::companion {
namespace {

using Clock = std::chrono::steady_clock;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One read of at most kReadChunk bytes, within the per-read and the whole
// request's deadline. Empty: the peer closed; nullopt: error or time-out.
std::optional<std::string> read_some(int fd, Clock::time_point request_deadline) {
    const auto deadline = std::min(Clock::now() + kReadTimeout, request_deadline);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char buf[kReadChunk];
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return std::nullopt;
        }
        return std::string(buf, static_cast<size_t>(got));
    }
}

// Unsigned decimal with an optional leading "+"; anything else is 0. Above
// the cap it answers kMaxBodyBytes + 1.
size_t content_length(const std::string* value) {
    if (!value) return 0;
    std::string_view v = *value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return 0;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        if (n > kMaxBodyBytes) continue;  // capped anyway; no overflow
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return static_cast<size_t>(std::min<uint64_t>(n, kMaxBodyBytes + 1));
}

void parse_target(std::string_view target, GatewayRequest& req) {
    const auto q = target.find('?');
    req.path = form_decode(target.substr(0, q));
    if (q == std::string_view::npos) return;
    for (const auto& piece : util::split(target.substr(q + 1), "&")) {
        const auto eq = piece.find('=');
        if (eq == std::string::npos) continue;
        req.query[form_decode(std::string_view(piece).substr(0, eq))] =
            form_decode(std::string_view(piece).substr(eq + 1));
    }
}

bool parse_head(std::string_view raw, GatewayRequest& req) {
    const std::string head = util::sanitize_utf8(raw);
    auto lines = util::split(head, "\n");
    for (auto& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lines.empty()) return false;
    std::vector<std::string> words;
    for (const auto& w : util::split(lines[0], " "))
        if (!util::trim_view(w).empty()) words.push_back(util::trim(w));
    if (words.size() < 2) return false;
    req.method = words[0];
    parse_target(words[1], req);
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        req.headers[util::to_lower_ascii(util::trim_view(std::string_view(lines[i]).substr(0, colon)))] =
            util::trim(std::string_view(lines[i]).substr(colon + 1));
    }
    return true;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        default: return "Error";
    }
}

// The name or address of a Host value, lower-cased, without its port.
std::string host_name_of(std::string_view value) {
    value = util::trim_view(value);
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        return close == std::string_view::npos ? std::string() : util::to_lower_ascii(value.substr(1, close - 1));
    }
    const auto colon = value.find(':');
    if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
        value = value.substr(0, colon);
    return util::to_lower_ascii(value);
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
        if (!a->ifa_addr) continue;
        if (is_v4 && a->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!is_v4 && a->ifa_addr->sa_family == AF_INET6)
            found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    ::freeifaddrs(list);
    return found;
}

bool names_this_machine(std::string host) {
    if (host.ends_with('.')) host.pop_back();
    if (host.empty()) return false;
    if (host == "localhost") return true;
    if (is_local_address(host)) return true;
    char own[256] = {};
    if (::gethostname(own, sizeof own - 1) != 0 || own[0] == 0) return false;
    const std::string name = util::to_lower_ascii(own);
    return host == name || host == name + ".local";
}

}  // namespace

std::string GatewayRequest::guess_key() const { return via_relay ? std::string(kRelayGuessKey) : client_address; }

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
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return util::sanitize_utf8(out);
}

std::optional<GatewayRequest> read_gateway_request(int fd, std::string client_address) {
    const auto start = Clock::now();
    const auto deadline = start + kRequestTimeout;
    const auto head_deadline = start + kHeadTimeout;
    std::string buffer;
    size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) return std::nullopt;
        auto chunk = read_some(fd, head_deadline);
        if (!chunk || chunk->empty()) return std::nullopt;
        buffer += *chunk;
    }
    GatewayRequest req;
    if (!parse_head(std::string_view(buffer).substr(0, head_end), req)) return std::nullopt;
    req.client_address = std::move(client_address);

    const size_t length = content_length(req.header("content-length"));
    if (length > kMaxBodyBytes) {
        req.body_too_large = true;
        return req;
    }
    req.body = buffer.substr(head_end + 4);
    while (req.body.size() < length) {
        auto chunk = read_some(fd, deadline);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;  // the peer ended early: handle what came
        req.body.append(*chunk, 0, std::min(chunk->size(), length - req.body.size()));
    }
    if (req.body.size() > length) req.body.resize(length);
    return req;
}

std::optional<std::string> check_request_origin(const GatewayRequest& request) {
    const std::string* origin_header = request.header("origin");
    const std::string origin = origin_header ? util::trim(*origin_header) : std::string();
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
    const std::string host = host_header ? util::to_lower_ascii(util::trim_view(*host_header)) : std::string();
    if (!host_part.empty() && !host.empty() && host_part == host) return std::nullopt;
    return fmt::format("跨站 CSRF 拦截：拒绝来自 {} 的跨源写请求", origin);
}

std::optional<std::string> check_request_host(const GatewayRequest& request) {
    const std::string* host = request.header("host");
    if (!host || util::trim_view(*host).empty()) return std::nullopt;
    if (names_this_machine(host_name_of(*host))) return std::nullopt;
    return fmt::format("拒绝未知主机名的请求：{}", util::trim_view(*host));
}

std::string request_token(const GatewayRequest& request) {
    if (const std::string* auth = request.header("authorization");
        auth && auth->size() >= 7 && (auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
        return util::trim(std::string_view(*auth).substr(7));
    if (const std::string* token = request.query_value("token")) return *token;
    return {};
}

bool write_http_response(int fd, int status, std::string_view reason, std::string_view content_type,
                         std::string_view body) {
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
        status, reason, content_type, body.size());
    if (!util::write_all_before(fd, head, kWriteTimeout)) return false;
    return static_cast<bool>(util::write_all_before(fd, body, kWriteTimeout));
}

bool write_companion_json(int fd, int status, const json::Json& value) {
    return write_http_response(fd, status, reason_phrase(status), "application/json; charset=utf-8",
                               json::write_canonical(value));
}

json::Json ok_reply(json::Json fields) {
    fields["ok"] = true;
    return fields;
}

json::Json error_reply(std::string_view message) { return json::Json{{"ok", false}, {"error", message}}; }

}  // namespace tq::companion
