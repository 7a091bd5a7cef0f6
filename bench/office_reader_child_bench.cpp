// Documents read through the reader child, as attachments are read.
// BM_Ordinary: a 50 KB DOCX and XLSX read through the child and in this
// process, per read. BM_Spaced: the DOCX read one second after the last. BM_Shape: copies of one hostile shape attached at once
// (into the analysis store of a fresh root): the time to the last answer,
// the peak resident memory of this process and of the largest child, the
// answer, and how long an ordinary workbook attached 100 ms after the
// shapes started takes.
// Run one benchmark per process (--benchmark_filter) for clean peak figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_temp_dir.hpp"
#include "office/document_text.hpp"
#include "office/reader_child.hpp"
#include "support/hostile_files.hpp"
#include "support/peak_rss.hpp"
#include "support/zip_fixture.hpp"

namespace {

using tq::test::peak_rss_kib;
using tq::test::reset_peak_rss;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long children_peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // Reads forked by the pre-started reader are its children, not ours.
    return std::max<long>(usage.ru_maxrss, tq::office::reader_children_peak_kib());
}

// About 50 KB of distinct paragraphs, stored uncompressed so the file is that size.
std::string ordinary_docx() {
    std::string body;
    for (int i = 0; body.size() < 50'000; ++i)
        body += fmt::format("<w:p><w:r><w:t>第 {} 段：巡检记录 {} 号，整改完成。</w:t></w:r></w:p>",
                            i, i * 7919 % 10007);
    return tq::test::make_zip(
        {{"word/document.xml",
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
          "<w:body>" +
              body + "</w:body></w:document>",
          1, true}});
}

// A one-sheet workbook of inline-string and number rows, the sheet stored
// uncompressed so the file is about the size of its rows.
std::string sheet_xlsx(const std::string& rows) {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    return tq::test::make_zip(
        {{"xl/workbook.xml",
          fmt::format(
              R"(<workbook xmlns="{}" xmlns:r="{}"><sheets><sheet name="明细" sheetId="1" r:id="rId1"/></sheets></workbook>)",
              main, rel)},
         {"xl/_rels/workbook.xml.rels",
          fmt::format(
              R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="{}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)",
              rel)},
         {"xl/worksheets/sheet1.xml",
          fmt::format(R"(<worksheet xmlns="{}"><sheetData>{}</sheetData></worksheet>)", main, rows),
          1, true}});
}

std::string sales_row(int r, int region, int amount) {
    return fmt::format(
        R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>区{1}</t></is></c><c r="B{0}"><v>{2}</v></c></row>)",
        r, region, amount);
}

constexpr std::string_view kSalesHead =
    R"(<row r="1"><c r="A1" t="inlineStr"><is><t>区域</t></is></c><c r="B1" t="inlineStr"><is><t>金额</t></is></c></row>)";

// About 50 KB of rows.
std::string ordinary_xlsx() {
    std::string rows(kSalesHead);
    for (int r = 2; rows.size() < 50'000; ++r) rows += sales_row(r, r % 17, r * 31 % 997);
    return sheet_xlsx(rows);
}

// The ordinary attachment beside a hostile one: a header and one row.
std::string small_sales_xlsx() { return sheet_xlsx(std::string(kSalesHead) + sales_row(2, 7, 7)); }

// One read as the attachment command reads it (through the child unless
// `in_process`), timed.
struct TimedRead {
    tq::Result<tq::office::DocumentText> doc = tq::fail(std::string());
    double ms = 0;
};

TimedRead timed_read(const std::string& name, const std::string& bytes,
                     const std::optional<std::filesystem::path>& root, bool in_process = false) {
    const auto t0 = Clock::now();
    TimedRead read;
    read.doc = in_process ? tq::office::document_bytes_to_text(name, bytes, root)
                          : tq::office::read_document_text(name, bytes, root, tq::office::ReadSource::attachment);
    read.ms = ms_since(t0);
    return read;
}

void BM_Ordinary(benchmark::State& state, const std::string& name, bool child) {
    const std::string bytes = name.ends_with(".docx") ? ordinary_docx() : ordinary_xlsx();
    for (auto _ : state) {
        auto read = timed_read(name, bytes, std::nullopt, !child);
        if (!read.doc) {
            state.SkipWithError(read.doc.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(read.doc);
    }
    state.counters["file_kib"] = static_cast<double>(bytes.size()) / 1024.0;
}

// The same read one second after the last, as a person attaches files: the
// kernel work a read does after a quiet spell (moving into its groups among
// it) shows here and not in back-to-back reads. Only the read is timed; the
// median and slowest read are counted too, since one slow read moves the
// mean of twenty.
void BM_Spaced(benchmark::State& state, const std::string& name, bool child) {
    const std::string bytes = name.ends_with(".docx") ? ordinary_docx() : ordinary_xlsx();
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
        auto read = timed_read(name, bytes, std::nullopt, !child);
        if (!read.doc) {
            state.SkipWithError(read.doc.error().c_str());
            return;
        }
        ms.push_back(read.ms);
        benchmark::DoNotOptimize(read.doc);
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}

// The hostile files the tests use (tests/office/make_hostile_files.py);
// run from the source tree or with TQ_SOURCE_DIR set.
// Two wide shapes written here: a cell in A and one in XFD on each of 600
// rows, and 500 rows of a cell, 16,000 repeated blanks and a cell.
std::string far_apart_xlsx() {
    std::string rows;
    for (int r = 1; r <= 600; ++r)
        rows += fmt::format(R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>项{0}</t></is></c>)"
                            R"(<c r="XFD{0}" t="inlineStr"><is><t>尾</t></is></c></row>)",
                            r);
    return sheet_xlsx(rows);
}

std::string wide_rows_ods() {
    return tq::test::make_zip(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", 1, true},
         {"content.xml",
          R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
          R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
          R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
          R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)"
          R"(<table:table table:name="Sheet1"><table:table-row table:number-rows-repeated="500">)"
          R"(<table:table-cell office:value-type="string"><text:p>甲</text:p></table:table-cell>)"
          R"(<table:table-cell table:number-columns-repeated="16000"/>)"
          R"(<table:table-cell office:value-type="string"><text:p>乙</text:p></table:table-cell>)"
          R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)"}});
}

std::string shape_bytes(const std::string& name) {
    if (name == "far-apart.xlsx") return far_apart_xlsx();
    if (name == "wide-rows.ods") return wide_rows_ods();
    auto bytes = tq::test::hostile_file(name);
    return bytes ? std::move(*bytes) : std::string();
}

// What came back, for the report: "ok <chars>" or the error.
void report(benchmark::State& state, const tq::Result<tq::office::DocumentText>& doc) {
    state.SetLabel(doc ? fmt::format("ok {} chars, kept {} bytes", doc->chars, doc->text.size())
                       : doc.error());
}

void BM_Shape(benchmark::State& state, const std::string& name, int copies) {
    const std::string bytes = shape_bytes(name);
    if (bytes.empty()) {
        state.SkipWithError("the hostile file could not be written");
        return;
    }
    const std::string small = small_sales_xlsx();
    double all_ms = 0, ordinary_ms = 0;
    long peak = 0;
    for (auto _ : state) {
        tq::bench::BenchTempDir root("tq-shape"), b("tq-small");
        reset_peak_rss();
        const long before = peak_rss_kib();
        const auto t0 = Clock::now();
        std::vector<TimedRead> reads(static_cast<size_t>(copies));
        std::vector<std::thread> shapes;
        for (int i = 0; i < copies; ++i)
            shapes.emplace_back([&, i] {
                const std::string file = copies == 1 ? name : fmt::format("{}-{}", i, name);
                reads[static_cast<size_t>(i)] = timed_read(file, bytes, root.path());
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ordinary_ms = timed_read("small.xlsx", small, b.path()).ms;
        for (auto& t : shapes) t.join();
        all_ms = ms_since(t0);
        peak = std::max(peak, peak_rss_kib() - before);
        report(state, reads.front().doc);
    }
    state.counters["answer_ms"] = all_ms;
    state.counters["ordinary_ms"] = ordinary_ms;
    state.counters["parent_peak_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["child_peak_mib"] = static_cast<double>(children_peak_kib()) / 1024.0;
    state.counters["file_kib"] = static_cast<double>(bytes.size()) / 1024.0;
}

BENCHMARK_CAPTURE(BM_Ordinary, docx_child, std::string("a.docx"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ordinary, docx_in_process, std::string("a.docx"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ordinary, xlsx_child, std::string("a.xlsx"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ordinary, xlsx_in_process, std::string("a.xlsx"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Spaced, docx_child, std::string("a.docx"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_Spaced, docx_in_process, std::string("a.docx"), false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_Shape, far_apart_xlsx, std::string("far-apart.xlsx"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, wide_rows_ods_x8, std::string("wide-rows.ods"), 8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, tall_sheets_ods, std::string("tall-sheets.ods"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, tall_sheets_xlsx, std::string("tall-sheets.xlsx"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, dimension_claims_xls, std::string("dimension-claims.xls"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, long_comment_xlsx, std::string("long-comment.xlsx"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, long_attribute_ods, std::string("long-attribute.ods"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, same_name_sheets_ods, std::string("same-name-sheets.ods"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, wide_cells_ods, std::string("wide-cells.ods"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, eight_long_comment_xlsx, std::string("long-comment.xlsx"), 8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Shape, eight_same_name_sheets_ods, std::string("same-name-sheets.ods"), 8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
