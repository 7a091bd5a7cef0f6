#pragma once
// The run registry: every running chat turn or group task under its run key
// (a session id, or "grp:" and the group id) with its stop handle. A newer
// run under the same key tells the older one to stop; a run leaves the
// registry through its guard, which never removes a newer run's entry.
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "util/cancel.hpp"

namespace tq::chat {

// "run_" + first 10 characters of a fresh hyphenated UUID.
std::string new_run_id();
// "t_" + first 8 characters of a fresh UUID.
std::string new_turn_id();

// Puts `entry` under `key` and answers the entry it replaced. The caller holds
// the registry's lock.
std::optional<core::ActiveRun> register_run(core::RunRegistry& registry, const std::string& key,
                                            core::ActiveRun entry);

// Removes the entry under `key` only while it still carries `run_id`.
void release_chat_run(core::AppState& state, std::string_view key, std::string_view run_id);

class ChatRunGuard {
  public:
    ChatRunGuard(core::AppState& state, std::string key, std::string run_id)
        : state_(&state), key_(std::move(key)), run_id_(std::move(run_id)) {}
    ChatRunGuard(const ChatRunGuard&) = delete;
    ChatRunGuard& operator=(const ChatRunGuard&) = delete;
    ~ChatRunGuard() { release_chat_run(*state_, key_, run_id_); }

    const std::string& key() const { return key_; }
    const std::string& run_id() const { return run_id_; }

  private:
    core::AppState* state_;
    std::string key_;
    std::string run_id_;
};

// Registers a chat run under `key`: an earlier run of that key is stopped.
// The returned guard releases the run when dropped.
ChatRunGuard register_chat_run(core::AppState& state, const std::string& key,
                               const std::string& run_id, const util::CancelHandle& cancel);

// The phone's stop: the session's run, or without a session id every run
// except group tasks. True when a run was told to stop.
bool stop_companion_runs(core::AppState& state, const std::optional<std::string>& session_id);

// A restore's stop: every run under way is told to stop (a chat turn or a
// group run may wait on a model for minutes); answers how many. Until it
// leaves the registry, a run so stopped is stopped_by_restore, so its answer
// can say why it ended.
size_t stop_runs_for_restore(core::AppState& state);
bool stopped_by_restore(std::string_view run_id);

}  // namespace tq::chat
