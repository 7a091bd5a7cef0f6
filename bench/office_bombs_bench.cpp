// Hostile workbooks as chat attachments, read the way an attachment is read
// (into the analysis store of a fresh root): an XLSX of 2,000,000 small rows
// that compresses to a few MiB, an ODS of a few hundred bytes whose row and
// column repeats ask for 16,384 × 1,048,576 cells, rows as wide as the sheet
// from two cells, rows that all say they are row 1, a package read by hand
// whose cells copy one large shared string, and one large cell repeated. Reported: the time and
// the peak resident memory of one read, and how long an ordinary attachment
// waits when it is loaded while the XLSX is being read.
// Run one benchmark per process (--benchmark_filter) for a clean peak figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench_temp_dir.hpp"
#include "office/document_text.hpp"
#include "support/peak_rss.hpp"
#include "support/zip_fixture.hpp"

namespace {

using tq::test::peak_rss_kib;
using tq::test::reset_peak_rss;

constexpr uint64_t kBombRows = 2'000'000;

// A one-sheet workbook around the given sheetData rows.
std::string one_sheet_xlsx(const std::string& rows) {
    return tq::test::make_zip({
        {"[Content_Types].xml",
         "<Types><Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>"},
        {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Type=\"t/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
    });
}

std::string xlsx_bomb() {
    std::string row = "<row>";
    for (int c = 0; c < 10; ++c) row += fmt::format("<c><v>{}</v></c>", 1000 + c);
    row += "</row>";
    std::string rows;
    rows.reserve(row.size() * kBombRows);
    for (uint64_t r = 0; r < kBombRows; ++r) rows += row;
    return one_sheet_xlsx(rows);
}

std::string ods_bomb() {
    return tq::test::make_zip(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", 1, true},
         {"content.xml",
          "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body>"
          "<office:spreadsheet><table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"1048576\">"
          "<table:table-cell table:number-columns-repeated=\"16384\" office:value-type=\"float\" office:value=\"1\"/>"
          "</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>"}});
}

std::string ods_of(const std::string& tables) {
    return tq::test::make_zip(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", 1, true},
         {"content.xml",
          "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" "
          "xmlns:text=\"x\"><office:body>"
          "<office:spreadsheet>" +
              tables + "</office:spreadsheet></office:body></office:document-content>"}});
}

// Rows of one cell at A and one at XFD, the gap an empty repeated cell.
std::string wide_rows_ods() {
    return ods_of(
        "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"1000\">"
        "<table:table-cell office:value-type=\"float\" office:value=\"1\"/>"
        "<table:table-cell table:number-columns-repeated=\"16382\"/>"
        "<table:table-cell office:value-type=\"float\" "
        "office:value=\"2\"/></table:table-row></table:table>");
}

// Rows that all say they are row 1.
std::string same_row_xlsx() {
    std::string rows;
    for (int i = 0; i < 15'000; ++i)
        rows += fmt::format("<row r=\"1\"><c r=\"A1\"><v>{}</v></c></row>", i % 10);
    return one_sheet_xlsx(rows);
}

// No workbook part, so the package is read by hand: 1,600 cells that each
// name one 1 MiB shared string.
std::string shared_string_package() {
    std::string rows;
    for (int r = 0; r < 160; ++r) {
        rows += "<row>";
        for (int c = 0; c < 10; ++c) rows += "<c t=\"s\"><v>0</v></c>";
        rows += "</row>";
    }
    return tq::test::make_zip(
        {{"xl/sharedStrings.xml", "<sst><si><t>" + std::string(1 << 20, 'a') + "</t></si></sst>"},
         {"xl/worksheets/sheet1.xml",
          "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}});
}

// A 1 MiB cell repeated over 250 columns and 1,000 rows.
std::string huge_cell_ods() {
    return ods_of(
        "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"1000\">"
        "<table:table-cell table:number-columns-repeated=\"250\" "
        "office:value-type=\"string\"><text:p>" +
        std::string(1 << 20, 'h') + "</text:p></table:table-cell></table:table-row></table:table>");
}

std::string ordinary_xlsx() {
    std::string rows;
    for (int r = 0; r < 50; ++r) rows += fmt::format("<row><c><v>{}</v></c><c><v>{}</v></c></row>", r, r * 2);
    return one_sheet_xlsx(rows);
}

void read_one(benchmark::State& state, const std::string& name, const std::string& bytes) {
    long peak = 0;
    for (auto _ : state) {
        tq::bench::BenchTempDir root("tq-bomb");
        reset_peak_rss();
        const long before = peak_rss_kib();
        auto doc = tq::office::document_bytes_to_text(name, bytes, root.path());
        peak = std::max(peak, peak_rss_kib() - before);
        benchmark::DoNotOptimize(doc);
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["file_kib"] = static_cast<double>(bytes.size()) / 1024.0;
}

void BM_XlsxBomb(benchmark::State& state) { read_one(state, "bomb.xlsx", xlsx_bomb()); }
void BM_OdsBomb(benchmark::State& state) { read_one(state, "bomb.ods", ods_bomb()); }
void BM_WideRowsOds(benchmark::State& state) { read_one(state, "wide.ods", wide_rows_ods()); }
void BM_SameRowXlsx(benchmark::State& state) { read_one(state, "same.xlsx", same_row_xlsx()); }
void BM_SharedStringPackage(benchmark::State& state) {
    read_one(state, "shared.xlsx", shared_string_package());
}
void BM_HugeCellOds(benchmark::State& state) { read_one(state, "huge.ods", huge_cell_ods()); }

// An ordinary attachment loaded 100 ms after the XLSX bomb started, into
// another root: how long it takes.
void BM_OrdinaryBesideBomb(benchmark::State& state) {
    const std::string bomb = xlsx_bomb(), small = ordinary_xlsx();
    double waited_ms = 0;
    for (auto _ : state) {
        tq::bench::BenchTempDir a("tq-bomb"), b("tq-small");
        std::thread reader([&] { (void)tq::office::document_bytes_to_text("bomb.xlsx", bomb, a.path()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = std::chrono::steady_clock::now();
        auto doc = tq::office::document_bytes_to_text("small.xlsx", small, b.path());
        waited_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(doc);
        reader.join();
    }
    state.counters["ordinary_ms"] = waited_ms;
}

BENCHMARK(BM_XlsxBomb)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OdsBomb)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WideRowsOds)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SameRowXlsx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SharedStringPackage)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HugeCellOds)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OrdinaryBesideBomb)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
