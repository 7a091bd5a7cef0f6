#pragma once
// The one command table of the process, filled by every subsystem's
// register_commands.
#include "core/dispatcher.hpp"

namespace tq::core {

const CommandTable& command_table();

}  // namespace tq::core
