#pragma once
// Registers the chat turn's commands and the model-profile editor's.
#include "core/dispatcher.hpp"

namespace tq::chat {

void register_turn_commands(core::CommandTable& table);

}  // namespace tq::chat
