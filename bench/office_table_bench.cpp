// Loading a 100,000 × 10 table into the analysis store, from a CSV and from
// the same data as an XLSX written by LibreOffice (time and the peak
// resident memory of one ingest), and one GROUP BY over the stored table
// through the SQL tool (median of the repetitions).
// Run one benchmark per process (--benchmark_filter) for a clean peak figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "bench_once.hpp"
#include "office/table_engine.hpp"
#include "office/table_query.hpp"
#include "office_bench_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 100'000;

const std::string& csv() {
    static const std::string text = tq::bench::csv(kRows);
    return text;
}

// Converted from the same text as `csv()`, so both ingests see equal data. The result is kept even
// when it is empty, so a failed conversion is not tried again in this process.
const std::string& xlsx() {
    static const std::string bytes = tq::bench::libreoffice(csv(), "xlsx", "xlsx");
    return bytes;
}

using tq::bench::peak_rss_kib;
using tq::bench::reset_peak_rss;

// The name depends only on the process id, so two of these must not be alive at once: the first to
// be destroyed would remove the other's folder.
struct DataFolder {
    fs::path path = fs::temp_directory_path() / fmt::format("tq-table-store-{}", ::getpid());
    DataFolder() { fs::create_directories(path); }
    ~DataFolder() { fs::remove_all(path); }
};

// The ending of `name` picks the bytes: "book.csv" gets the CSV text and any other name gets the
// workbook.
void BM_Ingest(benchmark::State& state, const std::string& name) {
    const std::string& bytes = name.ends_with(".csv") ? csv() : xlsx();
    if (bytes.empty()) {
        state.SkipWithError("the workbook could not be written (is LibreOffice installed?)");
        return;
    }
    // One folder serves the whole loop, so later iterations ingest the same name into a store that
    // has been used before.
    DataFolder data;
    long peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const long before = peak_rss_kib();
        auto r = tq::office::ingest_spreadsheet_tables(data.path, name, bytes);
        // The rate below counts `kRows` for each iteration, so an ingest that stored fewer rows
        // must end the run instead of being counted.
        if (!r || r->total_rows != kRows) {
            state.SkipWithError(r ? "not every row was stored" : r.error().c_str());
            return;
        }
        peak = std::max(peak, peak_rss_kib() - before);
    }
    // Three iterations count as 300,000 rows, which the library divides by the elapsed time.
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["file_mib"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}

void BM_GroupByQuery(benchmark::State& state) {
    DataFolder data;
    // The ingest happens before the loop, so only the query is timed. The file name and the table
    // in the FROM clause belong together: change one and the other must follow.
    if (auto r = tq::office::ingest_spreadsheet_tables(data.path, "book.csv", csv()); !r) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    const tq::json::Json args = {{"sql", "SELECT col2, count(*) AS n, sum(col1) AS s, avg(col0) AS a FROM book "
                                         "GROUP BY col2 ORDER BY s DESC"}};
    for (auto _ : state) {
        auto result = tq::office::run_table_query_sql(data.path, args);
        // Failure arrives inside the JSON rather than as an empty result, so the whole answer is
        // dumped as the error message.
        if (result["ok"] != true) {
            state.SkipWithError(result.dump().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK_CAPTURE(BM_Ingest, csv, std::string("book.csv"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tq::bench::runs(3));
BENCHMARK_CAPTURE(BM_Ingest, xlsx, std::string("book.xlsx"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tq::bench::runs(3));
BENCHMARK(BM_GroupByQuery)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(tq::bench::runs(15))
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
