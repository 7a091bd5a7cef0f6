/*
 * Keeps one phone's connection open and writes journal events to it as server-sent events,
 * occupying the calling thread throughout. After the response head it subscribes to the hub, then
 * settles where the phone stands: a replay from its cursor, a resync if that cursor can't be
 * replayed, or a hello without one. A loop then waits on the subscription and writes live events
 * and keep-alives. last_sent joins the two phases, so events covered by the first are not repeated
 * in the second.
 */
#include "companion/event_stream.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "companion/journal.hpp"
#include "util/http_request_reader.hpp"

namespace tq::companion {
namespace {

// There is no Content-Length: the body ends when the connection closes.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";

std::optional<uint64_t> read_u64(std::string_view text) {
    // One plus sign is dropped, so "+7" reads as 7, while "+" alone and "++7" are unreadable.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so n never wraps. With n at 1844674407370955161 a final 5
        // gives exactly UINT64_MAX and passes; a final 6 lowers the bound by one and is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The JSON has to stay on one line, as a line break would end the data field; the blank line ends
// the event. The id is what a reconnecting client sends back as Last-Event-ID.
std::string event_block(const JournalEvent& e) {
    return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", e.seq, e.name, json::write_canonical(e.payload));
}

// Between keep-alives a phone that hung up is noticed here, so its
// connection permit comes back without waiting for the next write.
constexpr auto kPeerCheckPeriod = std::chrono::seconds(1);

// Zero means the peer closed its side. A quiet connection gives -1, and waiting bytes are only
// peeked at, so both count as open.
bool peer_closed(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

std::optional<uint64_t> stream_cursor(const GatewayRequest& request) {
    if (const std::string* since = request.query_value("since")) return read_u64(*since);
    if (const std::string* last = request.header("last-event-id")) return read_u64(*last);
    return std::nullopt;
}

void run_event_stream(int fd, const GatewayRequest& request, const StoredDevice& device, CompanionHub& hub,
                      ShutdownSignal& shutdown) {
    auto write = [fd](std::string_view bytes) {
        return static_cast<bool>(util::write_all_before(fd, bytes, kWriteTimeout));
    };
    if (!write(kStreamHead)) return;
    const auto cursor = stream_cursor(request);

    // Subscribed before the journal is read, so nothing slips between the
    // replay and the live part; repeats are dropped by last_sent.
    auto sub = subscribe(hub, device.id);
    // Stopping the subscription wakes the wait in the loop below, which then returns. The callback
    // holds its own reference to the subscription.
    const uint64_t waker = shutdown.on_notify([sub] { sub->stop(); });
    // Runs on every return below, so no exit can leave the waker or the subscription behind.
    struct Cleanup {
        CompanionHub& hub;
        ShutdownSignal& shutdown;
        std::shared_ptr<Subscription> sub;
        uint64_t waker;
        ~Cleanup() {
            shutdown.remove(waker);
            unsubscribe(hub, sub);
        }
    } cleanup{hub, shutdown, sub, waker};

    uint64_t last_sent = 0;
    if (cursor) {
        // An empty list is still a successful replay: last_sent stays 0 and the live events
        // follow.
        if (auto events = replay_events_since(hub, *cursor)) {
            for (const auto& e : *events) {
                if (!write(event_block(e))) return;
                last_sent = e.seq;
            }
        } else {
            const uint64_t latest = latest_seq(hub);
            const json::Json data = {{"latestSeq", latest}, {"reason", "cursor_expired"}};
            if (!write(fmt::format("id: {}\nevent: resync\ndata: {}\n\n", latest, json::write_canonical(data))))
                return;
            last_sent = latest;
        }
    } else {
        const uint64_t latest = latest_seq(hub);
        const json::Json data = {{"device", device.name}, {"seq", latest}};
        if (!write(fmt::format("id: {}\nevent: hello\ndata: {}\n\n", latest, json::write_canonical(data)))) return;
        last_sent = latest;
    }

    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();  // the first keep-alive is due at once
    for (;;) {
        // Wakes at least once a second to check the peer, or sooner when a keep-alive is due.
        auto next = sub->wait_until(std::min(next_tick, Clock::now() + kPeerCheckPeriod));
        switch (next.kind) {
            case Subscription::Next::stopped:
            case Subscription::Next::closed: return;
            case Subscription::Next::timeout:
                if (Clock::now() < next_tick) {
                    if (peer_closed(fd)) return;
                    // Leaves the switch, not the loop: the peer is still there and no ping is due
                    // yet.
                    break;
                }
                if (!write(": ping\n\n")) return;
                next_tick = Clock::now() + kKeepAlivePeriod;
                break;
            case Subscription::Next::lagged:
                // Tells the phone that it missed events. last_sent is left alone, so live events
                // newer than the last one written still go out.
                if (!write(fmt::format("id: {}\nevent: resync\ndata: {{\"reason\":\"lagged\"}}\n\n", latest_seq(hub))))
                    return;
                break;
            case Subscription::Next::event:
                // Events queued between subscribing and the replay arrive twice: after a replay
                // ending at 42, live 41 and 42 are dropped and 43 is sent.
                if (next.item.seq <= last_sent) break;
                if (!write(event_block(next.item))) return;
                last_sent = next.item.seq;
                break;
        }
    }
}

}  // namespace tq::companion
