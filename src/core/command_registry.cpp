/*
 * Builds the process-wide command table by passing one CommandTable through each subsystem's
 * register function, and hands it out as a const reference. Building it also wires undo to the
 * workspace code in both directions: the patch commands receive a callback that records undo
 * receipts, and the undo code receives a restorer for checkpoint receipts. All of this happens on
 * the first call to command_table(), so the restorer is in place once the table exists.
 */
#include "core/command_registry.hpp"

#include "agents/bot_commands.hpp"
#include "automation/commands.hpp"
#include "agents/council.hpp"
#include "agents/group_commands.hpp"
#include "approvals/commands.hpp"
#include "chat/periph_commands.hpp"
#include "core/app_state.hpp"
#include "core/core_commands.hpp"
#include "core/undo.hpp"
#include "core/links.hpp"
#include "core/native_secret_commands.hpp"
#include "core/wallpaper.hpp"
#include "gateway/periphery_commands.hpp"
#include "chat/session_commands.hpp"
#include "chat/turn_commands.hpp"
#include "memory/commands.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/http_tool_commands.hpp"
#include "knowledge/commands.hpp"
#include "mcp/commands.hpp"
#include "mcp/marketplace_commands.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/patch_commands.hpp"
#include "workspace/register.hpp"
#include "skills/commands.hpp"
#include "tools/repo_commands.hpp"
#include "companion/commands.hpp"
#include "office/commands.hpp"
#include "im/commands.hpp"
#include "backup/commands.hpp"
#include "triggers/commands.hpp"

// Each subsystem's commands.cpp defines its register_commands; one line
// each here keeps the table's contents in one place.
namespace tq::core {

namespace {

CommandTable build_table() {
    CommandTable table;
    register_core_commands(table);
    register_undo_commands(table);
    workspace::register_workspace_commands(table);
    // The workspace code gets the receipt writer as a callback instead of calling core itself. The
    // label arrives as a view and is copied into a string, while the payload is moved on.
    workspace::register_patch_commands(
        table, [](AppState& state, std::string_view kind, std::string_view label, json::Json payload) {
            push_undo_receipt(state, kind, std::string(label), std::move(payload));
        });
    // Tied to the receipt kind, so undo can hand a checkpoint receipt's payload back to the
    // workspace code. The workspace root is looked up when the undo runs, not when this is
    // registered. A failed restore leaves through TRY as the error of the undo.
    set_undo_restorer(workspace::kCheckpointReceiptKind,
                      [](AppState& state, const json::Json& payload) -> Result<json::Json> {
                          auto done = TRY(workspace::undo_checkpoint_payload(
                              state.data_dir, workspace::workspace_root(state), payload));
                          // Members of the undo answer, beside `ok` and `undone`.
                          return json::Json{{"message", std::move(done)}};
                      });
    register_link_commands(table);
    register_native_secret_commands(table);
    register_wallpaper_commands(table);
    chat::register_session_commands(table);
    memory::register_commands(table);
    knowledge::register_commands(table);
    chat::register_periph_commands(table);
    chat::register_turn_commands(table);
    agents::register_bot_commands(table);
    gateway::register_periphery_commands(table);
    approvals::register_commands(table);
    mcp::register_commands(table);
    tools::register_commands(table);
    automation::register_commands(table);
    skills::register_commands(table);
    im::register_commands(table);
    triggers::register_commands(table);
    agents::register_group_commands(table);
    agents::register_council_commands(table);
    tools::register_http_tool_commands(table);
    mcp::register_marketplace_commands(table);
    tools::register_repo_commands(table);
    companion::register_commands(table);
    office::register_commands(table);
    backup::register_commands(table);
    return table;
}

}  // namespace

// The local static is built once, on the first call, and the language makes concurrent first
// callers wait for it. No register function may call command_table() itself, since re-entering the
// initialisation is undefined behaviour.
const CommandTable& command_table() {
    static const CommandTable table = build_table();
    return table;
}

}  // namespace tq::core
