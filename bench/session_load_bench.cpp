// Start-up load of a data folder holding 10,000 sessions of 20 turns each:
// the database road (files in step with their rows) and the files alone.
// Peak RSS is read with getrusage after the runs (it only grows, so the
// second benchmark shows the larger of the two); the folder is built in a
// child process so its memory does not count.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_memory.hpp"
#include "bench_once.hpp"
#include "bench_sessions.hpp"
#include "chat/session_store.hpp"

namespace {

using tq::bench::peak_rss_mib;

namespace fs = std::filesystem;
using tq::chat::ChatSession;

constexpr int kSessions = 10'000;
constexpr int kTurns = 20;

ChatSession make_session(int n) { return tq::bench::folder_session(n, kTurns); }

// Writes the files, the index and the rows the way a long-lived folder has
// them, then starts once on it. Runs in a child so the parent's peak RSS is the load's alone.
void build_folder(const fs::path& data) {
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        return;
    }
    if (!tq::bench::write_session_folder(data, kSessions, make_session)) ::_exit(1);
    // One start, as the folder of a program that has run before has seen.
    if (tq::chat::load_session_list(data).size() != kSessions) ::_exit(1);
    ::_exit(0);
}

fs::path g_folder;  // built on first use, removed at exit

const fs::path& data_folder() {
    if (g_folder.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "tq-session-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        build_folder(tmpl);
        g_folder = tmpl;
    }
    return g_folder;
}

void BM_LoadSessionList(benchmark::State& state) {
    const fs::path& data = data_folder();
    for (auto _ : state) {
        auto sessions = tq::chat::load_session_list(data);
        if (sessions.size() != kSessions) state.SkipWithError("wrong session count");
        benchmark::DoNotOptimize(sessions);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_LoadSessionList)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(5));

void BM_LoadSessionFiles(benchmark::State& state) {
    const fs::path& data = data_folder();
    for (auto _ : state) {
        auto sessions = tq::chat::load_session_store(data);
        if (sessions.size() != kSessions) state.SkipWithError("wrong session count");
        benchmark::DoNotOptimize(sessions);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_LoadSessionFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(5));

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (!g_folder.empty()) fs::remove_all(g_folder, ec);
    return 0;
}
