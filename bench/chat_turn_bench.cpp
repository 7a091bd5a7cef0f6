// The chat turn's own overhead against a provider that answers at once:
// from the start of the turn to its first chat:delta, beside a bare client's
// time to the same provider's first byte (the floor), and from the
// provider's last byte to chat:done. Medians over 50 turns, on the plain
// path (argument 0), the agent path (argument 1), and the plain path sent
// as the page sends it, through the command table with its answer's text
// (argument 2).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_once.hpp"
#include "bench_temp_dir.hpp"
#include "chat/chat_events.hpp"
#include "chat/chat_turn.hpp"
#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "core/load_state.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"
#include "instant_provider.hpp"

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

// send_chat dispatched as the shell does; true once its answer's text is made.
bool send_through_table(tq::core::AppState& app, const std::string& session_id) {
    std::promise<bool> done;
    auto answered = done.get_future();
    tq::core::CommandCall c;
    c.name = "send_chat";
    c.args = {{"sessionId", session_id}, {"text", "hello"}, {"enableTools", false}};
    c.answer = [&done](tq::core::CommandAnswer a) {
        const bool ok = a.ok;
        benchmark::DoNotOptimize(tq::core::answer_text(std::move(a)));
        done.set_value(ok);
    };
    if (!tq::core::dispatch_command(tq::core::command_table(), app, std::move(c))) return false;
    return answered.get();
}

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
        if (state.range(0) == 2) {
            if (!send_through_table(*app, req.session_id)) state.SkipWithError("send_chat failed");
        } else {
            auto saved = tq::chat::run_chat_turn(*app, req);
            benchmark::DoNotOptimize(saved);
        }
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

BENCHMARK(BM_ChatTurnOverhead)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(tq::bench::runs(50))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
