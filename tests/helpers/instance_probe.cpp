// A stand-in for the window shell: runs the real process entry and, once the
// state is loaded, listens for wakes. Prints "ready" (and touches
// $PROBE_READY_FILE) when listening, "woken" on the first wake, then exits 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/entry.hpp"
#include "platform/instance_guard.hpp"
#include "util/process.hpp"

int main() {
    tq::util::ignore_sigpipe();
    return tq::core::run_process_entry(
        [](tq::core::StateLoading state, const tq::core::EntryContext& ctx) {
            state.wait();
            std::atomic<bool> woken{false};
            auto listener =
                tq::platform::WakeListener::start(ctx.wake_event_name, [&] { woken = true; });
            if (!listener) {
                std::fprintf(stderr, "listener: %s\n", listener.error().c_str());
                return 2;
            }
            std::printf("ready\n");
            std::fflush(stdout);
            if (const char* ready = std::getenv("PROBE_READY_FILE"))
                std::ofstream(ready) << "ready";
            for (int i = 0; i < 3000 && !woken; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!woken) return 3;
            std::printf("woken\n");
            std::fflush(stdout);
            return 0;
        });
}
