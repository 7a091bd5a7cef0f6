/*
 * Connects the phone gateway to the desktop's commands, start-up and shutdown. The commands act on
 * the hub kept in the application state, and apart from revoking a device they answer with the
 * gateway's current status. Both ways of starting choose a port, bind all interfaces and give the
 * gateway a new backend over the state. Registering and installing only store callbacks; nothing
 * listens until one of them runs.
 */
#include "companion/commands.hpp"

#include <fmt/format.h>

#include "companion/gateway.hpp"
#include "companion/pairing.hpp"
#include "companion/status.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/shell_hooks.hpp"

namespace tq::companion {
namespace {

using core::AppState;
using core::Args;
using json::Json;

constexpr uint16_t kLowestUserPort = 1024;

// Ports below 1024 normally need privileges on Linux, so a saved 0 or 80 becomes the default port
// while 1024 itself is kept.
uint16_t usable_port(uint16_t port) { return port >= kLowestUserPort ? port : kDefaultCompanionPort; }

Result<Json> start_cmd(AppState& state, const Args& args) {
    auto wanted = TRY(args.opt_port("port"));
    // Locked for this statement only, so the settings stay free while the gateway starts.
    const uint16_t saved = state.settings.lock()->companion_port;
    // A requested port that is too low is passed over, not refused: asking for 80 with 9000 saved
    // starts on 9000.
    const uint16_t port = wanted && *wanted >= kLowestUserPort ? *wanted : usable_port(saved);
    const std::string bind_address = fmt::format("0.0.0.0:{}", port);
    if (auto started = start_companion_gateway(bind_address, state.companion, make_desktop_backend(state)); !started)
        return fail(started.error());
    {
        // Reached only after a successful start, so a port that could not be bound is never
        // stored. A failed save is ignored: the gateway already runs, and the new port still holds
        // in memory.
        auto settings = state.settings.lock();
        if (settings->companion_port != port) {
            settings->companion_port = port;
            (void)core::save_settings(state.data_dir, *settings);
        }
    }
    core::write_log_line(state.data_dir, "INFO", fmt::format("Companion gateway started on {}", bind_address));
    return companion_urls(*state.companion);
}

Result<Json> stop_cmd(AppState& state, const Args&) {
    core::write_log_line(state.data_dir, "INFO", "Companion gateway stopped");
    return stop_companion_gateway(*state.companion);
}

Result<Json> status_cmd(AppState& state, const Args&) { return companion_urls(*state.companion); }

Result<Json> pair_code_cmd(AppState& state, const Args&) {
    create_pair_code(*state.companion);
    return companion_urls(*state.companion);
}

Result<Json> revoke_cmd(AppState& state, const Args& args) {
    auto device_id = TRY(args.text("deviceId"));
    return unpair_device(*state.companion, device_id);
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("companion_start", start_cmd);
    table.add("companion_stop", stop_cmd);
    table.add("companion_status", status_cmd);
    table.add("companion_create_pair_code", pair_code_cmd);
    table.add("companion_revoke_device", revoke_cmd);
}

// Takes its port from the settings alone. Nobody waits for a result here, so a failed start ends
// as a warning in the log.
void auto_start_companion(AppState& state) {
    const uint16_t port = usable_port(state.settings.lock()->companion_port);
    const std::string bind_address = fmt::format("0.0.0.0:{}", port);
    auto started = start_companion_gateway(bind_address, state.companion, make_desktop_backend(state));
    if (started)
        core::write_log_line(state.data_dir, "INFO", fmt::format("Companion gateway auto-started on {}", bind_address));
    else
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("Companion auto-start failed on {}: {}", bind_address, started.error()));
}

void install_companion_services(const std::shared_ptr<AppState>& state) {
    core::set_startup_service(core::StartupService::companion, [state] {
        // The setting is read when the service runs, not when it is installed.
        if (state->settings.lock()->companion_auto_start) auto_start_companion(*state);
    });
    // Captures the hub alone, as it is at installation, so this step does not keep the whole state
    // alive.
    core::set_shutdown_step(core::ShutdownStep::companion, [hub = state->companion] {
        if (hub) (void)stop_companion_gateway(*hub);
    });
}

}  // namespace tq::companion
