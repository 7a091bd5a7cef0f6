#include "core/command_registry.hpp"

#include "core/core_commands.hpp"
#include "core/undo.hpp"
#include "memory/commands.hpp"
#include "workspace/register.hpp"

// Each subsystem's commands.cpp defines its register_commands; one line
// each here keeps the table's contents in one place.
namespace tq::core {

namespace {

CommandTable build_table() {
    CommandTable table;
    register_core_commands(table);
    register_undo_commands(table);
    workspace::register_workspace_commands(table);
    memory::register_commands(table);
    return table;
}

}  // namespace

const CommandTable& command_table() {
    static const CommandTable table = build_table();
    return table;
}

}  // namespace tq::core
