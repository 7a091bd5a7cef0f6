#pragma once
// One stop flag with a notifier, shared by every cancellable call. Copies of a
// CancelHandle share the same flag: the caller keeps one, the worker another.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tq::util {

class CancelHandle {
  public:
    // Keeps an on_cancel callback registered while alive; unregisters on
    // destruction, so a callback never outlives the call that set it up.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void reset();

      private:
        friend class CancelHandle;
        struct State;
        Registration(std::shared_ptr<State> state, uint64_t id);
        std::shared_ptr<State> state_;
        uint64_t id_ = 0;
    };

    CancelHandle();

    // Sets the flag, wakes every waiter and runs the callbacks once (on the
    // cancelling thread). Later calls do nothing.
    void cancel();
    bool is_cancelled() const;
    // Sleeps up to `d`; returns true as soon as the handle is cancelled.
    bool wait_for(std::chrono::milliseconds d) const;
    // Runs `fn` on cancel, or at once when already cancelled. `fn` must be
    // cheap and must not call back into this handle's registrations.
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  private:
    std::shared_ptr<Registration::State> state_;
};

}  // namespace tq::util
