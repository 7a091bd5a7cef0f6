#pragma once
// Fills the shell's start-up and shutdown call sites with the services of
// the subsystems that have them.
namespace tq::core {

void install_service_hooks();

}  // namespace tq::core
