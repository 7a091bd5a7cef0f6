#pragma once
// The companion's status answer and the desktop's pairing code.
#include <optional>
#include <string>

#include "companion/hub.hpp"
#include "util/json.hpp"

namespace tq::companion {

inline constexpr int64_t kPairCodeSeconds = 300;

// The status snapshot (CompanionStatus): drops an expired code first.
json::Json companion_urls(CompanionHub& hub);

// The LAN address: the local end of a UDP socket connected towards a
// documentation address (a route lookup; nothing is sent). IPv4 and not
// loopback, else none.
std::optional<std::string> probe_lan_address();

// A fresh six-digit code for five minutes, replacing any earlier one; the
// desktop asked, so any notice about earlier codes is done with.
void create_pair_code(CompanionHub& hub);
// A fresh code in place of one a crowd used up; `replaced` counts those
// since the desktop asked.
void replace_pair_code(HubState& state, uint32_t replaced);

// {id, name, pairedAt, lastSeen, ip}: never the token hash.
json::Json device_to_json(const StoredDevice& device);

}  // namespace tq::companion
