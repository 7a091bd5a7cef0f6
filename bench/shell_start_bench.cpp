// The desktop shell's start: time from process start to the page's first
// command, and the native process's resident memory once the page is idle.
// Each run is a fresh child process on the current display (`make bench`
// starts its own Xvfb for it when none is set); without one the benchmark is
// skipped.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/dispatcher.hpp"
#include "shell/invoke_key.hpp"
#include "shell/window_shell.hpp"

namespace {

struct Sample {
    double first_command_ms = 0;
    double idle_rss_mib = 0;
};

long resident_pages() {
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident;
}

// Runs in the child: the shell over a table that answers the page's first
// command, reports, then quits through the tray path.
[[noreturn]] void run_child(int out, std::chrono::steady_clock::time_point start, const char* dir) {
    static int fd = out;
    static auto t0 = start;
    tq::shell::ShellOptions options;
    options.data_dir = dir;
    options.invoke_key = tq::shell::make_invoke_key();
    auto ctx = tq::shell::build_context_on_thread([] { return tq::shell::build_app_context(); });
    if (!ctx) _exit(3);
    options.context = std::move(*ctx);
    options.dispatch = [](tq::core::CommandCall call) {
        static std::atomic<bool> first{true};
        if (first.exchange(false)) {
            Sample s;
            s.first_command_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::thread([s]() mutable {
                std::this_thread::sleep_for(std::chrono::seconds(3));  // let the page settle
                s.idle_rss_mib = static_cast<double>(resident_pages()) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
                                 (1024.0 * 1024.0);
                (void)!write(fd, &s, sizeof s);
                tq::shell::on_tray_menu_event("tray_quit");
            }).detach();
        }
        call.answer({true, tq::core::Json{{"version", "2.0.0"}}});
        return true;
    };
    (void)tq::shell::run_window_shell(std::move(options));
    _exit(4);
}

// The child ends with _exit, so its data folder is made and removed here.
bool one_start(Sample& out) {
    char dir[] = "/tmp/tq-bench-shell-XXXXXX";
    if (!mkdtemp(dir)) return false;
    int fds[2];
    if (pipe(fds) != 0) {
        std::filesystem::remove_all(dir);
        return false;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_child(fds[1], start, dir);
    }
    close(fds[1]);
    bool ok = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok;
}

void BM_ShellStartToFirstCommand(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY: run under an X server (Xvfb)");
        return;
    }
    double rss = 0;
    for (auto _ : state) {
        Sample s;
        if (!one_start(s)) {
            state.SkipWithError("the shell did not start");
            return;
        }
        state.SetIterationTime(s.first_command_ms / 1000.0);
        rss = s.idle_rss_mib;
    }
    state.counters["idle_rss_MiB"] = rss;
}
BENCHMARK(BM_ShellStartToFirstCommand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
