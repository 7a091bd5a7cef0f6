// memory_fts5_search over 50,000 stored note chunks without an embedding
// engine: every call brings the full-text and n-gram vector indexes up to
// date, then runs the full-text query, the kb_vec query and the re-ranking.
// Beside each call, in the same iteration, the baseline: the sqlite3 program
// running the same FTS5 MATCH + bm25 query on the same knowledge.db,
// process start included. Reported: median and max of the repetitions, the
// baseline's time and the ratio. Then, each in a fresh process over the same
// notes with the index an earlier process left: the first search after a
// restart, the resident memory the warm-up leaves, and a search after a
// minute without one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_memory.hpp"
#include "bench_once.hpp"
#include "bench_vault.hpp"
#include "knowledge/search.hpp"
#include "memory/memory_store.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq;

constexpr int kChunks = 50'000;

fs::path build_vault() {
    const fs::path data = fs::temp_directory_path() / fmt::format("tq-kb-bench-{}", ::getpid());
    fs::remove_all(data);
    if (!bench::write_note_vault(data, kChunks)) std::abort();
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
    util::ProcessSpec spec;
    spec.argv = {kSqliteCli, db.string(), sql};
    auto r = util::run_process(spec);
    const double s = seconds_since(t);
    if (!r || !r->success() || r->out.empty()) return -1;
    return s;
}

void BM_KnowledgeSearch(benchmark::State& state) {
    ::setenv("TAVRO_EMBED", "0", 1);
    memory::MemoryStore store(vault().data, memory::MemoryStoreOptions{vault().data / "none.json"});
    // The notes loaded as the program's warm-up loads them, and the index
    // built: the figure is the steady state of repeated searches.
    knowledge::warm_knowledge_search(vault().data, store);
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
    ->Repetitions(tq::bench::runs(5))
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) {
                            return *std::max_element(v.begin(), v.end());
                        })
    ->ReportAggregatesOnly(true);

// ---- figures of a fresh process
// A restart is measured in a process of its own, started from this file
// with `--kb-child`, so no heap grown by an earlier run counts in it.

constexpr std::string_view kChildFlag = "--kb-child";

// `what` over `data`; prints "name value" lines.
int run_child(std::string_view what, const fs::path& data) {
    ::setenv("TAVRO_EMBED", "0", 1);
    const memory::MemoryStoreOptions none{data / "none.json"};
    memory::MemoryStore store(data, none);
    auto search_ms = [&] {
        const auto t = std::chrono::steady_clock::now();
        auto hits = knowledge::search_knowledge_base(data, store, kQuery, 20);
        return hits && !hits->empty() ? seconds_since(t) * 1000 : -1.0;
    };
    if (what == "idle" || what == "idle-warm") {
        const auto t = std::chrono::steady_clock::now();
        if (what == "idle-warm") {
            knowledge::warm_knowledge_search(data, store);
            ::malloc_trim(0);  // as the program's warm-up thread does when it ends
        }
        fmt::print("warm_ms {}\nrss_mib {}\n", seconds_since(t) * 1000, bench::rss_mib());
    } else if (what == "cold") {
        fmt::print("search_ms {}\n", search_ms());
    } else if (what == "warmed") {
        knowledge::warm_knowledge_search(data, store);
        fmt::print("search_ms {}\n", search_ms());
    } else if (what == "beside") {
        // The search is asked for the moment the warm-up has started.
        std::thread warm([&] { knowledge::warm_knowledge_search(data, store); });
        const double ms = search_ms();
        warm.join();
        fmt::print("search_ms {}\n", ms);
    } else if (what == "quiet") {
        // The same search when the notes were last looked at more than a
        // minute ago, beside a warm one, after the warm-up the program runs.
        knowledge::warm_knowledge_search(data, store);
        (void)search_ms();
        const double warm = search_ms();
        std::this_thread::sleep_for(std::chrono::seconds(65));
        fmt::print("warm_ms {}\nsearch_ms {}\n", warm, search_ms());
    } else {
        return 2;
    }
    return 0;
}

// The figures a child printed; empty when it failed.
std::map<std::string, double> child_figures(std::string_view what) {
    util::ProcessSpec spec;
    spec.argv = {"/proc/self/exe", std::string(kChildFlag), std::string(what), vault().data.string()};
    spec.time_limit = std::chrono::minutes(10);
    auto r = util::run_process(spec);
    std::map<std::string, double> out;
    if (!r || !r->success()) return out;
    std::istringstream lines(r->out);
    std::string name;
    double value = 0;
    while (lines >> name >> value) out[name] = value;
    return out;
}

// Leaves knowledge.db indexed by an earlier process, as a restart finds it.
void prime_index() {
    static const bool primed = !child_figures("cold").empty();
    (void)primed;
}

// The first search after a restart: without the warm-up (`cold_ms`), after
// it, and asked the moment the warm-up starts (`beside_ms`). Reported: the
// warmed search.
void BM_KnowledgeFirstSearchAfterRestart(benchmark::State& state) {
    prime_index();
    for (auto _ : state) {
        const auto cold = child_figures("cold");
        const auto warmed = child_figures("warmed");
        const auto beside = child_figures("beside");
        if (!cold.contains("search_ms") || !warmed.contains("search_ms") || !beside.contains("search_ms") ||
            cold.at("search_ms") < 0 || warmed.at("search_ms") < 0 || beside.at("search_ms") < 0) {
            state.SkipWithError("a search failed");
            break;
        }
        state.SetIterationTime(warmed.at("search_ms") / 1000);
        state.counters["cold_ms"] = cold.at("search_ms");
        state.counters["beside_ms"] = beside.at("search_ms");
    }
}
BENCHMARK(BM_KnowledgeFirstSearchAfterRestart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(3))
    ->ReportAggregatesOnly(true);

// Resident memory of a process that has opened the notes: after the warm-up
// (reported, with its duration as `warm_ms`) and, as the baseline, without
// it (`without_mib`, and the ratio).
void BM_KnowledgeIdleMemory(benchmark::State& state) {
    prime_index();
    for (auto _ : state) {
        const auto warm = child_figures("idle-warm");
        const auto bare = child_figures("idle");
        if (!warm.contains("rss_mib") || !bare.contains("rss_mib")) {
            state.SkipWithError("a child failed");
            break;
        }
        state.SetIterationTime(warm.at("rss_mib") / 1000);  // read as MiB in the ms column
        state.counters["rss_mib"] = warm.at("rss_mib");
        state.counters["without_mib"] = bare.at("rss_mib");
        state.counters["ratio"] = warm.at("rss_mib") / bare.at("rss_mib");
        state.counters["kib_per_note"] = (warm.at("rss_mib") - bare.at("rss_mib")) * 1024 / kChunks;
        state.counters["warm_ms"] = warm.at("warm_ms");
    }
}
BENCHMARK(BM_KnowledgeIdleMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(1);

// A search after a minute without one, beside a warm search of the same
// process (`warm_ms`, and the ratio). One run: it waits out the minute.
void BM_KnowledgeSearchAfterQuiet(benchmark::State& state) {
    prime_index();
    for (auto _ : state) {
        const auto f = child_figures("quiet");
        if (!f.contains("search_ms") || f.at("search_ms") < 0 || f.at("warm_ms") < 0) {
            state.SkipWithError("a search failed");
            break;
        }
        state.SetIterationTime(f.at("search_ms") / 1000);
        state.counters["warm_ms"] = f.at("warm_ms");
        state.counters["ratio"] = f.at("search_ms") / f.at("warm_ms");
    }
}
BENCHMARK(BM_KnowledgeSearchAfterQuiet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && argv[1] == kChildFlag) return run_child(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
