// Backup, then restore, of a data folder holding 10,000 sessions of 20 turns
// and 5,000 memory notes. Peak RSS is read with getrusage after the runs (it
// only grows, so the restore shows the larger of the two); the folder is
// built in a child process so its memory does not count. Snapshots are
// removed after each run so the temporary folder stays one snapshot large.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/snapshot.hpp"
#include "bench_memory.hpp"
#include "bench_sessions.hpp"
#include "bench_temp_dir.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/load_state.hpp"
#include "memory/memory_store.hpp"

namespace {

using tq::bench::peak_rss_mib;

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
    std::shared_ptr<tq::core::AppState> state;
    std::string snapshot;  // kept for the restore runs

    Fixture() {
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        ::setenv("TAVRO_KB_WARM", "0", 1);
        const fs::path data = dir.path() / "data";
        fs::create_directories(data);
        build_folder(data);
        state = tq::core::load_app_state_in(data);
    }
    fs::path workspace() { return state->settings.lock()->workspace_root; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Backup(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto r = tq::backup::backup_data_bundle(*f.state, tq::backup::kBackupPrefix);
        if (!r || r->sessionCount != kSessions) {
            state.SkipWithError("backup failed");
            break;
        }
        state.counters["snapshot_MiB"] = static_cast<double>(r->bytes) / (1024.0 * 1024.0);
        state.PauseTiming();
        if (!f.snapshot.empty()) fs::remove(f.workspace() / f.snapshot);
        f.snapshot = r->relPath;
        state.ResumeTiming();
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Includes the safety snapshot the restore writes first.
void BM_Restore(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto r = tq::backup::restore_data_bundle(*f.state, f.snapshot);
        if (!r || r->restoredSessions != kSessions) {
            state.SkipWithError("restore failed");
            break;
        }
        state.PauseTiming();
        fs::remove(f.workspace() / r->safetyBackupPath);
        state.ResumeTiming();
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
