#pragma once
// The outbound URL guard. Every request to a URL that came from outside (a
// page an agent reads, a user's connector, a watched page, an IM webhook, the
// update feed) is checked here first: local and internal host names and
// blocked address literals are refused, the name is resolved and refused when
// any answer is blocked, and the request is then pinned to the first checked
// address, so a second answer of the name server cannot send it elsewhere.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.hpp"
#include "util/result.hpp"

namespace tq::util {

struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
};

// A dotted-quad IPv4 or an IPv6 text (no brackets); nothing otherwise.
std::optional<IpAddress> parse_ip_literal(std::string_view text);
// The standard text form ("::ffff:127.0.0.1" for a mapped address).
std::string ip_to_text(const IpAddress& address);
// Unspecified, loopback, private, shared, link-local (cloud metadata),
// documentation, benchmarking, multicast and reserved addresses, IPv6
// unique-local, link-local and multicast, local-use NAT64, and every IPv6
// form that carries an IPv4 address (mapped, compatible, NAT64, 6to4) when
// that address is one of these.
bool is_private_ip(const IpAddress& address);

// The guard's own splitter: http:// or https:// in lower case, the authority
// up to "/", "?" or "#", an optional port.
struct WebWatchTarget {
    std::string host;
    uint16_t port = 0;
};
Result<WebWatchTarget> validate_web_watch_url(std::string_view url);

struct GuardedTarget {
    std::string host;
    IpAddress address;  // the first address the name resolved to
    uint16_t port = 0;
};

// How long the guard waits for the name server; a later answer is dropped.
inline constexpr std::chrono::seconds kGuardLookupLimit{10};

// Blocks the calling task while the name resolves (on a thread of its own).
Result<GuardedTarget> check_web_watch_ssrf(std::string_view url);
// Whether a refusal of check_web_watch_ssrf means the name did not resolve
// (no answer, an error or no address), as opposed to a blocked target.
bool is_resolution_failure(std::string_view guard_error);

// The HTTP client's check of one hop: `host` as the URL names it (an IPv6
// literal may keep its brackets). Direct, the name is resolved and checked
// and the answer is the address to pin; through a proxy, which resolves the
// name in its own network, local names and blocked literals are refused and
// nothing is pinned.
Result<std::optional<std::string>> guard_hop(std::string_view host, uint16_t port, bool via_proxy);
// The guard's lookup (its time limit, its test seam) without its judgement:
// for a host the user entered, which may be this machine or its network.
Result<std::vector<IpAddress>> resolve_unjudged(std::string_view host, uint16_t port);
// Whether a caller's pinned address may carry a public request.
bool pin_allowed(std::string_view address);

// The one guarded request: `request` pinned to the checked address, with
// redirects off, and direct unless the caller chose a proxy.
HttpRequest pin_to_checked(HttpRequest request, const GuardedTarget& target);
HttpResult send_guarded(const HttpClient& client, HttpRequest request,
                        const GuardedTarget& target);

// --- test seams (production sets none) ---
using GuardResolver =
    std::function<Result<std::vector<IpAddress>>(const std::string& host, uint16_t port)>;
// Scripted name answers in place of getaddrinfo; empty restores it.
void set_guard_resolver(GuardResolver resolver);
// Addresses (text form) the guard treats as public: stand-ins on loopback.
void set_guard_public_addresses(std::vector<std::string> addresses);
// The certificate bundle guarded requests trust (a test CA); empty: the system's.
void set_guarded_ca_bundle(std::optional<std::string> path);

}  // namespace tq::util
