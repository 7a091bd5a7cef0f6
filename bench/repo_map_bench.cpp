// repo_map_generate at its bounds: 320 source files of 500 KiB, each
// declaring 24 distinct symbols, so 7,680 names are counted over 160 MB of
// text. Reports the time and the peak memory of one call. The baseline is
// the plain way of counting: one substring search per name, over one text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_once.hpp"
#include "bench_temp_dir.hpp"
#include "support/peak_rss.hpp"
#include "tools/repo_map.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 320;
constexpr int kSymbols = 24;
constexpr size_t kFileBytes = 500 * 1024;

std::string symbol_name(int file, int symbol) { return fmt::format("handler_{:03}_{:02}", file, symbol); }

std::string source_text(int file) {
    std::string text;
    for (int s = 0; s < kSymbols; ++s) text += fmt::format("fn {}() {{}}\n", symbol_name(file, s));
    // Code-like filler that mentions names of other files.
    for (int line = 0; text.size() < kFileBytes - 80; ++line) {
        const int other = (file * 7 + line) % kFiles;
        text += fmt::format("    let value_{} = {}(input, state_{});\n", line % 97, symbol_name(other, line % kSymbols),
                            line % 13);
    }
    text.resize(kFileBytes - 1, ' ');
    text += '\n';
    return text;
}

class Tree {
public:
    Tree() {
        for (int f = 0; f < kFiles; ++f) {
            const fs::path dir = root() / fmt::format("crate{:02}", f / 32) / "src";
            fs::create_directories(dir);
            std::ofstream(dir / fmt::format("m{:03}.rs", f)) << source_text(f);
        }
    }
    const fs::path& root() const { return dir_.path(); }

private:
    tq::bench::BenchTempDir dir_{"tq-repo-map"};
};

const Tree& tree() {
    static const Tree t;
    return t;
}

void BM_RepoMapWorstCase(benchmark::State& state) {
    const auto& root = tree().root();
    long peak = 0;
    for (auto _ : state) {
        tq::test::reset_peak_rss();
        const long before = tq::test::peak_rss_kib();
        auto report = tq::tools::build_repo_map(root, 60);
        peak = tq::test::peak_rss_kib() - before;
        if (report.total_files != kFiles || report.total_symbols != kFiles * kSymbols) std::abort();
        benchmark::DoNotOptimize(report);
    }
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_RepoMapWorstCase)->Unit(benchmark::kMillisecond)->Iterations(tq::bench::runs(3));

// The plain count for one text: 7,680 substring searches over 500 KiB.
void BM_PlainCountOneText(benchmark::State& state) {
    const std::string text = source_text(0);
    std::vector<std::string> names;
    for (int f = 0; f < kFiles; ++f)
        for (int s = 0; s < kSymbols; ++s) names.push_back(symbol_name(f, s));
    for (auto _ : state) {
        size_t found = 0;
        for (const auto& n : names) found += text.find(n) != std::string::npos;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_PlainCountOneText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
