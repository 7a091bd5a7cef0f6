// Start-up cost of the sandbox: `true` under each launch against a plain spawn.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/bwrap.hpp"
#include "util/process.hpp"
#include "workspace/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// The folder is created on the first call, and later calls return the same path.
fs::path bench_dir() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / "tq-sandbox-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The floor for the other two figures: the program is started directly, with no shell command
// line, so what they take beyond this is the cost of their launch.
void BM_PlainSpawn(benchmark::State& state) {
    tq::util::ProcessSpec spec;
    spec.argv = {"/bin/true"};
    for (auto _ : state) {
        auto r = tq::util::run_process(spec);
        if (!r || !r->success()) state.SkipWithError("spawn failed");
    }
}
BENCHMARK(BM_PlainSpawn)->Unit(benchmark::kMillisecond);

void BM_SandboxRlimit(benchmark::State& state) {
    tq::workspace::SandboxFences fences;
    // The one setting changed from a default-constructed `SandboxFences`.
    fences.use_namespaces = false;
    for (auto _ : state) {
        auto r = tq::workspace::run_sandboxed_command("true", bench_dir(), 10000, fences);
        if (!r.ok) state.SkipWithError("sandbox run failed");
    }
}
BENCHMARK(BM_SandboxRlimit)->Unit(benchmark::kMillisecond);

void BM_SandboxBwrap(benchmark::State& state) {
    // Checked before any timing, so a machine without a usable bwrap reports an error and not the
    // figure of some other launch.
    if (!tq::platform::usable_bwrap()) {
        state.SkipWithError("bubblewrap unavailable here");
        return;
    }
    // Prepared outside the loop, so working out the default fences is not part of the measured
    // time.
    tq::workspace::SandboxFences fences =
        tq::workspace::default_sandbox_fences(bench_dir() / "data");
    for (auto _ : state) {
        auto r = tq::workspace::run_sandboxed_command("true", bench_dir(), 10000, fences);
        if (!r.ok) state.SkipWithError("sandbox run failed");
    }
}
BENCHMARK(BM_SandboxBwrap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
