#include "core/command_registry.hpp"

#include "chat/session_commands.hpp"
#include "memory/commands.hpp"

// Each subsystem's commands.cpp defines its register_commands; one line
// each here keeps the table's contents in one place.
namespace tq::core {

namespace {

CommandTable build_table() {
    CommandTable table;
    chat::register_session_commands(table);
    memory::register_commands(table);
    return table;
}

}  // namespace

const CommandTable& command_table() {
    static const CommandTable table = build_table();
    return table;
}

}  // namespace tq::core
