/*
 * Plugs the subsystems' stop functions into the shell's shutdown slots and hands the agents' gate
 * its lookup of browser elements.
 */
#include "core/service_registry.hpp"

#include "agents/policy_gate.hpp"
#include "automation/sandbox_browser.hpp"
#include "automation/teach.hpp"
#include "chat/voice.hpp"
#include "core/shell_hooks.hpp"
#include "im/commands.hpp"
#include "mcp/stdio_pool.hpp"
#include "workspace/pty_term.hpp"

namespace tq::core {

void install_service_hooks() {
    // The order of these calls does not set the order of the stops, which follows the ShutdownStep
    // values: teach_recording is filled fifth here but stands first in the enum.
    set_shutdown_step(ShutdownStep::mcp, [] { mcp::stop_all_mcp_processes(); });
    set_shutdown_step(ShutdownStep::terminals, [] { workspace::kill_all_terminals(); });
    set_shutdown_step(ShutdownStep::speech, [] { chat::shutdown_speech(); });
    set_shutdown_step(ShutdownStep::sandbox_browser, [] { automation::shutdown_sandbox_browser(); });
    set_shutdown_step(ShutdownStep::teach_recording, [] { automation::shutdown_teach_recording(); });
    // The gate reviews the element a browser act targets on the last page.
    agents::set_browser_element_lookup(automation::last_snapshot_element);
    set_shutdown_step(ShutdownStep::im_hub, [] { im::stop_all_im_webhook_hubs(); });
}

}  // namespace tq::core
