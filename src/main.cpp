// Process entry of the desktop program.
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "core/entry.hpp"
#include "core/service_registry.hpp"
#include "core/shell_hooks.hpp"
#include "platform/instance_guard.hpp"
#include "util/process.hpp"

namespace {

// Stands in for the window shell until it exists: hears wakes and runs
// until asked to stop.
int run_headless(std::shared_ptr<tq::core::AppState> /*state*/, const tq::core::EntryContext& ctx) {
    tq::platform::spawn_wake_listener(ctx.wake_event_name, [] {});
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    tq::core::graceful_shutdown(ctx.data_dir, nullptr);
    // Work still running must neither hang nor crash the exit.
    ::_exit(0);
}

}  // namespace

int main() {
    tq::util::ignore_sigpipe();
    // Blocked before any thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    tq::core::install_service_hooks();
    return tq::core::run_process_entry(run_headless);
}
