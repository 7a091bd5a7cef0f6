#pragma once
#include "core/dispatcher.hpp"

namespace tq::approvals {

// The approval desk, the single ticket decision and the capability catalogue.
void register_commands(core::CommandTable& table);

}  // namespace tq::approvals
