#include "core/service_registry.hpp"

#include "chat/voice.hpp"
#include "core/shell_hooks.hpp"
#include "workspace/pty_term.hpp"

namespace tq::core {

void install_service_hooks() {
    set_shutdown_step(ShutdownStep::terminals, [] { workspace::kill_all_terminals(); });
    set_shutdown_step(ShutdownStep::speech, [] { chat::shutdown_speech(); });
}

}  // namespace tq::core
