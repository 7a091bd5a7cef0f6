/*
 * Keeps a bounded, numbered history of events in the hub's state and passes each new one to the
 * open subscriptions. Appending, replaying, subscribing and unsubscribing all take the same state
 * lock. A client that subscribes first and then replays therefore misses no event the journal
 * still holds, though it may see one twice and has to compare seq.
 */
#include "companion/journal.hpp"

#include <algorithm>

#include "chat/chat_events.hpp"

namespace tq::companion {

void append_companion_event(CompanionHub& hub, std::string_view name, const json::Json& payload) {
    auto s = hub.state.lock();
    JournalEvent e{++s->seq, std::string(name), payload};
    if (s->journal.size() >= kJournalCapacity) s->journal.pop_front();
    s->journal.push_back(e);
    for (const auto& sub : s->subscribers) sub->push(e);
}

std::optional<std::vector<JournalEvent>> replay_events_since(CompanionHub& hub, uint64_t cursor) {
    auto s = hub.state.lock();
    if (cursor > s->seq) return std::nullopt;
    std::vector<JournalEvent> out;
    if (cursor == s->seq) return out;
    if (s->journal.empty()) {
        if (cursor == 0) return out;
        return std::nullopt;
    }
    // Numbers rise by one, so the first event needed is cursor + 1. With 51 as the oldest kept,
    // cursor 50 is served, while cursor 49 lacks event 50 and gets nullopt.
    if (s->journal.front().seq > cursor + 1) return std::nullopt;
    for (const auto& e : s->journal)
        if (e.seq > cursor) out.push_back(e);
    return out;
}

uint64_t latest_seq(CompanionHub& hub) { return hub.state.lock()->seq; }

std::shared_ptr<Subscription> subscribe(CompanionHub& hub, std::string device_id) {
    auto sub = std::make_shared<Subscription>(std::move(device_id));
    hub.state.lock()->subscribers.push_back(sub);
    return sub;
}

void unsubscribe(CompanionHub& hub, const std::shared_ptr<Subscription>& sub) {
    auto s = hub.state.lock();
    std::erase(s->subscribers, sub);
}

void install_journal_hook(const std::shared_ptr<CompanionHub>& hub) {
    chat::set_companion_journal_hook([weak = std::weak_ptr<CompanionHub>(hub)](std::string_view name,
                                                                              const json::Json& payload) {
        if (auto h = weak.lock()) append_companion_event(*h, name, payload);
    });
}

}  // namespace tq::companion
