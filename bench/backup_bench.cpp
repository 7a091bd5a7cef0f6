// Backup, then restore, of a data folder holding 10,000 sessions of 20 turns
// and 5,000 memory notes, each run in a fresh child process that loads the
// folder as the program would. Reported per run: its time, the child's
// peak resident size during the run (`peak_rss_MiB`, the high-water mark
// reset once the folder is loaded), the resident size the loaded folder
// alone holds (`loaded_MiB`), the snapshot's size and peak / snapshot
// (`ratio`). The restore includes the safety snapshot it writes first. The
// folder is built in a child process of its own as well.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/snapshot.hpp"
#include "bench_child.hpp"
#include "bench_memory.hpp"
#include "bench_once.hpp"
#include "bench_sessions.hpp"
#include "bench_state.hpp"
#include "bench_temp_dir.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/load_state.hpp"
#include "memory/memory_store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 10'000;
constexpr int kTurns = 20;
constexpr int kNotes = 5'000;

void build_folder(const fs::path& data) {
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        return;
    }
    if (!tq::bench::write_session_folder(data, kSessions, [](int n) { return tq::bench::folder_session(n, kTurns); })) ::_exit(1);
    auto store = tq::memory::open_memory_store(data);
    for (int n = 0; n < kNotes; ++n)
        if (!tq::memory::write_memory_note(*store, "semantic", fmt::format("note-{}", n), fmt::format("笔记 {}", n),
                                           {"bench"}, fmt::format("Body of note {} with a [[link]] and some text.", n)))
            ::_exit(1);
    ::_exit(0);
}

struct Fixture {
    tq::bench::BenchTempDir dir{"tq-backup-bench"};
    fs::path data = dir.path() / "data";
    std::string snapshot;  // kept for the restore runs

    Fixture() {
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        fs::create_directories(data);
        build_folder(data);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What a child hands back.
struct Figures {
    bool ok = false;
    double ms = 0, peak_mib = 0, loaded_mib = 0, snapshot_mib = 0;
    char rel_path[256] = {};
};

// The high-water mark of the resident size starts again from what is resident now.
void reset_peak_rss() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

template <class Run>
Figures run_in_child(Run&& run) {
    Figures f;
    const bool got = tq::bench::in_child(
        [&] {
            Figures out;
            auto state = tq::bench::load_bench_state(fixture().data);
            reset_peak_rss();
            out.loaded_mib = tq::bench::rss_mib();
            const auto t = std::chrono::steady_clock::now();
            out.ok = run(*state, out);
            out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
            out.peak_mib = tq::bench::hwm_mib();
            return out;
        },
        f);
    if (!got) f.ok = false;
    return f;
}

void report(benchmark::State& state, const Figures& f) {
    state.SetIterationTime(f.ms / 1000);
    state.counters["peak_rss_MiB"] = f.peak_mib;
    state.counters["loaded_MiB"] = f.loaded_mib;
    state.counters["snapshot_MiB"] = f.snapshot_mib;
    state.counters["ratio"] = f.peak_mib / f.snapshot_mib;
}

fs::path workspace_of(tq::core::AppState& app) { return app.settings.lock()->workspace_root; }

void BM_Backup(benchmark::State& state) {
    auto& fx = fixture();
    for (auto _ : state) {
        const Figures f = run_in_child([&](tq::core::AppState& app, Figures& out) {
            auto r = tq::backup::backup_data_bundle(app, tq::backup::kBackupPrefix);
            if (!r || r->sessionCount != kSessions) return false;
            out.snapshot_mib = static_cast<double>(r->bytes) / (1024.0 * 1024.0);
            std::snprintf(out.rel_path, sizeof out.rel_path, "%s", r->relPath.c_str());
            // The last snapshot is kept for the restore; earlier ones go.
            if (!fx.snapshot.empty()) fs::remove(workspace_of(app) / fx.snapshot);
            return true;
        });
        if (!f.ok) {
            state.SkipWithError("backup failed");
            break;
        }
        fx.snapshot = f.rel_path;
        report(state, f);
    }
}
BENCHMARK(BM_Backup)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(3));

void BM_Restore(benchmark::State& state) {
    auto& fx = fixture();
    for (auto _ : state) {
        if (fx.snapshot.empty()) {
            state.SkipWithError("no snapshot: the backup did not run");
            break;
        }
        const Figures f = run_in_child([&](tq::core::AppState& app, Figures& out) {
            std::error_code ec;
            const auto bytes = fs::file_size(workspace_of(app) / fx.snapshot, ec);
            out.snapshot_mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
            auto r = tq::backup::restore_data_bundle(app, fx.snapshot);
            if (!r || r->restoredSessions != kSessions) return false;
            fs::remove(workspace_of(app) / r->safetyBackupPath, ec);
            return true;
        });
        if (!f.ok) {
            state.SkipWithError("restore failed");
            break;
        }
        report(state, f);
    }
}
BENCHMARK(BM_Restore)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(3));

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
