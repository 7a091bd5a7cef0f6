#pragma once
// The desktop window shell: one GTK window "main" with the page in a web
// view, the tray, the global hotkey and the orderly exit. Toolkit types stay
// in the .cpp; every operation may be called from any thread (it is carried
// out on the GTK thread and awaited).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace tq::shell {

struct ShellOptions {
    std::filesystem::path data_dir;
    std::string invoke_key;
    AppContext context;
    CommandRouter::Dispatch dispatch;
    // Settings read once at setup.
    std::optional<core::WindowBounds> saved_bounds;
    std::string global_hotkey;
    // The theme the window is painted in before the page is; when unset,
    // context.saved_theme is asked.
    std::optional<std::string> start_theme;
    // Read at every close request.
    std::function<bool()> close_to_tray = [] { return false; };
    // Keeps bounds that passed the minimum-size rule (save_settings).
    std::function<void(const core::WindowBounds&)> store_bounds;
    // Starts the wake listener of a second start with the show action.
    std::function<void(std::function<void()> show)> start_wake_listener;
    // Opens an http(s) address in the system browser.
    std::function<void(const std::string& url)> open_external;
    // Spawns the background services (the task pool).
    std::function<void(std::function<void()>)> spawn;
    // Runs on the GTK thread once the page is loading, before the background
    // services start (the program waits there for its state).
    std::function<void()> before_services;
    // Runs on the GTK thread once the window exists (tests drive the shell).
    std::function<void()> on_ready;
};

// Builds the shell and runs its loop on the calling (main) thread. Returns
// only when the shell cannot be built (the text says why); a quit ends the
// process with _exit(0) after the orderly shutdown.
Result<void> run_window_shell(ShellOptions options);

// Window operations of the running shell; each does nothing without one.
void show_main_window();
void hide_main_window();
void toggle_main_window();
bool main_window_visible();
// Outer position and inner size in physical pixels.
std::optional<core::WindowBounds> main_window_bounds();
// What the tray's menu and icon do: "tray_show", "tray_hide", "tray_quit".
void on_tray_menu_event(std::string_view item_id);
void on_tray_icon_activated();
// The user's close request on the main window.
void request_main_window_close();
// Writes what the page shows as a PNG file (waits for the view).
bool save_page_snapshot(const std::filesystem::path& png);
// Runs an async function body in the page and answers its result as JSON
// (for tests and diagnostics).
Result<std::string> run_page_function(const std::string& body);
// What the open file chooser lists of `folder`, filter by filter (the chosen
// one first), and a choice made in it; for tests.
struct ChooserFilterView {
    std::string name;
    std::vector<std::string> listed;
};
std::optional<std::vector<ChooserFilterView>> file_chooser_filters(
    const std::filesystem::path& folder);
bool file_chooser_choose(const std::filesystem::path& file);
// Saves the bounds when they meet the minimum size (960 × 640).
void save_window_bounds();
// Whether the view composites the page's layers (off without a GPU until a
// wallpaper needs it).
bool page_composited();

// Whether the page is better painted on the CPU: true when `dri_dir` holds no
// GPU render node ("renderD…"), as then WebKit's GPU painting runs through a
// software GL that compiles shaders and keeps textures in memory for nothing.
bool prefer_cpu_painting(const std::filesystem::path& dri_dir = "/dev/dri");

// Runs `build` on a thread with an 8 MiB stack and waits for it. A build that
// throws yields nullopt (the caller exits with 101); a thread that cannot be
// started is a fatal stop.
std::optional<AppContext> build_context_on_thread(const std::function<AppContext()>& build);
inline constexpr int kContextFailedExit = 101;

}  // namespace tq::shell
