// URLs from pages, connectors and webhooks: the strict URL parser, the
// query encoding, the outbound guard's address literals and its URL check.
// Names are answered by a scripted resolver (numeric hosts as written, other
// plain names one public address), so nothing leaves the machine.
//
// The guard pins the connection of a name to the address it checked; a
// host the client reads as an address literal is never looked up, so such
// a host must be the address the guard checked.
#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "util/curl_url.hpp"
#include "util/outbound_guard.hpp"
#include "util/url.hpp"

namespace {

using tq::util::IpAddress;

bool same_address(const IpAddress& a, const IpAddress& b) {
    return a.v6 == b.v6 && a.bytes == b.bytes;
}

tq::Result<std::vector<IpAddress>> scripted_resolve(const std::string& host, uint16_t) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
        std::vector<IpAddress> out;
        for (auto* ai = list; ai; ai = ai->ai_next) {
            IpAddress a;
            if (ai->ai_family == AF_INET) {
                std::memcpy(a.bytes.data(),
                            &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
            } else if (ai->ai_family == AF_INET6) {
                a.v6 = true;
                std::memcpy(a.bytes.data(),
                            &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
            } else {
                continue;
            }
            out.push_back(a);
        }
        ::freeaddrinfo(list);
        return out;
    }
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return tq::fail("Name or service not known");
    return std::vector<IpAddress>{*tq::util::parse_ip_literal("93.184.216.34")};
}

void check_literal(std::string_view text) {
    auto ip = tq::util::parse_ip_literal(text);
    if (!ip) return;
    // The text form reads back as the same address.
    auto again = tq::util::parse_ip_literal(tq::util::ip_to_text(*ip));
    if (!again || !same_address(*ip, *again)) std::abort();
    // An IPv4 address and its IPv4-mapped form are judged alike.
    if (!ip->v6) {
        IpAddress mapped;
        mapped.v6 = true;
        mapped.bytes[10] = mapped.bytes[11] = 0xff;
        std::memcpy(mapped.bytes.data() + 12, ip->bytes.data(), 4);
        if (tq::util::is_private_ip(mapped) != tq::util::is_private_ip(*ip)) std::abort();
    }
    if (tq::util::is_loopback_host(text) && !tq::util::is_private_ip(*ip)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool seams_set = [] {
        tq::util::set_guard_resolver(scripted_resolve);
        return true;
    }();
    (void)seams_set;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (tq::util::percent_decode(tq::util::url_query_encode(text)) != text) std::abort();
    check_literal(text);

    if (auto url = tq::util::parse_url(text)) {
        for (char c : url->host)
            if (c >= 'A' && c <= 'Z') std::abort();
        (void)tq::util::is_loopback_host(url->host);
        if (url->ipv6_literal) check_literal(url->host);
    }

    if (text.find('\0') != std::string_view::npos) return 0;
    auto target = tq::util::check_web_watch_ssrf(text);
    if (!target) return 0;
    auto parts = tq::util::parse_curl_url(text);
    if (!parts) return 0;
    std::string host = parts->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (auto literal = tq::util::parse_ip_literal(host);
        literal && !same_address(*literal, target->address))
        std::abort();
    return 0;
}
