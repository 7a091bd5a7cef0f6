/*
 * Builds the status snapshot that the desktop and the route handlers read, and makes the pairing
 * codes it reports. companion_urls holds the hub's state lock from start to finish, so port,
 * devices, code and notice belong to one moment. create_pair_code takes the same lock and passes
 * the state on to replace_pair_code, which does no locking itself.
 */
#include "companion/status.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"

namespace tq::companion {
namespace {

constexpr const char* kRouteProbeAddress = "192.0.2.1";  // TEST-NET-1: never reached
constexpr uint16_t kRouteProbePort = 80;

// 16 random bytes as one big-endian number, modulo 900000, plus 100000.
std::string six_digit_code() {
    const std::string bytes = platform::random_bytes(16);
    uint64_t rest = 0;
    // Reducing at each byte gives the same remainder as reducing the whole number, and keeps rest
    // far below overflow. If the last three bytes are 20, 0, 0 and those before are zero, rest
    // goes 20, 5120, 1310720 % 900000 = 410720, and the code is 510720. Adding 100000 rules out a
    // leading zero.
    for (unsigned char b : bytes) rest = (rest * 256 + b) % 900000;
    return std::to_string(rest + 100000);
}

}  // namespace

std::optional<std::string> probe_lan_address() {
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kRouteProbePort);
    ::inet_pton(AF_INET, kRouteProbeAddress, &to.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
        return std::nullopt;
    // In host byte order the top eight bits are the first octet, so the shift catches all of
    // 127.x.x.x. Zero means that no local address was chosen.
    const uint32_t host = ntohl(local.sin_addr.s_addr);
    if (host == 0 || (host >> 24) == 127) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

json::Json device_to_json(const StoredDevice& d) {
    return json::Json{{"id", d.id}, {"name", d.name}, {"pairedAt", d.paired_at}, {"lastSeen", d.last_seen},
                      {"ip", d.ip}};
}

json::Json companion_urls(CompanionHub& hub) {
    auto s = hub.state.lock();
    // The code is still valid in its last second: one that expires at 1300 is kept at 1300 and
    // dropped at 1301.
    if (s->pair_code && s->pair_code->expires_at_unix < util::now_unix_seconds()) s->pair_code.reset();

    json::Json lan_urls = json::Json::array();
    if (auto lan = probe_lan_address()) lan_urls.push_back(fmt::format("http://{}:{}/m/", *lan, s->port));
    // The loopback address is added last and without condition, so lan_urls[0] below exists even
    // with no network, and is the LAN address when there is one.
    lan_urls.push_back(fmt::format("http://127.0.0.1:{}/m/", s->port));
    const std::string relay_url = fmt::format("{}/vz/{}", hub.relay_origin, hub.relay_link_id);

    json::Json devices = json::Json::array();
    for (const auto& d : s->devices) devices.push_back(device_to_json(d));

    json::Json status;
    status["running"] = s->running;
    status["port"] = s->port;
    status["lanUrls"] = lan_urls;
    status["relayUrl"] = relay_url;
    status["relayOnline"] = hub.relay_online->load();
    if (s->pair_code)
        status["pairUri"] = fmt::format("tavro://pair?url={}&relay={}&code={}", lan_urls[0].get<std::string>(),
                                        relay_url, s->pair_code->code);
    else
        status["pairUri"] = nullptr;
    status["devices"] = devices;
    status["activePairCode"] = s->pair_code ? json::Json(s->pair_code->code) : json::Json(nullptr);
    status["pairExpiresAt"] = s->pair_code ? json::Json(s->pair_code->expires_at) : json::Json(nullptr);
    status["pairNotice"] = s->pair_notice.empty() ? json::Json(nullptr) : json::Json(s->pair_notice);
    status["sseSeq"] = s->seq;
    return status;
}

void create_pair_code(CompanionHub& hub) {
    auto s = hub.state.lock();
    // Code and notice change under one lock, so no snapshot pairs the new code with an old notice.
    replace_pair_code(*s, 0);
    s->pair_notice.clear();
}

void replace_pair_code(HubState& s, uint32_t replaced) {
    // One time point feeds both the text and the seconds, so the expiry shown and the one tested
    // agree.
    const auto expires = util::now() + std::chrono::seconds(kPairCodeSeconds);
    PairCode code{six_digit_code(), util::format_rfc3339(expires), util::unix_seconds(expires), {}, {}, replaced};
    s.pair_code = std::move(code);
}

}  // namespace tq::companion
