// memory_recall over a generated vault of 5,000 notes (Chinese and English
// text, tags, aliases and wiki links), without an embedding engine: the
// first run reads and parses every file, later runs hit the note cache.
// Beside each warm recall, in the same iteration, the baseline: a plain
// count of the query's terms in the same cached notes' text. Reported:
// median and max of the repetitions, per configuration, the baseline's time
// and the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_once.hpp"
#include "knowledge/search.hpp"
#include "memory/memory_store.hpp"
#include "memory/note_terms.hpp"
#include "memory/recall.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::memory;

constexpr int kNotes = 5'000;

const char* const kWords[] = {"ownership", "borrow", "lifetime", "release", "deploy",  "schema",
                              "index",     "cache",  "vector",   "search",  "meeting", "budget"};
const char* const kCjk[] = {"所有权", "生命周期", "发布计划", "数据库", "向量检索", "会议纪要",
                            "预算",   "缓存",     "索引",     "架构"};

fs::path build_vault() {
    const fs::path data = fs::temp_directory_path() / fmt::format("tq-recall-bench-{}", ::getpid());
    fs::remove_all(data);
    for (int i = 0; i < kNotes; ++i) {
        const std::string layer = i % 5 == 0 ? "episodic" : "semantic";
        const fs::path file = data / "memory" / layer / fmt::format("d{}", i % 50) / fmt::format("n{}.md", i);
        fs::create_directories(file.parent_path());
        std::ofstream out(file);
        out << fmt::format("---\ntitle: {} {} {}\ntags: [{}, {}]\naliases: [alias-{}]\nupdatedAt: 2026-01-{:02}\n---\n\n",
                           kWords[i % 12], kCjk[i % 10], i, kWords[(i + 3) % 12], kCjk[(i + 7) % 10], i,
                           1 + i % 28);
        for (int line = 0; line < 12; ++line)
            out << fmt::format("第 {} 行 {} {} {} notes about {} and {} [[{} {} {}]]\n", line,
                               kCjk[(i + line) % 10], kWords[(i * 7 + line) % 12],
                               kWords[(i + line * 5) % 12], kCjk[(i * 3 + line) % 10],
                               kWords[line % 12], kWords[(i + 1) % 12], kCjk[(i + 1) % 10], i + 1);
    }
    return data;
}

struct Vault {
    fs::path data = build_vault();
    ~Vault() { fs::remove_all(data); }
};

Vault& vault() {
    static Vault v;
    return v;
}

constexpr std::string_view kWarmQuery = "所有权 borrow 发布计划";

// Both sides run on this thread: its CPU time (system time of the scan's
// stat calls included) keeps the ratio steady on a loaded machine.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Occurrences of the query's terms in every cached note's text.
size_t plain_term_count(const std::vector<NoteRef>& notes, const std::vector<std::string>& terms) {
    size_t count = 0;
    for (const NoteRef& note : notes)
        for (const std::string& t : terms)
            for (size_t at = note->content.find(t); at != std::string::npos; at = note->content.find(t, at + t.size()))
                ++count;
    return count;
}

void BM_MemoryRecallWarm(benchmark::State& state) {
    MemoryStore store(vault().data, MemoryStoreOptions{vault().data / "none.json"});
    const std::vector<NoteRef> cached = load_memory_notes(store);  // fill the cache
    const std::vector<std::string> terms = tokenize_terms(kWarmQuery);
    double ours_total = 0, base_total = 0;
    for (auto _ : state) {
        double t = thread_seconds();
        benchmark::DoNotOptimize(hybrid_recall(store, kWarmQuery, 6));
        const double ours = thread_seconds() - t;
        state.SetIterationTime(ours);
        ours_total += ours;
        t = thread_seconds();
        benchmark::DoNotOptimize(plain_term_count(cached, terms));
        base_total += thread_seconds() - t;
    }
    state.counters["term_count_ms"] = benchmark::Counter(base_total * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = base_total > 0 ? ours_total / base_total : 0;
}
BENCHMARK(BM_MemoryRecallWarm)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(tq::bench::runs(10))
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) {
                            return *std::max_element(v.begin(), v.end());
                        })
    ->ReportAggregatesOnly(true);

void BM_MemoryRecallCold(benchmark::State& state) {
    for (auto _ : state) {
        MemoryStore store(vault().data, MemoryStoreOptions{vault().data / "none.json"});
        benchmark::DoNotOptimize(hybrid_recall(store, "vector search 向量检索", 6));
    }
}
BENCHMARK(BM_MemoryRecallCold)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(5))
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) {
                            return *std::max_element(v.begin(), v.end());
                        })
    ->ReportAggregatesOnly(true);

// The first recall after a start once the start-up warm scan has run
// beside the window (untimed); the cold case above is its baseline.
void BM_MemoryRecallFirstAfterWarmStart(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        MemoryStore store(vault().data, MemoryStoreOptions{vault().data / "none.json"});
        tq::knowledge::warm_knowledge_search(vault().data, store);
        state.ResumeTiming();
        benchmark::DoNotOptimize(hybrid_recall(store, "vector search 向量检索", 6));
    }
}
BENCHMARK(BM_MemoryRecallFirstAfterWarmStart)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(5))
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) {
                            return *std::max_element(v.begin(), v.end());
                        })
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
