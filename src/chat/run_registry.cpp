#include "chat/run_registry.hpp"

#include "util/ids.hpp"

namespace tq::chat {

std::string new_run_id() { return util::make_id("run_", 10); }
std::string new_turn_id() { return util::make_id("t_", 8); }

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
    auto runs = state.active_runs.lock();
    auto it = runs->find(std::string(key));
    if (it != runs->end() && it->second.run_id == run_id) runs->erase(it);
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
    return ChatRunGuard(state, key, run_id);
}

bool stop_companion_runs(core::AppState& state, const std::optional<std::string>& session_id) {
    auto runs = state.active_runs.lock();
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

}  // namespace tq::chat
