#pragma once
// Page commands of the skills market and the installed skills.
#include "core/dispatcher.hpp"

namespace tq::skills {

void register_commands(core::CommandTable& table);

}  // namespace tq::skills
