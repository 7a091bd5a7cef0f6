// Reading a 100,000 × 10 workbook written by LibreOffice (XLSX, XLS, ODS) or
// by the test XLSB writer: rows per second and the peak resident memory of
// one read. XLS holds at most 65,536 rows, so its workbook has 65,535 data
// rows. The workbooks are written once per run into a temporary folder.
// Run one format per process (--benchmark_filter) for a clean peak figure.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <fmt/format.h>

#include "office/spreadsheet.hpp"
#include "office_bench_support.hpp"
#include "support/xlsb_writer.hpp"

namespace {

using tq::bench::cell_text;
using tq::bench::csv;
using tq::bench::kColumns;
using tq::bench::libreoffice;
using tq::bench::peak_rss_kib;
using tq::bench::reset_peak_rss;

std::string xlsb(int rows) {
    tq::test::XlsbSheet sheet{"Sheet1", {}};
    std::vector<tq::test::XlsbCell> head;
    for (int c = 0; c < kColumns; ++c) head.push_back({static_cast<uint32_t>(c), fmt::format("col{}", c)});
    sheet.rows.push_back({0, head});
    for (int r = 0; r < rows; ++r) {
        std::vector<tq::test::XlsbCell> cells;
        for (int c = 0; c < kColumns; ++c) {
            tq::test::XlsbValue v = c % 3 == 2 ? tq::test::XlsbValue(cell_text(r, c)) : tq::test::XlsbValue(std::stod(cell_text(r, c)));
            cells.push_back({static_cast<uint32_t>(c), v});
        }
        sheet.rows.push_back({static_cast<uint32_t>(r + 1), cells});
    }
    return tq::test::write_xlsb({sheet});
}

const std::string& workbook(const std::string& format) {
    static std::map<std::string, std::string> books;
    auto& slot = books[format];
    if (slot.empty()) {
        if (format == "xlsx") slot = libreoffice(csv(100'000), "xlsx", "xlsx");
        if (format == "ods") slot = libreoffice(csv(100'000), "ods", "ods");
        if (format == "xls") slot = libreoffice(csv(65'535), "xls:MS Excel 97", "xls");
        if (format == "xlsb") slot = xlsb(100'000);
    }
    return slot;
}

void BM_ReadWorkbook(benchmark::State& state, const std::string& format) {
    const std::string& bytes = workbook(format);
    if (bytes.empty()) {
        state.SkipWithError("the workbook could not be written (is LibreOffice installed?)");
        return;
    }
    size_t rows = 0;
    long peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const long before = peak_rss_kib();
        auto book = tq::office::read_spreadsheet(bytes);
        if (!book) {
            state.SkipWithError(book.error().c_str());
            return;
        }
        rows += book->sheets.front().rows.size();
        peak = std::max(peak, peak_rss_kib() - before);
        benchmark::DoNotOptimize(book);
        book = {};
    }
    state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["file_mib"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}

BENCHMARK_CAPTURE(BM_ReadWorkbook, xlsx, std::string("xlsx"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadWorkbook, xlsb, std::string("xlsb"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadWorkbook, xls, std::string("xls"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadWorkbook, ods, std::string("ods"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
