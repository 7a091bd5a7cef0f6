#pragma once
// Page commands of the office documents, and the document reader other
// subsystems read office files through.
#include "core/dispatcher.hpp"

namespace tq::office {

void register_commands(core::CommandTable& table);

}  // namespace tq::office
