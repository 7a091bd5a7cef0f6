// memory_fts5_search over 50,000 stored note chunks without an embedding
// engine: every call rebuilds the full-text and n-gram vector indexes, then
// runs the full-text query, the kb_vec query and the re-ranking. Reported:
// median and max of the repetitions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include "knowledge/search.hpp"
#include "memory/memory_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq;

constexpr int kChunks = 50'000;

const char* const kWords[] = {"ownership", "borrow", "lifetime", "release", "deploy",  "schema",
                              "index",     "cache",  "vector",   "search",  "meeting", "budget"};
const char* const kCjk[] = {"所有权", "生命周期", "发布计划", "数据库", "向量检索", "会议纪要",
                            "预算",   "缓存",     "索引",     "架构"};

fs::path build_vault() {
    const fs::path data = fs::temp_directory_path() / fmt::format("tq-kb-bench-{}", ::getpid());
    fs::remove_all(data);
    for (int i = 0; i < kChunks; ++i) {
        const fs::path file = data / "memory" / "semantic" / fmt::format("d{}", i % 100) / fmt::format("c{}.md", i);
        fs::create_directories(file.parent_path());
        std::ofstream out(file);
        out << fmt::format("---\ntitle: {} {} {}\ntags: [{}, {}]\nupdatedAt: 2026-01-{:02}T08:00:00Z\n---\n\n",
                           kWords[i % 12], kCjk[i % 10], i, kWords[(i + 3) % 12], kCjk[(i + 7) % 10], 1 + i % 28);
        for (int line = 0; line < 4; ++line)
            out << fmt::format("{} {} {} notes about {} and {}\n", kCjk[(i + line) % 10], kWords[(i * 7 + line) % 12],
                               kWords[(i + line * 5) % 12], kCjk[(i * 3 + line) % 10], kWords[line % 12]);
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

void BM_KnowledgeSearch(benchmark::State& state) {
    ::setenv("TAVRO_EMBED", "0", 1);
    memory::MemoryStore store(vault().data, memory::MemoryStoreOptions{vault().data / "none.json"});
    for (auto _ : state) {
        auto hits = knowledge::search_knowledge_base(vault().data, store, "deploy 向量检索 budget", 20);
        if (!hits) state.SkipWithError(hits.error().c_str());
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_KnowledgeSearch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
