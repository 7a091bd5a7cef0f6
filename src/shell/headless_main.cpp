// tavro-headless: the page and its bridge on 127.0.0.1 for page tests. Prints
// one JSON line {"origin","key"} on standard output and serves until standard
// input closes or a stop signal arrives.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "core/load_state.hpp"
#include "core/shell_hooks.hpp"
#include "shell/headless_host.hpp"
#include "shell/invoke_key.hpp"

namespace {

using tq::core::Json;

// Until the program's state is wired in, the host answers a few commands
// with stand-ins shaped like the real ones, enough to exercise the bridge.
bool stand_in_dispatch(tq::core::CommandCall call) {
    tq::core::Args args(call.name, call.args);
    auto answer = [&](tq::Result<Json> r) {
        call.answer(r ? tq::core::CommandAnswer{true, std::move(*r)}
                      : tq::core::CommandAnswer{false, Json(r.error())});
        return true;
    };
    if (call.name == "get_bootstrap") return answer(Json{{"version", "2.0.0"}, {"runtime", "headless"}});
    if (call.name == "update_settings") {
        auto settings = args.value("settings");
        if (!settings) return answer(tq::fail(settings.error()));
        return answer(*settings);
    }
    if (call.name == "stop_chat") {
        auto id = args.text("sessionId");
        if (!id) return answer(tq::fail(id.error()));
        tq::core::emit_event("chat:stopped", Json{{"sessionId", *id}});
        return answer(Json(nullptr));
    }
    return false;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const char* dir = std::getenv("TAVRO_QENTA_DATA_DIR");
    std::filesystem::path log_dir = dir && *dir ? dir : std::filesystem::temp_directory_path();
    tq::shell::HeadlessHost::Options options;
    options.invoke_key = tq::shell::make_invoke_key();
    options.log_dir = log_dir;
    // TQ_HEADLESS_STATE=1 loads the program's state from the data folder and
    // answers through the real command table; otherwise the stand-ins above
    // keep bridge tests independent of the stores.
    tq::shell::CommandRouter::Dispatch dispatch = stand_in_dispatch;
    std::shared_ptr<tq::core::AppState> state;
    if (const char* real = std::getenv("TQ_HEADLESS_STATE"); real && std::string_view(real) == "1" && dir && *dir) {
        state = tq::core::load_app_state_in(log_dir);
        dispatch = [state](tq::core::CommandCall call) {
            return tq::core::dispatch_command(tq::core::command_table(), *state, std::move(call));
        };
        options.saved_theme = [state] { return state->settings.lock()->theme; };
    }
    auto host = tq::shell::HeadlessHost::start(options, dispatch);
    if (!host) {
        std::cerr << host.error() << "\n";
        return 1;
    }
    std::cout << fmt::format("{{\"origin\":\"{}\",\"key\":\"{}\"}}", (*host)->origin(), options.invoke_key)
              << std::endl;
    // Standard input closing (the test ended) stops the host.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::fflush(stdout);
    ::_exit(0);
}
