// memory_recall over a generated vault of 5,000 notes (Chinese and English
// text, tags, aliases and wiki links), without an embedding engine: the
// first run reads and parses every file, later runs hit the note cache.
// Reported: median and max of the repetitions, per configuration.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "memory/memory_store.hpp"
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

void BM_MemoryRecallWarm(benchmark::State& state) {
    MemoryStore store(vault().data, MemoryStoreOptions{vault().data / "none.json"});
    load_memory_notes(store);  // fill the cache
    for (auto _ : state) benchmark::DoNotOptimize(hybrid_recall(store, "所有权 borrow 发布计划", 6));
}
BENCHMARK(BM_MemoryRecallWarm)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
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
    ->Repetitions(5)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
