// Process entry of the desktop program: the core's start-up steps, then the
// window shell on the main thread until the orderly shutdown ends the process.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "core/entry.hpp"
#include "core/load_state.hpp"
#include "core/links.hpp"
#include "core/log.hpp"
#include "core/service_registry.hpp"
#include "im/commands.hpp"
#include "knowledge/commands.hpp"
#include "triggers/scheduler.hpp"
#include "mcp/commands.hpp"
#include "companion/commands.hpp"
#include "core/settings.hpp"
#include "platform/instance_guard.hpp"
#include "shell/window_shell.hpp"
#include "util/process.hpp"

namespace {

constexpr int kShellFailedExit = 1;

int run_shell(tq::core::StateLoading loading, const tq::core::EntryContext& ctx) {
    auto context = tq::shell::build_context_on_thread([] { return tq::shell::build_app_context(); });
    if (!context) return tq::shell::kContextFailedExit;

    // The window and the page's processes start while the state loads: what
    // the window needs first is read from the settings file, and the rest
    // waits for the state.
    const tq::core::AppSettings saved = tq::core::read_saved_settings(ctx.data_dir);
    auto state = [loading] { return loading.get(); };
    tq::shell::ShellOptions options;
    options.data_dir = ctx.data_dir;
    options.invoke_key = ctx.invoke_key;
    options.context = std::move(*context);
    options.context.saved_theme = [state] { return state()->settings.lock()->theme; };
    options.dispatch = [state](tq::core::CommandCall call) {
        return tq::core::dispatch_command(tq::core::command_table(), *state(), std::move(call));
    };
    options.start_theme = saved.theme;
    options.saved_bounds = saved.window_bounds;
    options.global_hotkey = saved.global_hotkey;
    options.close_to_tray = [state] { return state()->settings.lock()->close_to_tray; };
    options.store_bounds = [state](const tq::core::WindowBounds& b) {
        auto app = state();
        auto settings = app->settings.lock();
        settings->window_bounds = b;
        // A failed write keeps the value in memory; the next save retries.
        (void)tq::core::save_settings(app->data_dir, *settings);
    };
    options.start_wake_listener = [wake = ctx.wake_event_name](std::function<void()> show) {
        tq::platform::spawn_wake_listener(wake, std::move(show));
    };
    options.open_external = [dir = ctx.data_dir](const std::string& url) {
        if (auto opened = tq::core::open_url_in_browser(url); !opened)
            tq::core::write_log_line(dir, "WARN", fmt::format("Could not open {}: {}", url, opened.error()));
    };
    options.spawn = tq::core::default_task_spawner();
    options.before_services = [state] {
        auto app = state();
        tq::mcp::install_mcp_startup_sync(app);
        tq::companion::install_companion_services(app);
        tq::im::install_im_hub_startup(app);
        tq::triggers::install_cron_scheduler(app);
        tq::knowledge::start_search_warm(app);
    };

    auto failed = tq::shell::run_window_shell(std::move(options));
    // The shell returns only when it could not be built (no display, most
    // often): say why on the terminal and in the log, and end as a failed
    // start. The state is let finish loading so no store is left half
    // written; the process then ends at once, with no service started.
    const std::string why = fmt::format("启动 Tavro 桌面端失败: {}", failed.error());
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    tq::core::write_log_line(ctx.data_dir, "ERROR", why);
    loading.wait();
    std::_Exit(kShellFailedExit);
}

}  // namespace

int main() {
    tq::util::refuse_inspection();
    tq::util::ignore_sigpipe();
    (void)tq::util::raise_descriptor_limit();
    tq::core::install_service_hooks();
    return tq::core::run_process_entry(run_shell);
}
