#pragma once
// The phone's event journal: every chat, approval and trigger event a phone
// should see, numbered, the newest kept for catching up, and handed at once
// to every open event stream.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "companion/hub.hpp"
#include "util/json.hpp"

namespace tq::companion {

// Numbers the event and queues a copy for every subscriber, all under the
// hub's lock, so every stream receives events in seq order. Never fails.
void append_companion_event(CompanionHub& hub, std::string_view name, const json::Json& payload);

// The kept events after `cursor`, oldest first; nullopt when the cursor
// cannot be served (above the latest, or events in between are gone).
std::optional<std::vector<JournalEvent>> replay_events_since(CompanionHub& hub, uint64_t cursor);

uint64_t latest_seq(CompanionHub& hub);

// A receiver of every event appended from now on, ended (closed) when its
// device is removed.
std::shared_ptr<Subscription> subscribe(CompanionHub& hub, std::string device_id);
void unsubscribe(CompanionHub& hub, const std::shared_ptr<Subscription>& sub);

// Points the chat side's journal hook at this hub (held weakly).
void install_journal_hook(const std::shared_ptr<CompanionHub>& hub);

}  // namespace tq::companion
