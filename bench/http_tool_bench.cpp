// The cost of one http_tool_test call (the command path: lookup, URL policy,
// a fresh client, the request, masking) against a loopback stand-in that
// answers at once, in one write and with its head and body in two writes
// (as many servers answer, on a kept-alive connection), next to a plain
// libcurl GET of the same URL with a fresh handle each time. Medians of
// repeated runs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_once.hpp"
#include "bench_state.hpp"
#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "core/load_state.hpp"
#include "support/http_test_server.hpp"
#include "tools/http_tool_spec.hpp"

namespace {

namespace fs = std::filesystem;
using tq::json::Json;

struct Fixture {
    tq::test::HttpTestServer server;
    fs::path dir;
    std::shared_ptr<tq::core::AppState> state;

    explicit Fixture(bool two_writes = false) {
        server.on("/ping", [two_writes](tq::test::HttpExchange& ex) {
            if (two_writes)
                ex.respond_in_two_writes(200, "pong");
            else
                ex.respond(200, "pong");
        });
        dir = fs::temp_directory_path() / ("tq-http-tool-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        state = tq::bench::load_bench_state(dir / "data");
        tq::tools::HttpToolSpec spec;
        spec.name = "ping";
        spec.description = "回声测试接口";
        spec.url = server.url("/ping");
        *state->http_tools.lock() = {*tq::tools::validate_http_tool_spec(spec)};
    }
    ~Fixture() {
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_HttpToolTestCommand(benchmark::State& st) {
    Fixture f(st.range(0) == 2);
    const auto& table = tq::core::command_table();
    const tq::core::TaskSpawner inline_spawn = [](std::function<void()> job) { job(); };
    for (auto _ : st) {
        bool ok = false;
        tq::core::dispatch_command(
            table, *f.state,
            {"http_tool_test", Json{{"id", "http_ping"}, {"args", Json::object()}},
             [&](tq::core::CommandAnswer a) { ok = a.ok && a.value["ok"] == true; }},
            inline_spawn);
        if (!ok) return st.SkipWithError("the call failed");
    }
}

size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PlainCurl(benchmark::State& st) {
    Fixture f;
    const std::string url = f.server.url("/ping");
    for (auto _ : st) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &sink);
        CURLcode rc = curl_easy_perform(e);
        curl_easy_cleanup(e);
        if (rc != CURLE_OK) return st.SkipWithError("curl failed");
    }
}

}  // namespace

// Argument: the writes the stand-in answers in.
BENCHMARK(BM_HttpToolTestCommand)
    ->Arg(1)
    ->Arg(2)
    ->Repetitions(tq::bench::runs(9))
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_PlainCurl)->Repetitions(tq::bench::runs(9))->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_MAIN();
