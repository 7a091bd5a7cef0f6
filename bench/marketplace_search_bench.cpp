// Offline mcp_marketplace_search with a query: the first call of the process
// (both embedded documents parsed on the way) and the warm median after it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "bench_once.hpp"
#include "mcp/marketplace_search.hpp"
#include "util/http_client.hpp"

namespace {

tq::mcp::MarketplaceSearchInput query_input() {
    tq::mcp::MarketplaceSearchInput in;
    in.query = "api";
    in.limit = 100;
    return in;
}

std::optional<std::string> no_key() { return std::nullopt; }

// Runs once per process by construction: only the first iteration pays the parse.
void BM_MarketplaceSearchFirstCall(benchmark::State& state) {
    static bool done = false;
    const tq::util::HttpClient http;
    for (auto _ : state) {
        if (done) {
            state.SkipWithError("the first call was already measured in this process");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(tq::mcp::mcp_marketplace_search(http, query_input(), no_key));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        done = true;
    }
}
BENCHMARK(BM_MarketplaceSearchFirstCall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MarketplaceSearchWarm(benchmark::State& state) {
    const tq::util::HttpClient http;
    benchmark::DoNotOptimize(tq::mcp::mcp_marketplace_search(http, query_input(), no_key));
    for (auto _ : state) benchmark::DoNotOptimize(tq::mcp::mcp_marketplace_search(http, query_input(), no_key));
}
BENCHMARK(BM_MarketplaceSearchWarm)
    ->Repetitions(tq::bench::runs(10))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
