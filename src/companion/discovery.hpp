#pragma once
// LAN discovery: a phone sends a small UDP probe (broadcast or direct) to
// port 9927 and the desktop answers with the URLs of its phone page.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "companion/hub.hpp"

namespace tq::util {
struct IpAddress;
}

namespace tq::companion {

inline constexpr uint16_t kDiscoveryPort = 9927;
inline constexpr size_t kDiscoveryBufferBytes = 256;

// Carries "TAVRO_DISCOVER" (exact case) or "tavro-discover" (any case).
bool is_discovery_probe(std::string_view datagram);

// {"desktop","lanUrls","ok","port","version"} written compactly.
std::string discovery_answer(CompanionHub& hub);

// Which probe sources get an answer; by default loopback, private and
// link-local ones, so the responder never answers (or reflects traffic at) an
// outside host. Tests pass a check that refuses loopback to play a public
// sender; nullptr restores the default.
void set_discovery_source_check(std::function<bool(const util::IpAddress&)> check);

// Binds port 9927 and starts the responder task, which ends once `signal`
// fires; join it to know the socket is closed. When the port cannot be bound
// nothing is started (an empty thread) and the gateway runs without discovery.
std::thread start_discovery_task(std::weak_ptr<CompanionHub> hub, std::shared_ptr<ShutdownSignal> signal);

}  // namespace tq::companion
