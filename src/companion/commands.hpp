#pragma once
// The desktop page's companion commands, and the gateway's automatic start
// and its stop at shutdown.
#include <memory>

#include "core/dispatcher.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::companion {

void register_commands(core::CommandTable& table);

// Fills the start-up and shutdown call sites of the companion gateway.
void install_companion_services(const std::shared_ptr<core::AppState>& state);

// `companionAutoStart`'s start: never changes the settings; logs the outcome.
void auto_start_companion(core::AppState& state);

}  // namespace tq::companion
