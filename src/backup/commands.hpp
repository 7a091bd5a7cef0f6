/*
 * Declares one registration function, forward-declaring the table it takes by reference to avoid
 * an include.
 */
#pragma once

namespace tq::core {
class CommandTable;
}

namespace tq::backup {

void register_commands(core::CommandTable& table);

}  // namespace tq::backup
