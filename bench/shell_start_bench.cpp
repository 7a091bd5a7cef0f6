// The desktop shell's start: time from process start to the page's first
// command and to its first contentful paint (the browser's own paint mark),
// the native process's resident memory once the page is idle and that of its
// WebKit child processes. The baseline beside it is a bare GTK window with a
// WebKitGTK view whose page shows one line and posts one message, measured
// the same way in the same run. Then the whole program, its state loaded and
// every command answered, over a data folder of 10,000 sessions against an
// empty one: the page's second command and the native process's idle
// memory; and over a memory folder of 50,000 note chunks, with the
// knowledge warm-up the program starts once its window is up and without
// it (`TAVRO_KB_WARM=0`), the idle memory read once the warm-up has ended.
// Each run is a fresh child process on the current display (`make
// bench` starts its own Xvfb for it when none is set); without one the
// benchmark is skipped.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_once.hpp"
#include "bench_sessions.hpp"
#include "bench_vault.hpp"
#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "core/entry.hpp"
#include "core/load_state.hpp"
#include "knowledge/commands.hpp"
#include "shell/invoke_key.hpp"
#include "shell/window_shell.hpp"

namespace {

struct Sample {
    double first_command_ms = 0;
    double first_paint_ms = 0;  // first contentful paint; 0 when none was seen
    double second_command_ms = 0;  // its answer, for the whole program
    double idle_rss_mib = 0;
    double children_rss_mib = 0;
    double web_process_rss_mib = 0;  // the part of the above in web content processes
    // WebKit's helper processes, which outlive the child by a moment and may
    // still write into its data folder.
    long helper_pids[16] = {};
};

double pages_to_mib(long pages) {
    return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

long resident_pages(const std::string& pid) {
    long size = 0, resident = 0;
    if (FILE* f = std::fopen(("/proc/" + pid + "/statm").c_str(), "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident;
}

// Resident memory of every process descending from this one (the web,
// network and any other helper processes WebKit starts); `web_mib` gets the
// share of the web content processes, where a page's own weight shows.
double descendants_rss_mib(double& web_mib, long (&pids)[16]) {
    std::map<long, std::vector<long>> children;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end) continue;
            FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            if (!f) continue;
            char line[1024] = {};
            size_t n = std::fread(line, 1, sizeof line - 1, f);
            std::fclose(f);
            std::string_view text(line, n);
            auto paren = text.rfind(')');  // the command name may hold spaces
            long ppid = 0;
            if (paren != std::string_view::npos && std::sscanf(line + paren + 1, " %*c %ld", &ppid) == 1)
                children[ppid].push_back(pid);
        }
        closedir(d);
    }
    long pages = 0, web_pages = 0;
    std::vector<long> todo{static_cast<long>(getpid())};
    while (!todo.empty()) {
        long pid = todo.back();
        todo.pop_back();
        for (long c : children[pid]) {
            const long resident = resident_pages(std::to_string(c));
            pages += resident;
            char comm[32] = {};
            if (FILE* f = std::fopen(("/proc/" + std::to_string(c) + "/comm").c_str(), "r")) {
                if (!std::fgets(comm, sizeof comm, f)) comm[0] = 0;
                std::fclose(f);
            }
            if (std::string_view(comm).starts_with("WebKitWebProc")) web_pages += resident;
            todo.push_back(c);
            for (long& slot : pids)
                if (!slot) {
                    slot = c;
                    break;
                }
        }
    }
    web_mib = pages_to_mib(web_pages);
    return pages_to_mib(pages);
}

// Once the page has settled: this process's and its children's memory to
// the parent, then `quit` on the GTK thread. `finish` fills in what the
// page reports late (its paint mark) before the memory is read.
void report_when_idle(int fd, Sample s, void (*quit)(), void (*finish)(Sample&) = nullptr) {
    std::thread([fd, s, quit, finish]() mutable {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (finish) finish(s);
        s.idle_rss_mib = pages_to_mib(resident_pages("self"));
        s.children_rss_mib = descendants_rss_mib(s.web_process_rss_mib, s.helper_pids);
        (void)!write(fd, &s, sizeof s);
        quit();
    }).detach();
}

// Milliseconds from `t0` to a wall-clock time in milliseconds since the
// epoch, as the page's performance.timeOrigin counts.
double since_start_ms(std::chrono::steady_clock::time_point t0, double epoch_ms) {
    using namespace std::chrono;
    const double now_epoch = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
    const double now_since = duration<double, std::milli>(steady_clock::now() - t0).count();
    return epoch_ms - (now_epoch - now_since);
}

// The page's first contentful paint, asked of the running window; waits up
// to 20 s for a page that has not painted yet.
const char* const kFirstPaintScript =
    "const p = performance.getEntriesByName('first-contentful-paint')[0];"
    " return p ? performance.timeOrigin + p.startTime : null;";

double shell_first_paint_ms(std::chrono::steady_clock::time_point t0) {
    for (int i = 0; i < 200; ++i) {
        auto r = tq::shell::run_page_function(kFirstPaintScript);
        if (r && *r != "null") return since_start_ms(t0, std::strtod(r->c_str(), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// The shell's options over the folder, with the program's own page.
tq::shell::ShellOptions shell_options(const char* dir) {
    tq::shell::ShellOptions options;
    options.data_dir = dir;
    options.invoke_key = tq::shell::make_invoke_key();
    auto ctx = tq::shell::build_context_on_thread([] { return tq::shell::build_app_context(); });
    if (!ctx) _exit(3);
    options.context = std::move(*ctx);
    return options;
}

// Runs in the child: the shell over a table that answers the page's first
// command, reports, then quits through the tray path.
[[noreturn]] void run_child(int out, std::chrono::steady_clock::time_point start, const char* dir) {
    static int fd = out;
    static auto t0 = start;
    tq::shell::ShellOptions options = shell_options(dir);
    options.dispatch = [](tq::core::CommandCall call) {
        static std::atomic<bool> first{true};
        if (first.exchange(false)) {
            Sample s;
            s.first_command_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            report_when_idle(
                fd, s, [] { tq::shell::on_tray_menu_event("tray_quit"); },
                [](Sample& r) { r.first_paint_ms = shell_first_paint_ms(t0); });
        }
        call.answer({true, tq::core::Json{{"version", "2.0.0"}}, {}});
        return true;
    };
    (void)tq::shell::run_window_shell(std::move(options));
    _exit(4);
}

// The whole program in the child: its state loaded from the folder as at
// start and every command answered by the command table; reports once the
// page's second command has its answer.
[[noreturn]] void run_app_child(int out, std::chrono::steady_clock::time_point start, const char* dir) {
    static int fd = out;
    static auto t0 = start;
    // As the program starts: the state loads while the window and the page's
    // processes start, and the first command waits for it.
    static tq::core::StateLoading loading = tq::core::start_loading_state(dir);
    static auto state = [] { return loading.get(); };
    tq::shell::ShellOptions options = shell_options(dir);
    options.start_theme = tq::core::read_saved_settings(dir).theme;
    options.context.saved_theme = [] { return state()->settings.lock()->theme; };
    // As the program does once the window is up (it does nothing under
    // TAVRO_KB_WARM=0).
    options.before_services = [] { tq::knowledge::start_search_warm(state()); };
    options.dispatch = [](tq::core::CommandCall call) {
        static std::atomic<int> calls{0};
        if (++calls == 2) {
            call.answer = [answer = std::move(call.answer)](tq::core::CommandAnswer a) {
                Sample s;
                s.second_command_ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                answer(std::move(a));
                report_when_idle(
                    fd, s, [] { tq::shell::on_tray_menu_event("tray_quit"); },
                    [](Sample& r) {
                        r.first_paint_ms = shell_first_paint_ms(t0);
                        // Idle means after the knowledge warm-up too.
                        tq::knowledge::wait_search_warm();
                    });
            };
        }
        return tq::core::dispatch_command(tq::core::command_table(), *state(), std::move(call));
    };
    (void)tq::shell::run_window_shell(std::move(options));
    _exit(4);
}

void quit_gtk() {
    g_idle_add(
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

int g_bare_fd = -1;
std::chrono::steady_clock::time_point g_bare_start;
std::atomic<double> g_bare_paint_ms{0};

// "ready" as the page loads, then its paint mark (epoch milliseconds).
void on_bare_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string msg = text ? text : "";
    g_free(text);
    if (msg != "ready") {
        g_bare_paint_ms = since_start_ms(g_bare_start, std::strtod(msg.c_str(), nullptr));
        return;
    }
    Sample s;
    s.first_command_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_bare_start).count();
    report_when_idle(g_bare_fd, s, quit_gtk, [](Sample& r) {
        for (int i = 0; i < 200 && g_bare_paint_ms == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r.first_paint_ms = g_bare_paint_ms;
    });
}

// The baseline page: one line of text, a message as it loads and one with
// its first contentful paint.
constexpr const char* kBarePage =
    "<!doctype html><body><p>ready</p><script>webkit.messageHandlers.bench.postMessage('ready');"
    "new PerformanceObserver((list) => { const p = list.getEntriesByName('first-contentful-paint')[0];"
    " if (p) webkit.messageHandlers.bench.postMessage(String(performance.timeOrigin + p.startTime)); })"
    ".observe({ type: 'paint', buffered: true });</script></body>";

// The baseline in the child: a bare window whose page posts one message
// as it loads, with its web data in the run's folder like the shell's.
[[noreturn]] void run_bare_child(int out, std::chrono::steady_clock::time_point start, const char* dir) {
    g_bare_fd = out;
    g_bare_start = start;
    if (!gtk_init_check(nullptr, nullptr)) _exit(3);
    auto data = std::string(dir) + "/webview";
    auto cache = std::string(dir) + "/webview-cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_bare_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "bench");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kBarePage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    _exit(0);
}

// A process that exists and is no zombie (whoever reaps it).
bool running(long pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char line[1024] = {};
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    std::string_view text(line, n);
    auto paren = text.rfind(')');
    return paren != std::string_view::npos && paren + 2 < n && line[paren + 2] != 'Z';
}

using ChildMain = void (*)(int, std::chrono::steady_clock::time_point, const char*);

// The child ends with _exit, so its data folder is made and removed here.
bool one_start(ChildMain child, Sample& out, const char* dir) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child(fds[1], start, dir);
        _exit(5);
    }
    close(fds[1]);
    bool ok = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The next start or the folder's removal waits for the helpers (5 s at most).
    for (long helper : out.helper_pids)
        for (int i = 0; helper && i < 500 && running(helper); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ok;
}

// A data folder for a run's starts, removed at the end.
struct RunFolder {
    char path[32] = "/tmp/tq-bench-shell-XXXXXX";
    bool made = mkdtemp(path) != nullptr;
    ~RunFolder() {
        std::error_code ec;
        if (made) std::filesystem::remove_all(path, ec);
    }
};

// Seeds the folder in a child of its own, so that none of the seeding's
// memory is inherited by the starts forked after it.
bool seed_sessions(const char* dir, int sessions) {
    pid_t pid = fork();
    if (pid == 0) {
        const bool ok = tq::bench::write_session_folder(
            dir, sessions, [](int n) { return tq::bench::folder_session(n, 20); });
        // One start, as a folder of a program that has run before has seen.
        if (ok) (void)tq::core::load_app_state_in(dir);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The notes, likewise, then one start that leaves the knowledge index
// behind, as a program that has run before has.
bool seed_notes(const char* dir, int chunks) {
    pid_t pid = fork();
    if (pid == 0) {
        const bool ok = tq::bench::write_note_vault(dir, chunks);
        if (ok) {
            ::setenv("TAVRO_KB_WARM", "1", 1);
            auto state = tq::core::load_app_state_in(dir);
            tq::knowledge::start_search_warm(state);
            tq::knowledge::wait_search_warm();
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_starts(benchmark::State& state, ChildMain child, int sessions = 0, int note_chunks = 0) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY: run under an X server (Xvfb)");
        return;
    }
    RunFolder folder;
    if (!folder.made || (sessions > 0 && !seed_sessions(folder.path, sessions)) ||
        (note_chunks > 0 && !seed_notes(folder.path, note_chunks))) {
        state.SkipWithError("the data folder could not be made");
        return;
    }
    std::vector<Sample> runs;
    for (auto _ : state) {
        // Each start without the web data of the one before, which would
        // otherwise be its cache.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(folder.path) / "webview", ec);
        std::filesystem::remove_all(std::filesystem::path(folder.path) / "webview-cache", ec);
        Sample s;
        if (!one_start(child, s, folder.path)) {
            state.SkipWithError("the window did not start");
            return;
        }
        state.SetIterationTime((child == run_app_child ? s.second_command_ms : s.first_command_ms) / 1000.0);
        runs.push_back(s);
    }
    // Medians: one start that caught a busy moment moves no figure.
    auto median = [&runs](double Sample::*field) {
        std::vector<double> v;
        for (const auto& s : runs) v.push_back(s.*field);
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    if (child == run_app_child)
        state.counters["second_command_median_ms"] = median(&Sample::second_command_ms);
    else
        state.counters["first_command_median_ms"] = median(&Sample::first_command_ms);
    state.counters["first_paint_median_ms"] = median(&Sample::first_paint_ms);
    state.counters["idle_rss_MiB"] = median(&Sample::idle_rss_mib);
    state.counters["webkit_children_rss_MiB"] = median(&Sample::children_rss_mib);
    state.counters["webkit_web_process_rss_MiB"] = median(&Sample::web_process_rss_mib);
}

void BM_BareWebKitWindowFirstMessage(benchmark::State& state) { run_starts(state, run_bare_child); }
void BM_ShellStartToFirstCommand(benchmark::State& state) { run_starts(state, run_child); }
BENCHMARK(BM_BareWebKitWindowFirstMessage)
    ->UseManualTime()
    ->Iterations(tq::bench::runs(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellStartToFirstCommand)
    ->UseManualTime()
    ->Iterations(tq::bench::runs(5))
    ->Unit(benchmark::kMillisecond);

void BM_AppOnEmptyFolder(benchmark::State& state) { run_starts(state, run_app_child); }
void BM_AppOnTenThousandSessions(benchmark::State& state) { run_starts(state, run_app_child, 10'000); }
BENCHMARK(BM_AppOnEmptyFolder)
    ->UseManualTime()
    ->Iterations(tq::bench::runs(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppOnTenThousandSessions)
    ->UseManualTime()
    ->Iterations(tq::bench::runs(5))
    ->Unit(benchmark::kMillisecond);

// The warm-up's setting is read by the child as it loads; the runner's own
// is put back after.
void run_note_starts(benchmark::State& state, const char* kb_warm) {
    const char* before = std::getenv("TAVRO_KB_WARM");
    const std::string kept = before ? before : "";
    ::setenv("TAVRO_KB_WARM", kb_warm, 1);
    run_starts(state, run_app_child, 0, 50'000);
    if (before)
        ::setenv("TAVRO_KB_WARM", kept.c_str(), 1);
    else
        ::unsetenv("TAVRO_KB_WARM");
}
void BM_AppOnFiftyThousandNoteChunks(benchmark::State& state) { run_note_starts(state, "1"); }
void BM_AppOnFiftyThousandNoteChunksWithoutWarmUp(benchmark::State& state) { run_note_starts(state, "0"); }
BENCHMARK(BM_AppOnFiftyThousandNoteChunks)
    ->UseManualTime()
    ->Iterations(tq::bench::runs(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppOnFiftyThousandNoteChunksWithoutWarmUp)
    ->UseManualTime()
    ->Iterations(tq::bench::runs(5))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
