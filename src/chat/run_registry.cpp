/*
 * Keeps one current run per key and passes stop requests on to it. Registering swaps the entry
 * under the registry's lock and then cancels the displaced run; the guard it returns later
 * releases by key and run id. A separate set with its own mutex marks the runs a restore stopped,
 * and release clears the mark.
 */
#include "chat/run_registry.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "util/ids.hpp"

namespace tq::chat {

namespace {

// The runs a restore stopped, by run id, until they leave the registry.
std::mutex g_restore_stopped_mu;
std::set<std::string, std::less<>> g_restore_stopped;

}  // namespace

std::string new_run_id() { return util::make_id("run_", 10); }
std::string new_turn_id() { return util::make_id("t_", 8); }

// The old entry is moved out before it is overwritten, because the caller needs its handle to
// cancel that run. A new key answers nullopt.
std::optional<core::ActiveRun> register_run(core::RunRegistry& registry, const std::string& key,
                                            core::ActiveRun entry) {
    std::optional<core::ActiveRun> previous;
    auto it = registry.find(key);
    if (it != registry.end()) {
        previous = std::move(it->second);
        it->second = std::move(entry);
    } else {
        registry.emplace(key, std::move(entry));
    }
    return previous;
}

void release_chat_run(core::AppState& state, std::string_view key, std::string_view run_id) {
    {
        auto runs = state.active_runs.lock();
        auto it = runs->find(std::string(key));
        if (it != runs->end() && it->second.run_id == run_id) runs->erase(it);
    }
    // The mark goes even when the entry under the key belongs to a newer run. The two locks are
    // taken one after the other, not nested.
    std::lock_guard lock(g_restore_stopped_mu);
    if (auto it = g_restore_stopped.find(run_id); it != g_restore_stopped.end()) g_restore_stopped.erase(it);
}

ChatRunGuard register_chat_run(core::AppState& state, const std::string& key,
                               const std::string& run_id, const util::CancelHandle& cancel) {
    std::optional<core::ActiveRun> previous;
    {
        auto runs = state.active_runs.lock();
        previous = register_run(*runs, key, core::ActiveRun{run_id, cancel});
    }
    // Cancel outside the lock: the handle's callbacks run on this thread.
    if (previous) previous->cancel.cancel();
    // The guard cannot be copied, so it is built directly in the caller's variable and releases
    // once.
    return ChatRunGuard(state, key, run_id);
}

bool stop_companion_runs(core::AppState& state, const std::optional<std::string>& session_id) {
    auto runs = state.active_runs.lock();
    // An empty id counts as no id.
    if (session_id && !session_id->empty()) {
        auto it = runs->find(*session_id);
        if (it == runs->end()) return false;
        it->second.cancel.cancel();
        return true;
    }
    bool any = false;
    for (auto& [key, run] : *runs) {
        if (key.starts_with("grp:")) continue;
        run.cancel.cancel();
        any = true;
    }
    return any;
}

size_t stop_runs_for_restore(core::AppState& state) {
    std::vector<core::ActiveRun> runs;
    {
        auto active = state.active_runs.lock();
        for (const auto& [key, run] : *active)
            if (!run.cancel.is_cancelled()) runs.push_back(run);
    }
    {
        // Marks are set before any cancel, so a run that ends at once already finds its own.
        std::lock_guard lock(g_restore_stopped_mu);
        for (const auto& run : runs) g_restore_stopped.insert(run.run_id);
    }
    // Cancel outside the locks: the handles' callbacks run on this thread.
    for (auto& run : runs) run.cancel.cancel();
    return runs.size();
}

bool stopped_by_restore(std::string_view run_id) {
    std::lock_guard lock(g_restore_stopped_mu);
    return g_restore_stopped.contains(run_id);
}

}  // namespace tq::chat
