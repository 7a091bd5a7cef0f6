// The session search over 10,000 sessions of 20 turns, held in memory the
// way AppState holds them: a rare word (every text is scanned), a common word
// (each session stops after two hits), a two-word query and a Chinese query
// (the full Unicode lower-casing). Median and max over the repetitions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_once.hpp"
#include "chat/session_search.hpp"

namespace {

using tq::chat::ChatSession;
using tq::chat::ChatTurn;

constexpr int kSessions = 10'000;
constexpr int kTurns = 20;

ChatSession make_session(int n) {
    ChatSession s;
    s.id = fmt::format("ses_{:010x}", n);
    s.title = fmt::format("Session {} about a topic", n);
    s.created_at = "2025-01-01T00:00:00.123456+00:00";
    s.updated_at = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + n % 12, 1 + n % 28,
                               n % 24, n % 60);
    for (int t = 0; t < kTurns; ++t) {
        ChatTurn turn;
        turn.id = fmt::format("t_{:08x}", n * kTurns + t);
        turn.role = t % 2 == 0 ? "user" : "assistant";
        // Every tenth session speaks Chinese, as a mixed history would.
        if (n % 10 == 0)
            turn.text = fmt::format(
                "第 {} 轮：这是一条普通长度的消息，讨论手头的工作，带一些细节和路径 src/main.cpp。", t);
        else
            turn.text = fmt::format(
                "Turn {}: a message of ordinary length that talks about the work at hand, with "
                "a few details, a path like src/main.cpp and some **Markdown** in it.",
                t);
        if (t % 2 == 1) turn.thinking = "Considering the request and the details given so far.";
        if (n == 4321 && t == 7) turn.text += " The zebra crossing is mentioned once.";
        turn.at = s.created_at;
        s.turns.items().push_back(std::move(turn));
    }
    return s;
}

const std::vector<ChatSession>& sessions() {
    static const std::vector<ChatSession> list = [] {
        std::vector<ChatSession> out;
        out.reserve(kSessions);
        for (int n = 0; n < kSessions; ++n) out.push_back(make_session(n));
        return out;
    }();
    return list;
}

void BM_SearchSessions(benchmark::State& state, const char* query) {
    const auto& list = sessions();
    for (auto _ : state) {
        auto hits = tq::chat::search_sessions(list, query, 20);
        benchmark::DoNotOptimize(hits);
    }
}

double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

#define SEARCH_BENCH(name, query)                     \
    BENCHMARK_CAPTURE(BM_SearchSessions, name, query) \
        ->Unit(benchmark::kMillisecond)               \
        ->Iterations(1)                               \
        ->Repetitions(tq::bench::runs(15))            \
        ->ComputeStatistics("max", max_of)            \
        ->ReportAggregatesOnly(true)

SEARCH_BENCH(rare_word, "zebra");
SEARCH_BENCH(common_word, "details");
SEARCH_BENCH(two_words, "markdown path");
SEARCH_BENCH(chinese, "普通长度");

}  // namespace

BENCHMARK_MAIN();
