// The real window shell under a stand-in command table, driven by the window
// tests over standard input (one command a line) and reporting on standard
// output. The environment chooses the settings the shell starts with.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/dispatcher.hpp"
#include "core/shell_hooks.hpp"
#include "shell/invoke_key.hpp"
#include "shell/window_shell.hpp"

namespace {

// The control thread, page calls and shell callbacks all report through say(), so the lock keeps
// their lines whole. std::endl flushes each one, so a test reading a pipe sees it at once.
std::mutex g_out_mu;
void say(const std::string& line) {
    std::lock_guard lock(g_out_mu);
    std::cout << line << std::endl;
}

// An unset variable reads as "", the same as an empty one, so callers may dereference or compare
// the result without a null check.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// TQ_PROBE_HOLD_BOOTSTRAP=1 keeps the page's start-up waiting until the
// "release" line, so a test sees what the page shows before any answer.
std::mutex g_held_mu;
// The parked get_bootstrap call, not yet answered. It and g_released are guarded by g_held_mu.
std::optional<tq::core::CommandCall> g_held_bootstrap;
bool g_released = false;

// Without a theme the "settings" member is left out altogether, not sent empty.
tq::core::Json bootstrap_answer() {
    tq::core::Json answer{{"version", "2.0.0"}};
    if (*env("TQ_PROBE_THEME")) answer["settings"] = {{"theme", env("TQ_PROBE_THEME")}};
    return answer;
}

// True means the command was taken, even if its answer comes later or not at all; false means the
// name is not in this table. Results and argument errors both travel through call.answer.
bool stand_in_dispatch(tq::core::CommandCall call) {
    using tq::core::Json;
    if (call.name == "get_bootstrap") {
        say("page-called get_bootstrap");
        {
            std::lock_guard lock(g_held_mu);
            // The flag is tested and the call parked under one lock, the same one "release" takes.
            // A call therefore either is parked before the release and answered by it, or sees
            // g_released and is answered below.
            if (std::string(env("TQ_PROBE_HOLD_BOOTSTRAP")) == "1" && !g_released) {
                g_held_bootstrap = std::move(call);
                return true;
            }
        }
        call.answer({true, bootstrap_answer(), {}});
        // An event sent while the page is still loading its scripts.
        if (*env("TQ_PROBE_EARLY_STEP"))
            tq::core::emit_event("bot:step", Json{{"step", {{"status", "running"}, {"tool", env("TQ_PROBE_EARLY_STEP")}}}});
        return true;
    }
    if (call.name == "delete_turn") {  // argument errors as the real table words them
        tq::core::Args args(call.name, call.args);
        auto id = args.text("sessionId");
        call.answer(id ? tq::core::CommandAnswer{true, Json(*id), {}}
                       : tq::core::CommandAnswer{false, Json(id.error()), {}});
        return true;
    }
    if (call.name == "echo_args") {  // the arguments back, as large as they come
        // Absent "thenEmit" reads as an empty string, which means no event follows the answer.
        const std::string then_emit = call.args.value("thenEmit", std::string());
        call.answer({true, call.args, {}});
        // An event sent just after the answer, to see the page keep their order.
        if (!then_emit.empty()) tq::core::emit_event(then_emit, Json{{"after", "answer"}});
        return true;
    }
    if (call.name == "save_model_key_native") {  // the system dialog, as if a key was typed
        Json model = {{"id", "m1"},   {"name", "兼容网关"}, {"kind", "openai"}, {"baseUrl", ""},
                      {"model", "m"}, {"active", false},    {"hasApiKey", true}};
        call.answer(
            {true, Json{{"saved", true}, {"modelId", "m1"}, {"models", Json::array({model})}}, {}});
        return true;
    }
    if (call.name == "save_secret_native") {  // a task that never ends
        // The thread owns a copy of the call, so it can outlive this function. pause() returns
        // after a handled signal, hence the endless loop around it; the call is never answered.
        std::thread([call] {
            say("task-blocked");
            for (;;) pause();
        }).detach();
        return true;
    }
    return false;
}

// Runs on its own thread until standard input ends. Most commands report one line when handled,
// which lets a test wait for them; an unknown command prints nothing.
void control_loop() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd;
        // The first word is the command and the rest of the line, inner spaces kept, is its
        // argument: "js a b" gives "js" and "a b". Without a rest, arg stays empty.
        std::getline(in >> std::ws, arg);
        if (cmd == "bounds") {
            auto b = tq::shell::main_window_bounds();
            say(b ? fmt::format("bounds {} {} {} {}", b->x, b->y, b->width, b->height) : "bounds none");
        } else if (cmd == "visible") {
            say(fmt::format("visible {}", tq::shell::main_window_visible() ? 1 : 0));
        } else if (cmd == "tray") {
            tq::shell::on_tray_menu_event(arg);
            say("done");
        } else if (cmd == "icon") {
            tq::shell::on_tray_icon_activated();
            say("done");
        } else if (cmd == "close") {
            tq::shell::request_main_window_close();
            say("done");
        } else if (cmd == "hotkey") {
            auto r = tq::core::register_global_hotkey(arg, [] {
                // Printed on each press, apart from the "hotkey ok" or "hotkey err" line that
                // answers the registration.
                say("pressed");
                tq::shell::toggle_main_window();
            });
            say(r ? "hotkey ok " + *r : "hotkey err " + r.error());
        } else if (cmd == "block") {
            // Goes through the default spawner with an answer that does nothing. No "done"
            // follows; "task-blocked" is the sign that the task runs.
            tq::core::CommandCall call{"save_secret_native", tq::core::Json::object(), [](auto) {}};
            tq::core::default_task_spawner()([call] { stand_in_dispatch(call); });
        } else if (cmd == "emit") {
            // Splits once more: `emit bot:step {"a": 1}` sends the event bot:step with everything
            // after the name as payload, which must be valid JSON.
            std::istringstream rest(arg);
            std::string name, payload;
            rest >> name;
            std::getline(rest >> std::ws, payload);
            tq::core::emit_event(name, tq::core::Json::parse(payload));
            say("done");
        } else if (cmd == "js") {
            auto r = tq::shell::run_page_function(arg);
            say(r ? "js ok " + *r : "js err " + r.error());
        } else if (cmd == "release") {
            std::optional<tq::core::CommandCall> held;
            {
                std::lock_guard lock(g_held_mu);
                // The swap empties the global, so a second "release" cannot answer the same call
                // again. The answer is sent after the lock is dropped, so page code it sets off
                // never runs under g_held_mu.
                held.swap(g_held_bootstrap);
                g_released = true;  // later loads answer at once
            }
            if (held) held->answer({true, bootstrap_answer(), {}});
            say("released");
        } else if (cmd == "compositing") {
            say(tq::shell::page_composited() ? "compositing on" : "compositing off");
        } else if (cmd == "display") {  // for tests that type and click through the X server
            say(fmt::format("display {} {}", env("DISPLAY"), env("XAUTHORITY")));
        } else if (cmd == "chooser") {  // what the open file chooser lists of a folder
            auto filters = tq::shell::file_chooser_filters(arg);
            tq::core::Json out = tq::core::Json::array();
            // No chooser and a chooser without filters stay apart: the first reports "chooser
            // none", the second "chooser []".
            for (const auto& f : filters.value_or(std::vector<tq::shell::ChooserFilterView>{}))
                out.push_back({{"name", f.name}, {"listed", f.listed}});
            say(filters ? "chooser " + out.dump() : "chooser none");
        } else if (cmd == "choose") {
            say(tq::shell::file_chooser_choose(arg) ? "chose" : "chose none");
        } else if (cmd == "snapshot") {
            say(tq::shell::save_page_snapshot(arg) ? "snapshot ok" : "snapshot failed");
        }
    }
}

}  // namespace

int main() {
    tq::shell::ShellOptions options;
    options.data_dir = env("TAVRO_QENTA_DATA_DIR");
    options.invoke_key = tq::shell::make_invoke_key();
    // The context comes first, because without one there is nothing to run: an empty result ends
    // the program with kContextFailedExit before the shell starts.
    auto ctx = tq::shell::build_context_on_thread([] {
        if (std::string(env("TQ_PROBE_CONTEXT_FAIL")) == "1") throw std::runtime_error("context refused");
        return tq::shell::build_app_context();
    });
    if (!ctx) return tq::shell::kContextFailedExit;
    options.context = std::move(*ctx);
    options.dispatch = stand_in_dispatch;
    // Must follow the move into options.context above, which would otherwise overwrite this hook.
    options.context.saved_theme = [] { return std::string(env("TQ_PROBE_THEME")); };
    options.global_hotkey = env("TQ_PROBE_HOTKEY");
    // Position alone is enough: "10,20" gives x 10, y 20 and a size of 0 by 0, while
    // "10,20,800,600" fills all four. Unset or unreadable text matches fewer than two numbers and
    // leaves saved_bounds alone.
    if (int x, y; std::sscanf(env("TQ_PROBE_BOUNDS"), "%d,%d", &x, &y) == 2) {
        unsigned w = 0, h = 0;
        std::sscanf(env("TQ_PROBE_BOUNDS"), "%d,%d,%u,%u", &x, &y, &w, &h);
        options.saved_bounds = tq::core::WindowBounds{x, y, w, h};
    }
    options.close_to_tray = [] { return std::string(env("TQ_PROBE_CLOSE_TO_TRAY")) == "1"; };
    options.store_bounds = [](const tq::core::WindowBounds& b) {
        say(fmt::format("saved {} {} {} {}", b.x, b.y, b.width, b.height));
    };
    // Commands are read only once the shell reports ready, so none reaches it earlier; lines a
    // test wrote before that wait in standard input.
    options.on_ready = [] {
        say("ready");
        std::thread(control_loop).detach();
    };
    tq::core::set_startup_service(tq::core::StartupService::cron, [] { say("service cron"); });
    options.spawn = tq::core::default_task_spawner();
    // Any return from the shell is treated as a failed start: the error goes to standard error and
    // the exit code is 1.
    auto r = tq::shell::run_window_shell(std::move(options));
    std::cerr << "启动 Tavro 桌面端失败: " << r.error() << "\n";
    return 1;
}
