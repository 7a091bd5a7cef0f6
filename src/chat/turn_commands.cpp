/*
 * Adds the chat turn's commands to the table by name, then has the gateway add its profile
 * commands.
 */
#include "chat/turn_commands.hpp"

#include "chat/chat_turn.hpp"
#include "chat/context_budget.hpp"
#include "gateway/profile_commands.hpp"

namespace tq::chat {

void register_turn_commands(core::CommandTable& table) {
    table.add("send_chat", cmd_send_chat);
    table.add("compact_session_context", cmd_compact_session_context);
    gateway::register_profile_commands(table);
}

}  // namespace tq::chat
