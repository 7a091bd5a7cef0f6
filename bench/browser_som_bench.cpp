// The sandbox browser on a reused headless Chromium: a re-scan of a page
// with 100 buttons (browser_observe without an address) and a click on a
// mark (browser_act). Each iteration holds the fixed pauses of the action
// (800 ms after a click), so the figures are whole user-visible waits.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "automation/sandbox_browser.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tq;

struct Page {
    test::TempDir data;
    test::HttpTestServer server;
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
BENCHMARK(BM_ObserveRescan)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

void BM_ActClick(benchmark::State& state) {
    auto& p = page();
    for (auto _ : state) {
        auto r = automation::browser_act(p.data.path(), "", "click", 5, std::nullopt);
        if (!r || !r->ok) state.SkipWithError("click failed");
    }
}
BENCHMARK(BM_ActClick)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Ends the browser before static destructors run.
    delete &page();
    // _Exit skips the flush, and piped results are still in the buffer.
    std::cout.flush();
    std::_Exit(0);
}
