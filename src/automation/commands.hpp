#pragma once
// Page commands of the desktop agent console: observe, act, emergency stop,
// audit trail.
#include "core/dispatcher.hpp"

namespace tq::automation {

void register_commands(core::CommandTable& table);

}  // namespace tq::automation
