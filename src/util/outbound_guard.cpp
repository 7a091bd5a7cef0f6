/*
 * Decides whether an outbound URL or host may be contacted and yields the address to connect to. A
 * URL is split into host and port, the host is put in ASCII form, refused by name or literal where
 * possible, then looked up, and the addresses found are judged by numeric range. Pinning then
 * copies the checked address into the request, so the check has to come before the send. The
 * per-hop check and the unjudged lookup reuse the same steps. Failures travel back as Result
 * texts, and one mutex-guarded set of overrides is consulted along the way.
 */
#include "util/outbound_guard.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "util/guarded.hpp"
#include "util/text.hpp"

namespace tq::util {

namespace {

// Process-wide overrides. Left empty they change nothing: lookups go to system_resolve, no blocked
// address is exempted, and the request's ca_bundle stays as the caller left it.
struct Seams {
    GuardResolver resolver;
    std::vector<std::string> public_addresses;
    std::optional<std::string> ca_bundle;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// callers need no set-up step.
Guarded<Seams>& seams() {
    static Guarded<Seams> s;
    return s;
}

bool in_v4(const uint8_t* a, uint8_t b0, uint8_t b1, int prefix) {
    uint32_t addr = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
    uint32_t net = (uint32_t(b0) << 24) | (uint32_t(b1) << 16);
    // Shifting a 32-bit value by 32 is undefined in C++, so a zero prefix gets its empty mask
    // separately.
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return (addr & mask) == (net & mask);
}

// Unspecified (0/8), private, shared, loopback, link-local, protocol
// assignments (192.0.0/24), documentation, the 6to4 relay (192.88.99/24),
// benchmarking (198.18/15), multicast and reserved (240/4, broadcast included).
bool private_v4(const uint8_t* a) {
    return a[0] == 0 || a[0] == 10 || in_v4(a, 100, 64, 10) || a[0] == 127 ||
           in_v4(a, 169, 254, 16) || in_v4(a, 172, 16, 12) ||
           (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) ||
           (a[0] == 192 && a[1] == 88 && a[2] == 99) || in_v4(a, 192, 168, 16) ||
           in_v4(a, 198, 18, 15) || (a[0] == 198 && a[1] == 51 && a[2] == 100) ||
           (a[0] == 203 && a[1] == 0 && a[2] == 113) || a[0] >= 224;
}

// Compares as many bytes as the prefix has; the caller's buffer must be at least that long.
bool starts_with_bytes(const uint8_t* b, std::initializer_list<uint8_t> prefix) {
    return std::equal(prefix.begin(), prefix.end(), b);
}

// The range verdict with the test exemption applied. Exemptions match by exact text, so an entry
// works only in the spelling ip_to_text produces: "::1" matches, "0:0:0:0:0:0:0:1" does not.
bool blocked(const IpAddress& address) {
    if (!is_private_ip(address)) return false;
    auto text = ip_to_text(address);
    auto s = seams().lock();
    const auto& open = s->public_addresses;
    return std::find(open.begin(), open.end(), text) == open.end();
}

Result<std::vector<IpAddress>> system_resolve(const std::string& host, uint16_t port) {
    addrinfo hints{};
    // Both families are requested, so an IPv6 answer is judged as well as an IPv4 one. Fixing the
    // socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    auto service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // EAI_SYSTEM means the real reason is in errno; the other codes have their own texts.
    if (rc != 0) return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc));
    std::vector<IpAddress> out;
    for (auto* ai = list; ai; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // sin_addr is in network order, most significant byte first, which is the layout in_v4
            // and private_v4 read.
            std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            a.v6 = true;
            std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    ::freeaddrinfo(list);
    return out;
}

// The lookup runs on a thread of its own, so a name server that never answers
// costs that thread only; the caller waits at most the limit and the late
// answer is dropped with the shared state.
Result<std::vector<IpAddress>> resolve_within_limit(const std::string& host, uint16_t port) {
    // Owned jointly by the waiting caller and the lookup thread. Whichever finishes last frees it,
    // so a late answer still has somewhere valid to be written.
    struct Pending {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Result<std::vector<IpAddress>>> answer;
    };
    // Copied out so the seams lock is released before the lookup; holding it would stall other
    // guard calls for as long as the name server takes.
    GuardResolver resolver = seams().lock()->resolver;
    if (!resolver) resolver = system_resolve;
    auto pending = std::make_shared<Pending>();
    try {
        // Everything is captured by value: the thread is detached and may outlive this call,
        // including the caller's host string.
        std::thread([pending, resolver, host, port] {
            auto answer = resolver(host, port);
            std::lock_guard lock(pending->mutex);
            pending->answer = std::move(answer);
            pending->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when the system cannot start another thread; that becomes an ordinary
        // failure.
        return fail(e.what());
    }
    std::unique_lock lock(pending->mutex);
    // The predicate handles both an answer stored before the wait began and a spurious wake-up.
    if (!pending->cv.wait_for(lock, kGuardLookupLimit, [&] { return pending->answer.has_value(); }))
        return fail("解析超时");
    return std::move(*pending->answer);
}

Status check_port_text(std::string_view text, uint16_t& port) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fail("URL 端口非法");
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("URL 端口非法");
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so the value never passes 65535 * 10 + 9 = 655359 and cannot
        // overflow, however long the text is.
        if (value > 65535) return fail("URL 端口非法");
    }
    port = static_cast<uint16_t>(value);
    return ok();
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

std::string ip_to_text(const IpAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf);
    return buf;
}

bool is_private_ip(const IpAddress& address) {
    const uint8_t* b = address.bytes.data();
    if (!address.v6) return private_v4(b);
    // Forms that carry an IPv4 address are judged by it: a translator or a
    // relay would deliver the request there. The first 96 bits zero are
    // ::, ::1 and the IPv4-compatible form (0/8 covers the first two).
    bool zero80 = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
    if (zero80 && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0)))
        return private_v4(b + 12);
    if (starts_with_bytes(b, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}))  // SIIT ::ffff:0:0:0/96
        return private_v4(b + 12);
    if (starts_with_bytes(b,
                          {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}))  // NAT64 64:ff9b::/96
        return private_v4(b + 12);
    // The local-use NAT64 prefix 64:ff9b:1::/48 sits before the IPv4 address
    // at a length only its network knows, and it never leaves that network.
    if (starts_with_bytes(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;
    if (b[0] == 0x20 && b[1] == 0x02) return private_v4(b + 2);  // 6to4 2002::/16
    // Teredo (2001::/32) hides its IPv4 ends behind a relay nobody here
    // chose; documentation (2001:db8::/32) and discard (100::/64) lead
    // nowhere public.
    if (starts_with_bytes(b, {0x20, 0x01, 0x00, 0x00}) ||
        starts_with_bytes(b, {0x20, 0x01, 0x0d, 0xb8}) ||
        starts_with_bytes(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}))
        return true;
    // Dropping the lowest bit lets one comparison match both fc and fd.
    if ((b[0] & 0xfe) == 0xfc) return true;  // fc00::/7
    // Testing only the top bit of the second byte accepts fe80 to feff, which joins the two /10
    // ranges.
    if (b[0] == 0xfe && (b[1] & 0x80) == 0x80)
        return true;      // fe80::/10 link-local, fec0::/10 site-local
    return b[0] == 0xff;  // ff00::/8
}

// Splits text only; nothing is looked up or judged here. The scheme sets the default port, which
// an explicit one then replaces.
Result<WebWatchTarget> validate_web_watch_url(std::string_view url) {
    auto text = trim_view(url);
    WebWatchTarget target;
    if (text.starts_with("https://")) {
        target.port = 443;
        text.remove_prefix(8);
    } else if (text.starts_with("http://")) {
        target.port = 80;
        text.remove_prefix(7);
    } else {
        return fail("web_watch 目标必须为 http:// 或 https:// URL");
    }
    auto authority = text.substr(0, text.find_first_of("/?#"));
    std::string_view host;
    // A bracketed host is taken first because its address contains colons. For "[::1]:8080" the
    // bracket closes at index 4, the host is "::1" and the rest is ":8080".
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("URL IPv6 地址格式错误");
        host = authority.substr(1, close - 1);
        auto rest = authority.substr(close + 1);
        if (rest.starts_with(':')) TRY_VOID(check_port_text(rest.substr(1), target.port));
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        TRY_VOID(check_port_text(authority.substr(colon + 1), target.port));
    } else {
        host = authority;
    }
    target.host = trim(host);
    if (target.host.empty()) return fail("URL 缺少主机名");
    return target;
}

namespace {
// These two texts are also a marker: is_resolution_failure recognises them by the part before "
// (", so that part must stay distinct from the other refusals' openings.
constexpr std::string_view kDnsFailedText = "DNS 解析失败 ({}): {}";
constexpr std::string_view kDnsEmptyText = "DNS 未返回有效 IP ({})";

// The HTTP client looks a non-ASCII name up in its ASCII (punycode) form, so
// the guard judges that form: the one that is resolved, pinned and sent.
Result<std::string> ascii_host_name(const std::string& host) {
    if (std::all_of(host.begin(), host.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return host;
    UErrorCode status = U_ZERO_ERROR;
    // Immutable once opened and safe to share between threads.
    static UIDNA* const idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    const auto refused = [&] {
        return fail(fmt::format("URL 主机名无法转换为 ASCII 形式 ({})", host));
    };
    // The length limit also keeps the size within the int32_t that ICU takes.
    if (!idna || host.size() > 1024) return refused();
    // ICU calls do nothing when handed a status that already holds a failure, so it is reset
    // before the conversion.
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    char out[256];
    const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()),
                                             out, static_cast<int32_t>(sizeof out), &info, &status);
    // Problems with the name itself are reported in info.errors, apart from the status. A length
    // that reaches the buffer size means the result did not fit with its terminator.
    if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof out))
        return refused();
    return std::string(out, static_cast<size_t>(n));
}
}  // namespace

bool is_resolution_failure(std::string_view guard_error) {
    const auto head = [](std::string_view format) { return format.substr(0, format.find(" (")); };
    return guard_error.starts_with(head(kDnsFailedText)) ||
           guard_error.starts_with(head(kDnsEmptyText));
}

namespace {

// Local names and blocked address literals: what is refused before any
// name server is asked.
Result<std::optional<IpAddress>> check_name(const std::string& host) {
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);  // the root's dot names the same host
    if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
        name.ends_with(".internal"))
        return fail(fmt::format("SSRF 防护拦截：禁止监控本地或内网域名 ({})", host));
    if (auto literal = parse_ip_literal(host)) {
        if (blocked(*literal))
            return fail(fmt::format("SSRF 防护拦截：禁止监控内网/元数据 IP ({})", ip_to_text(*literal)));
        return literal;
    }
    return std::optional<IpAddress>();
}

// The order matters: conversion comes first so that the name rules, the lookup and the returned
// host all use the same ASCII spelling.
Result<GuardedTarget> check_target(std::string host, uint16_t port) {
    host = TRY(ascii_host_name(host));
    // An address is where the request goes: there is no name to look up.
    if (auto literal = TRY(check_name(host))) return GuardedTarget{host, *literal, port};
    auto resolved = resolve_within_limit(host, port);
    if (!resolved) return fail(fmt::format(fmt::runtime(kDnsFailedText), host, resolved.error()));
    if (resolved->empty()) return fail(fmt::format(fmt::runtime(kDnsEmptyText), host));
    for (const auto& address : *resolved)
        if (blocked(address))
            return fail(fmt::format("SSRF DNS Rebinding 防护拦截：域名 {} 解析到受限内网/元数据 IP ({})",
                                    host, ip_to_text(address)));
    return GuardedTarget{host, resolved->front(), port};
}

// Removes the brackets only as a pair, since parse_ip_literal accepts bare addresses.
std::string unbracketed(std::string_view host) {
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return std::string(host);
}

}  // namespace

Result<GuardedTarget> check_web_watch_ssrf(std::string_view url) {
    auto split = TRY(validate_web_watch_url(url));
    return check_target(std::move(split.host), split.port);
}

Result<std::optional<std::string>> guard_hop(std::string_view host, uint16_t port, bool via_proxy) {
    std::string name = unbracketed(host);
    if (via_proxy) {
        // The proxy resolves the name in its own network; what can be
        // judged here is the name as written.
        TRY_VOID(check_name(TRY(ascii_host_name(name))));
        // Success without an address: the caller has nothing to pin on this hop.
        return std::optional<std::string>();
    }
    auto target = TRY(check_target(std::move(name), port));
    return std::optional<std::string>(ip_to_text(target.address));
}

// Skips both check_name and blocked, so loopback and private addresses are returned like others.
// Failures use the same texts as the guarded path, and is_resolution_failure recognises them too.
Result<std::vector<IpAddress>> resolve_unjudged(std::string_view host, uint16_t port) {
    std::string name = unbracketed(host);
    if (auto literal = parse_ip_literal(name)) return std::vector{*literal};
    name = TRY(ascii_host_name(name));
    auto resolved = resolve_within_limit(name, port);
    if (!resolved) return fail(fmt::format(fmt::runtime(kDnsFailedText), name, resolved.error()));
    if (resolved->empty()) return fail(fmt::format(fmt::runtime(kDnsEmptyText), name));
    return resolved;
}

// Accepts address literals only: a host name yields false without being looked up.
bool pin_allowed(std::string_view address) {
    auto literal = parse_ip_literal(unbracketed(address));
    return literal && !blocked(*literal);
}

HttpRequest pin_to_checked(HttpRequest request, const GuardedTarget& target) {
    request.pin_address = ip_to_text(target.address);
    // The check covers this one target. A redirect could name another host, so none is followed
    // and the redirect callback has no use.
    request.follow_redirects = false;
    request.redirect_check = nullptr;
    // A bundle the caller set takes precedence over the seam's.
    if (!request.ca_bundle) request.ca_bundle = seams().lock()->ca_bundle;
    return request;
}

// Judges nothing itself: the target must come from an earlier successful check for this same
// request.
HttpResult send_guarded(const HttpClient& client, HttpRequest request, const GuardedTarget& target) {
    return client.send(pin_to_checked(std::move(request), target));
}

// A lookup copies the resolver when it starts, so a change affects later lookups and not one
// already running.
void set_guard_resolver(GuardResolver resolver) { seams().lock()->resolver = std::move(resolver); }

// Replaces the whole list; it does not add to it.
void set_guard_public_addresses(std::vector<std::string> addresses) {
    seams().lock()->public_addresses = std::move(addresses);
}

void set_guarded_ca_bundle(std::optional<std::string> path) {
    seams().lock()->ca_bundle = std::move(path);
}

}  // namespace tq::util
