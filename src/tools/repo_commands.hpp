#pragma once
// The repository panel's commands: symbol map, fuzzy find, git workbench and
// the workspace test runner.
#include "core/dispatcher.hpp"

namespace tq::tools {

void register_repo_commands(core::CommandTable& table);

}  // namespace tq::tools
