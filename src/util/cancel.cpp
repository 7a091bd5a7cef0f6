/*
 * Implements a one-way stop flag whose state is shared by handle copies and registrations through
 * a shared_ptr. Callbacks wait in a map until cancel() takes them out and runs them, or until
 * their Registration removes them. One mutex guards the data and a second one is held while
 * callbacks run, which lets reset() wait for them.
 */
#include "util/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace tq::util {

struct CancelHandle::Registration::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool cancelled = false;
    uint64_t next_id = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
    // Guards against a Registration being destroyed while its callback runs.
    std::mutex running;
};

CancelHandle::Registration::Registration(std::shared_ptr<State> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelHandle::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    // Id 0 marks an empty registration, so the moved-from object's reset() unregisters nothing.
    other.id_ = 0;
}

CancelHandle::Registration& CancelHandle::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

CancelHandle::Registration::~Registration() { reset(); }

void CancelHandle::Registration::reset() {
    if (state_ && id_ != 0) {
        {
            // This lock is released before running is taken. cancel() takes running first and
            // mutex second, so holding both here in the opposite order could deadlock.
            std::lock_guard lock(state_->mutex);
            state_->callbacks.erase(id_);
        }
        // Wait out a callback that cancel() may be running right now.
        std::lock_guard wait(state_->running);
    }
    state_.reset();
    id_ = 0;
}

CancelHandle::CancelHandle() : state_(std::make_shared<Registration::State>()) {}

void CancelHandle::cancel() {
    // Held until the callbacks return, so a second concurrent cancel() also waits for them before
    // it finds the flag set.
    std::lock_guard run(state_->running);
    std::map<uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        // Taking the map out lets callbacks run without the data mutex, so they may call
        // is_cancelled().
        callbacks.swap(state_->callbacks);
    }
    state_->cv.notify_all();
    for (auto& [id, fn] : callbacks) fn();
}

bool CancelHandle::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool CancelHandle::wait_for(std::chrono::milliseconds d) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is tested before sleeping, so a handle already cancelled returns true at once;
    // a timeout returns false.
    return state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
}

CancelHandle::Registration CancelHandle::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mutex);
        // Flag and map are checked under the lock cancel() uses to set and empty them, so fn is
        // either registered in time or run below, never lost.
        if (!state_->cancelled) {
            uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(fn));
            return Registration(state_, id);
        }
    }
    fn();
    return Registration();
}

}  // namespace tq::util
