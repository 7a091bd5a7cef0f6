// The sandbox browser on a reused headless Chromium: a re-scan of a page
// with 100 buttons (browser_observe without an address) and a click on a
// mark (browser_act). Each iteration holds the fixed pauses of the action
// (800 ms after a click), so the figures are whole user-visible waits.
// The browser reaches only public addresses, so the program re-runs itself
// inside a private user, network and mount namespace whose loopback device
// carries one, and serves the page there as a site would be; nothing leaves
// the namespace.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "automation/sandbox_browser.hpp"
#include "bench_namespace.hpp"
#include "bench_once.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tq;

constexpr const char* kInnerFlag = "TQ_BROWSER_BENCH_INNER";
constexpr const char* kSiteAddress = "11.0.0.1";

struct Page {
    test::TempDir data;
    test::HttpTestServer server{kSiteAddress};
    Page() {
        server.on("/buttons", [](test::HttpExchange& ex) {
            std::string body = "<!doctype html><title>b</title>";
            for (int i = 1; i <= 100; ++i) body += fmt::format("<button>b{}</button>", i);
            ex.respond(200, body, {{"Content-Type", "text/html"}});
        });
    }
    ~Page() {
        automation::SandboxBrowserReq close;
        close.action = "close";
        (void)automation::sandbox_browser_action(data.path(), close);
    }
};

Page& page() {
    static auto* p = new Page;
    return *p;
}

// Fifteen single runs, reported as their aggregates and the slowest.
void fifteen_runs(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(tq::bench::runs(15))
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("max", [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        });
}

void BM_ObserveRescan(benchmark::State& state) {
    auto& p = page();
    if (!automation::browser_observe(p.data.path(), p.server.url("/buttons"))) {
        state.SkipWithError("no browser");
        return;
    }
    for (auto _ : state) {
        auto snap = automation::browser_observe(p.data.path(), "");
        if (!snap || snap->elements.size() != 60) state.SkipWithError("re-scan failed");
    }
}
BENCHMARK(BM_ObserveRescan)->Apply(fifteen_runs);

void BM_ActClick(benchmark::State& state) {
    auto& p = page();
    for (auto _ : state) {
        auto r = automation::browser_act(p.data.path(), "", "click", 5, std::nullopt);
        if (!r || !r->ok) state.SkipWithError("click failed");
    }
}
BENCHMARK(BM_ActClick)->Apply(fifteen_runs);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv(kInnerFlag))
        return tq::bench::rerun_in_private_network(argc, argv, kInnerFlag,
                                                   {std::string(kSiteAddress) + "/32"});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Ends the browser before static destructors run.
    delete &page();
    // _Exit skips the flush, and piped results are still in the buffer.
    std::cout.flush();
    std::_Exit(0);
}
