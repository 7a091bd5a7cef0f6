#pragma once
// The phone's live event stream: server-sent events from the journal, with
// replay after the last number the phone saw.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "companion/http.hpp"
#include "companion/hub.hpp"

namespace tq::companion {

inline constexpr std::chrono::seconds kKeepAlivePeriod{20};

// `since` when the query has it (even unreadable), else Last-Event-ID:
// an optional "+" then decimal digits within 64 bits.
std::optional<uint64_t> stream_cursor(const GatewayRequest& request);

// Writes until the gateway stops, the device is removed or a write fails.
void run_event_stream(int fd, const GatewayRequest& request, const StoredDevice& device, CompanionHub& hub,
                      ShutdownSignal& shutdown);

}  // namespace tq::companion
