// The workspace search and the ignore-aware walk over a 20,000-file tree:
// 200 folders of 100 small text files, with a ".gitignore" in every folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_temp_dir.hpp"
#include "workspace/walker.hpp"
#include "workspace/workspace_files.hpp"

namespace fs = std::filesystem;

namespace {

// Writes one tree to disk, then times two text searches and a full walk over it. The three
// benchmarks share the tree through a function-local static, so whichever runs first builds it,
// before its timed loop starts. The searches pass their hits to DoNotOptimize so the work is kept;
// the walk reports a file count.
class Tree {
  public:
    Tree() {
        for (int d = 0; d < 200; ++d) {
            const fs::path dir =
                root() / fmt::format("pkg{:03}", d / 20) / fmt::format("mod{:03}", d);
            fs::create_directories(dir);
            // None of these patterns matches a name like file050.txt, so the rules hide none of
            // the text files.
            std::ofstream(dir / ".gitignore") << "*.tmp\n!keep.tmp\nbuild/\n";
            for (int f = 0; f < 100; ++f) {
                std::ofstream out(dir / fmt::format("file{:03}.txt", f));
                for (int line = 0; line < 40; ++line)
                    out << "const value_" << line << " = compute(" << d << ", " << f
                        << "); // ordinary text\n";
                // Only pkg007/mod150/file050.txt gets this line (150 / 20 = 7), after its 40
                // ordinary ones.
                if (d == 150 && f == 50) out << "the rare Needle line\n";
            }
        }
    }
    const fs::path& root() const { return dir_.path(); }

  private:
    tq::bench::BenchTempDir dir_{"tq-bench"};
};

const Tree& tree() {
    static const Tree t;
    return t;
}

void BM_WorkspaceSearchRare(benchmark::State& state) {
    const auto& root = tree().root();
    for (auto _ : state) {
        auto hits = tq::workspace::search_workspace_text(root, "needle", 50);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_WorkspaceSearchRare)->Unit(benchmark::kMillisecond);

void BM_WorkspaceSearchCommon(benchmark::State& state) {
    const auto& root = tree().root();
    for (auto _ : state) {
        // The files spell compute in lower case, so this finds text only if case is ignored;
        // folders 1, 10 to 19 and 100 to 199 then match.
        auto hits = tq::workspace::search_workspace_text(root, "COMPUTE(1", 200);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_WorkspaceSearchCommon)->Unit(benchmark::kMillisecond);

void BM_WalkWholeTree(benchmark::State& state) {
    const auto& root = tree().root();
    auto options = tq::workspace::search_walk_options();
    for (auto _ : state) {
        // Restarts at zero in each iteration, so the counter shows one walk's files and not a
        // running sum.
        size_t files = 0;
        tq::workspace::walk_tree(root, options, [&](const tq::workspace::WalkEntry& e) {
            files += e.kind == tq::workspace::EntryKind::File;
            return true;
        });
        state.counters["files"] = static_cast<double>(files);
    }
}
BENCHMARK(BM_WalkWholeTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
