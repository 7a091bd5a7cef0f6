#pragma once
// One running process per data folder, and the wake signal a second start
// sends to it. The guard is an flock on "{name}.lock" in the private runtime
// folder; the wake signal is a connection to the Unix-domain socket
// "{name}.sock" beside it, accepted only from the same user. Object names are
// given in their logged form ("Local\TavroQenta2_{key}"); the "Local\" part
// only says the object is per user and is dropped from the file name.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::platform {

// The file an object name maps to inside `runtime_dir`.
std::filesystem::path object_path(const std::filesystem::path& runtime_dir,
                                  std::string_view object_name, std::string_view extension);

class InstanceGuard {
  public:
    enum class State {
        held,         // this process is the one instance
        taken,        // another process holds the folder
        unavailable,  // the guard cannot be made: start without it
    };

    // In the private runtime folder.
    static InstanceGuard acquire(std::string_view name);
    static InstanceGuard acquire_in(const std::filesystem::path& runtime_dir,
                                    std::string_view name);

    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();

    State state() const { return state_; }
    // Why the guard is unavailable; empty otherwise.
    const std::string& reason() const { return reason_; }
    // Gives the guard up (closing the lock file ends the lock).
    void release();

  private:
    InstanceGuard(State state, int fd, std::string reason)
        : state_(state), fd_(fd), reason_(std::move(reason)) {}

    State state_;
    int fd_;
    std::string reason_;
};

// Wakes the instance listening under `name`. False when nobody listens (not
// started yet, or no instance at all); a wake already pending counts as sent.
bool signal_wake(std::string_view name);
bool signal_wake_in(const std::filesystem::path& runtime_dir, std::string_view name);

// Calls `on_wake` on its own thread ("tavro-wake-listener") for wakes from the
// same user. Wakes that arrive while the callback runs lead to at least one
// further call, not one call each.
class WakeListener {
  public:
    static Result<std::unique_ptr<WakeListener>> start(std::string_view name,
                                                       std::function<void()> on_wake);
    static Result<std::unique_ptr<WakeListener>> start_in(const std::filesystem::path& runtime_dir,
                                                          std::string_view name,
                                                          std::function<void()> on_wake);
    ~WakeListener();  // stops the thread and removes the socket
    WakeListener(const WakeListener&) = delete;
    WakeListener& operator=(const WakeListener&) = delete;

    struct Impl;

  private:
    explicit WakeListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts a listener that lives until the process ends. When the socket cannot
// be made the callback is dropped and nothing runs.
void spawn_wake_listener(std::string_view name, std::function<void()> on_wake);

}  // namespace tq::platform
