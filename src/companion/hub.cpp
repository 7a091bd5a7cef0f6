/*
 * Carries wake-ups and events between the gateway's tasks: a stop signal that runs registered
 * callbacks, and a bounded queue for each event stream, filled by push and drained by wait_until.
 * Each signal and subscription guards its own state with its own mutex, released before callbacks
 * run or a waiter is notified. The JSON layouts of the stored records are here as well.
 */
#include "companion/hub.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "util/ids.hpp"

namespace tq::companion {

void log_companion_fault(const CompanionHub& hub, std::string_view what) {
    if (!hub.log_dir.empty()) core::write_log_line(hub.log_dir, "WARN", what);
}

// The pointer is never read; its type alone selects the overload. The record is built once, on the
// first call.
const json::Record<StoredDevice>& json_record(const StoredDevice*) {
    static const json::Record<StoredDevice> r("StoredDevice", {
                                                                  json::required("id", &StoredDevice::id),
                                                                  json::required("name", &StoredDevice::name),
                                                                  json::required("tokenHash", &StoredDevice::token_hash),
                                                                  json::required("pairedAt", &StoredDevice::paired_at),
                                                                  json::required("lastSeen", &StoredDevice::last_seen),
                                                                  json::required("ip", &StoredDevice::ip),
                                                              });
    return r;
}

const json::Record<RelayMeta>& json_record(const RelayMeta*) {
    static const json::Record<RelayMeta> r("RelayMeta", {
                                                            json::required("id", &RelayMeta::id),
                                                            json::required("origin", &RelayMeta::origin),
                                                        });
    return r;
}

std::string new_relay_mark() { return util::make_id("", 32, util::IdForm::Simple); }

void ShutdownSignal::notify_all() {
    std::map<uint64_t, std::function<void()>> wakers;
    {
        std::lock_guard lock(mu_);
        fired_ = true;
        // Taken out under the lock and called without it, so a callback may itself use this signal
        // without deadlock, and a second notify_all finds none to repeat. remove() does not wait
        // for a callback already taken out, so whatever that uses must still be alive.
        wakers.swap(wakers_);
    }
    for (auto& [id, wake] : wakers) wake();
}

bool ShutdownSignal::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

uint64_t ShutdownSignal::on_notify(std::function<void()> wake) {
    {
        std::lock_guard lock(mu_);
        // Tested under the lock that notify_all sets it in: a callback is either registered before
        // the swap or run at once below, never missed.
        if (!fired_) {
            // Ids start at 1, which leaves 0 to mean "already called"; removing 0 erases nothing.
            wakers_.emplace(++next_, std::move(wake));
            return next_;
        }
    }
    wake();
    return 0;
}

void ShutdownSignal::remove(uint64_t id) {
    std::lock_guard lock(mu_);
    wakers_.erase(id);
}

void Subscription::push(const JournalEvent& e) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // At 256 queued events the oldest gives way to the new one, and the gap is remembered for
        // wait_until to report.
        if (queue_.size() >= kBroadcastCapacity) {
            queue_.pop_front();
            lagged_ = true;
        }
        queue_.push_back(e);
    }
    cv_.notify_one();
}

void Subscription::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_one();
}

void Subscription::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_one();
}

Subscription::Next Subscription::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return stopped_ || closed_ || lagged_ || !queue_.empty(); });
    Next next;
    if (stopped_) {
        next.kind = Next::stopped;
    } else if (closed_) {
        // A removed device hears nothing more, not even what is queued.
        next.kind = Next::closed;
    } else if (std::chrono::steady_clock::now() >= deadline) {
        // A passed deadline outranks queued events, which stay for the next call; a caller has to
        // bring a new deadline to receive them.
        next.kind = Next::timeout;
    } else if (lagged_) {
        // A gap is reported once, ahead of the events that survived it; those follow on later
        // calls.
        lagged_ = false;
        next.kind = Next::lagged;
    } else if (!queue_.empty()) {
        next.kind = Next::event;
        next.item = std::move(queue_.front());
        queue_.pop_front();
    }
    return next;
}

// Streams are only marked closed and stay in the subscriber list; each one's task learns of it
// from wait_until.
void cut_device_streams(HubState& state, const std::vector<std::string>& device_ids) {
    for (const auto& sub : state.subscribers)
        if (std::find(device_ids.begin(), device_ids.end(), sub->device_id()) != device_ids.end())
            sub->close();
}

}  // namespace tq::companion
