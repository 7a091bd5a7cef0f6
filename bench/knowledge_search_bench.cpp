// memory_fts5_search over 50,000 stored note chunks without an embedding
// engine: every call brings the full-text and n-gram vector indexes up to
// date, then runs the full-text query, the kb_vec query and the re-ranking.
// Beside each call, in the same iteration, the baseline: the sqlite3 program
// running the same FTS5 MATCH + bm25 query on the same knowledge.db,
// process start included. Reported: median and max of the repetitions, the
// baseline's time and the ratio.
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
#include "util/process.hpp"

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

constexpr std::string_view kQuery = "deploy 向量检索 budget";
constexpr const char* kSqliteCli = "/usr/bin/sqlite3";

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The same full-text query the search runs, through the sqlite3 program.
double cli_query_seconds(const fs::path& db) {
    std::string match;
    for (const std::string& t : knowledge::fts_match_query(kQuery)) match += (match.empty() ? "\"" : " OR \"") + t + "\"";
    const std::string sql = fmt::format(
        "SELECT rel_path, snippet(kb_fts, 3, '【', '】', '…', 20) FROM kb_fts WHERE kb_fts MATCH '{}' "
        "ORDER BY bm25(kb_fts) LIMIT 40;",
        match);
    const auto t = std::chrono::steady_clock::now();
    auto r = util::run_process({.argv = {kSqliteCli, db.string(), sql}});
    const double s = seconds_since(t);
    if (!r || !r->success() || r->out.empty()) return -1;
    return s;
}

void BM_KnowledgeSearch(benchmark::State& state) {
    ::setenv("TAVRO_EMBED", "0", 1);
    memory::MemoryStore store(vault().data, memory::MemoryStoreOptions{vault().data / "none.json"});
    // The first call after a change of notes builds the index; the figure is
    // the steady state of repeated searches.
    (void)knowledge::search_knowledge_base(vault().data, store, kQuery, 20);
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        auto hits = knowledge::search_knowledge_base(vault().data, store, kQuery, 20);
        const double ours = seconds_since(t);
        state.SetIterationTime(ours);
        if (!hits) state.SkipWithError(hits.error().c_str());
        benchmark::DoNotOptimize(hits);
        const double cli = cli_query_seconds(vault().data / "knowledge.db");
        if (cli <= 0) state.SkipWithError("the sqlite3 program is missing or failed");
        state.counters["sqlite3_ms"] = cli * 1000;
        state.counters["ratio"] = ours / cli;
    }
}
BENCHMARK(BM_KnowledgeSearch)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

// The first search after a start (a fresh store: every note unread, the
// index bookkeeping of another generation): as it was, and after the
// start-up warm scan has run beside the window. Reported: the warmed first
// search, with the unwarmed one as `cold_ms` from the same iteration.
void BM_KnowledgeFirstSearchAfterStart(benchmark::State& state) {
    ::setenv("TAVRO_EMBED", "0", 1);
    const memory::MemoryStoreOptions none{vault().data / "none.json"};
    for (auto _ : state) {
        memory::MemoryStore cold_store(vault().data, none);
        auto t = std::chrono::steady_clock::now();
        auto cold = knowledge::search_knowledge_base(vault().data, cold_store, kQuery, 20);
        const double cold_s = seconds_since(t);
        memory::MemoryStore warm_store(vault().data, none);
        knowledge::warm_knowledge_search(vault().data, warm_store);
        t = std::chrono::steady_clock::now();
        auto warmed = knowledge::search_knowledge_base(vault().data, warm_store, kQuery, 20);
        state.SetIterationTime(seconds_since(t));
        if (!cold || !warmed) state.SkipWithError("search failed");
        state.counters["cold_ms"] = cold_s * 1000;
    }
}
BENCHMARK(BM_KnowledgeFirstSearchAfterStart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
