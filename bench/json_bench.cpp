// Reading and writing a 1 MiB store, and replacing a 1 MiB file atomically.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store_files.hpp"
#include "util/json.hpp"

namespace {

// Times parsing a store, reading it into records, writing it back as text and replacing a file.
// json_record ties the fields of an entry to their JSON keys, which the typed reading and writing
// go through. The store and its text are built once, on first use and outside the timed loops, and
// the first three benchmarks share them. The file benchmark uses plain bytes in a temporary
// directory of its own.
struct Entry {
    std::string id;
    std::string title;
    uint64_t count = 0;
    double score = 0;
    bool pinned = false;
    std::vector<std::string> tags;
};

// The pointer is never read; its type alone picks this overload. The table is static, so the
// returned reference stays valid.
const tq::json::Record<Entry>& json_record(const Entry*) {
    static const tq::json::Record<Entry> r("Entry",
                                           {
                                               tq::json::required("id", &Entry::id),
                                               tq::json::required("title", &Entry::title),
                                               tq::json::defaulted("count", &Entry::count),
                                               tq::json::defaulted("score", &Entry::score),
                                               tq::json::defaulted("pinned", &Entry::pinned),
                                               tq::json::defaulted("tags", &Entry::tags),
                                           });
    return r;
}

using Store = std::vector<Entry>;

Store make_store(size_t bytes) {
    Store store;
    size_t size = 0;
    // Entries are added until their separately written sizes reach the target. The brackets and
    // separators of the array are not counted, so the full text comes out somewhat larger than 1
    // MiB.
    for (size_t i = 0; size < bytes; ++i) {
        // Entry 3 gets the id ent_00000003, a score of 3/7 with a long fraction, and is pinned, as
        // every third one is.
        Entry e{fmt::format("ent_{:08x}", i),
                fmt::format("标题 number {} with some text", i),
                i,
                static_cast<double>(i) / 7.0,
                i % 3 == 0,
                {"alpha", "beta", "gamma"}};
        size += tq::json::write_pretty(tq::json::write_value(e)).size();
        store.push_back(std::move(e));
    }
    return store;
}

const Store& store_1mib() {
    static const Store store = make_store(1 << 20);
    return store;
}

const std::string& text_1mib() {
    static const std::string text = tq::json::write_pretty(store_1mib());
    return text;
}

void BM_ParseStore(benchmark::State& state) {
    const std::string& text = text_1mib();
    for (auto _ : state) benchmark::DoNotOptimize(tq::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStore);

void BM_ReadStoreRecords(benchmark::State& state) {
    const std::string& text = text_1mib();
    for (auto _ : state) benchmark::DoNotOptimize(tq::json::read_text<Store>(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStoreRecords);

void BM_WriteStorePretty(benchmark::State& state) {
    const Store& store = store_1mib();
    for (auto _ : state) benchmark::DoNotOptimize(tq::json::write_pretty(store));
    // Counts the bytes of the text written, not the size of the store in memory.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_1mib().size()));
}
BENCHMARK(BM_WriteStorePretty);

void BM_WriteFileAtomic(benchmark::State& state) {
    // mkdtemp replaces the X's in place, so this string must be writable and afterwards holds the
    // directory's real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path target = std::filesystem::path(tmpl) / "store.json";
    const std::string bytes(1 << 20, 'x');
    // The first pass creates the file and the later ones replace it.
    for (auto _ : state) {
        if (!tq::core::write_file_atomic(target, bytes)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_WriteFileAtomic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
