// The chat turn's own overhead against a provider that answers at once:
// from the start of the turn to its first chat:delta, beside a bare client's
// time to the same provider's first byte (the floor), and from the
// provider's last byte to chat:done. Medians over 50 turns, on the plain
// path (argument 0) and the agent path (argument 1).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "bench_temp_dir.hpp"
#include "instant_provider.hpp"

#include "chat/chat_events.hpp"
#include "chat/chat_turn.hpp"
#include "core/app_state.hpp"
#include "core/load_state.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"

namespace {

using tq::bench::Clock;
using tq::bench::InstantProvider;
using tq::bench::median_of;

struct Timing : tq::core::EventSink {
    std::mutex mu;
    Clock::time_point first_delta{}, done{};
    void emit(std::string_view name, const nlohmann::ordered_json&) override {
        std::lock_guard lock(mu);
        if (name == "chat:delta" && first_delta == Clock::time_point{}) first_delta = Clock::now();
        if (name == "chat:done") done = Clock::now();
    }
};

void BM_ChatTurnOverhead(benchmark::State& state) {
    tq::bench::BenchTempDir dir("tq-bench-chat");
    InstantProvider provider;
    auto app = tq::bench::instant_app(dir.path(), provider.port());
    auto timing = std::make_shared<Timing>();
    tq::core::install_event_sink(timing);

    std::vector<double> to_first_delta, to_done;
    int n = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(timing->mu);
            timing->first_delta = {};
            timing->done = {};
        }
        tq::chat::ChatTurnRequest req;
        req.session_id = "bench-" + std::to_string(n++ % 5);
        req.text = "hello";
        req.enable_tools = state.range(0) == 1;
        auto start = Clock::now();
        auto saved = tq::chat::run_chat_turn(*app, req);
        benchmark::DoNotOptimize(saved);
        std::lock_guard lock(timing->mu);
        to_first_delta.push_back(std::chrono::duration<double, std::micro>(timing->first_delta - start).count());
        to_done.push_back(std::chrono::duration<double, std::micro>(timing->done - provider.last_byte()).count());
    }
    const double floor = tq::bench::first_byte_us(provider.port(), 50);
    state.counters["first_delta_us_median"] = median_of(to_first_delta);
    state.counters["provider_first_byte_us_median"] = floor;
    state.counters["over_first_byte_us"] = median_of(to_first_delta) - floor;
    state.counters["last_byte_to_done_us_median"] = median_of(to_done);
    tq::core::install_event_sink(nullptr);
    app.reset();
}

}  // namespace

BENCHMARK(BM_ChatTurnOverhead)->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
