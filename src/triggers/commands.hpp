/*
 * Declares the function that adds the trigger commands to a table.
 */
#pragma once

namespace tq::core {
class CommandTable;
}

namespace tq::triggers {

void register_commands(core::CommandTable& table);

}  // namespace tq::triggers
