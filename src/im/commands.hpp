#pragma once
#include <memory>

namespace tq::core {
class CommandTable;
struct AppState;
}  // namespace tq::core

namespace tq::im {

void register_commands(core::CommandTable& table);
// Start-up: the listener starts when some channel is enabled.
void install_im_hub_startup(std::shared_ptr<core::AppState> state);
// Orderly shutdown: every listener stops taking connections.
void stop_all_im_webhook_hubs();

}  // namespace tq::im
