// tools/call round trips to the reference server: a warm stdio child, a
// cold one (start and handshake every time) and over streamable HTTP (a
// whole session per call). TQ_SOURCE_DIR names another source folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_once.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/stdio_pool.hpp"
#include "support/loopback_port.hpp"
#include "util/process.hpp"

namespace {

using tq::json::Json;

// Falls back to the compiled-in root when the variable is unset. The server must already be
// installed under node_modules there, as nothing here installs it.
std::string everything_bin() {
    const char* src = std::getenv("TQ_SOURCE_DIR");
    std::filesystem::path root = src ? src : TQ_SOURCE_DIR_DEFAULT;
    return (root / "tests/support/mcp-servers/node_modules/.bin/mcp-server-everything").string();
}

// All three benchmarks send this same call, so their times differ by transport and start-up, not
// by payload.
const Json kEcho = {{"arguments", {{"message", "bench"}}}, {"name", "echo"}};

tq::mcp::McpServerConfig everything() {
    tq::mcp::McpServerConfig s;
    s.id = "bench-everything";
    s.transport = "stdio";
    s.command = everything_bin();
    s.args = {"stdio"};
    return s;
}

void BM_StdioWarm(benchmark::State& state) {
    auto s = everything();
    // This untimed request pays for the start and handshake, so the loop holds round trips only.
    // It is needed on every entry, because the child is stopped again at the end.
    if (!tq::mcp::mcp_stdio_request(s, "tools/call", kEcho, std::nullopt)) return state.SkipWithError("no server");
    for (auto _ : state) benchmark::DoNotOptimize(tq::mcp::mcp_stdio_request(s, "tools/call", kEcho, std::nullopt));
    tq::mcp::stop_all_mcp_processes();
}

void BM_StdioCold(benchmark::State& state) {
    auto s = everything();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tq::mcp::mcp_stdio_request(s, "tools/call", kEcho, std::nullopt));
        // The stop is untimed but must happen in every iteration: with the child still running,
        // the next request would measure a warm call.
        state.PauseTiming();
        tq::mcp::stop_mcp_server_process(s.id);
        state.ResumeTiming();
    }
}

void BM_StreamableHttp(benchmark::State& state) {
    const uint16_t port = tq::test::unused_loopback_port();
    auto child = tq::util::spawn_piped({everything_bin(), "streamableHttp"},
                                       {{"PATH", std::getenv("PATH")}, {"PORT", std::to_string(port)}});
    if (!child) return state.SkipWithError("no server");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    tq::util::HttpClient client;
    bool up = false;
    // The child may not be listening yet, so a real echo call is retried until one succeeds: 400
    // tries with 50 ms pauses, about 20 s plus the calls' own time.
    for (int i = 0; i < 400 && !up; ++i) {
        up = tq::mcp::mcp_http_request(client, url, std::nullopt, "tools/call", kEcho).has_value();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up)
        for (auto _ : state) benchmark::DoNotOptimize(tq::mcp::mcp_http_request(client, url, std::nullopt, "tools/call", kEcho));
    else
        state.SkipWithError("server did not start");
    // Reached whether or not the server came up, so a failed start also ends with its child
    // killed.
    tq::util::kill_and_reap(child->pid);
}

}  // namespace

BENCHMARK(BM_StdioWarm)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(tq::bench::runs(5))
    ->ReportAggregatesOnly();
// The fixed iteration count bounds the process starts: runs(10) in each repetition, whose average
// is one sample for the aggregates.
BENCHMARK(BM_StdioCold)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tq::bench::runs(10))
    ->Repetitions(tq::bench::runs(3))
    ->ReportAggregatesOnly();
BENCHMARK(BM_StreamableHttp)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(tq::bench::runs(5))
    ->ReportAggregatesOnly();
BENCHMARK_MAIN();
