// Replies per second of the IM webhook listener for one message delivered
// again and again (each answered "duplicate") by wrk over 32 connections.
// The listener closes every connection after its reply, so this counts
// connect, read, check and reply together.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_once.hpp"
#include "bench_state.hpp"
#include "core/app_state.hpp"
#include "core/load_state.hpp"
#include "core/secret_store.hpp"
#include "im/channels.hpp"
#include "im/listener.hpp"
#include "support/loopback_port.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;

// Starts the webhook hub on a temporary state and lets wrk post one fixed message to it, then
// reads the rate from wrk's printed report. The secret, the channel id and the token here must
// match the header and URL the benchmark builds. Both are stored before the hub starts, and a port
// of 0 marks a failed start.
struct Fixture {
    fs::path dir;
    std::shared_ptr<tq::core::AppState> state;
    uint16_t port = 0;

    Fixture() {
        dir = fs::temp_directory_path() / ("tq-im-webhook-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        state = tq::bench::load_bench_state(dir / "data");
        (void)tq::core::dpapi_encrypt_secret(state->secrets, "im_secret:bench", "tok");
        tq::im::ImChannelConfig c;
        c.id = "bench";
        c.name = "Bench";
        c.kind = "generic_webhook";
        *state->im_channels.lock() = tq::json::write_value(tq::im::ImChannelList{c});
        auto started = tq::im::start_im_webhook_hub(*state, tq::im::app_hub_host(*state),
                                                    tq::test::unused_loopback_port());
        port = started ? started->port : 0;
    }
    // The hub stops before its directory is deleted; the error_code overload keeps a failed
    // removal from throwing out of the destructor.
    ~Fixture() {
        (void)tq::im::stop_im_webhook_hub(*state);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_DuplicatePostsFrom32Connections(benchmark::State& st) {
    Fixture f;
    if (f.port == 0) return st.SkipWithError("the listener did not start");
    const fs::path script = f.dir / "post.lua";
    // The temporary stream is closed at the end of this statement, so the script is fully on disk
    // before wrk opens it.
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                             "wrk.body = '{\"sender\":\"a\",\"text\":\"hi\",\"id\":\"m1\"}'\n"
                             "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                             "wrk.headers[\"X-Tavro-Token\"] = \"tok\"\n";
    const std::string url = "http://127.0.0.1:" + std::to_string(f.port) + "/webhook/bench";
    for (auto _ : st) {
        tq::util::ProcessSpec spec;
        // Four threads share the 32 connections, eight each, for ten seconds; the 60 second limit
        // only ends a wrk that hangs.
        spec.argv = {"/usr/bin/wrk", "-t4", "-c32", "-d10s", "-s", script.string(), url};
        spec.time_limit = std::chrono::seconds(60);
        auto run = tq::util::run_process(spec);
        if (!run || !run->success()) return st.SkipWithError("wrk did not run (scripts/bootstrap --bench installs it)");
        const auto at = run->out.find("Requests/sec:");
        if (at == std::string::npos) return st.SkipWithError("no Requests/sec in wrk's output");
        // Skips the 13 characters of "Requests/sec:"; strtod passes over the spaces and stops
        // after the number.
        st.counters["replies_per_sec"] = std::strtod(run->out.c_str() + at + 13, nullptr);
    }
}

}  // namespace

// One iteration is already a full wrk run, and a further one would overwrite the counter, so the
// spread comes from repetitions.
BENCHMARK(BM_DuplicatePostsFrom32Connections)
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(3))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_MAIN();
