// What this process holds for answers a taken-over reader may send, each
// of which passes every check of the answer's form: a stand-in reader
// answers every read with the same bytes.
// BM_Review: the agent's office_read_document of one file, its result
// written out as the agent does; the shapes are 7,900 rows of 64 empty
// cells and three 8 MiB cells of U+0001. BM_Tables: eight files attached at
// once into one analysis store, each answered with 61 MB of empty cells.
// Reported: the peak resident memory of this process during the operation
// and what came back. BM_OcrAnswers: pictures read at once whose answers
// are 64 MiB of U+0001. Run one benchmark per process (--benchmark_filter).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "automation/local_ocr.hpp"
#include "bench_temp_dir.hpp"
#include "office/document_text.hpp"
#include "office/office_tools.hpp"
#include "office/reader_child.hpp"
#include "support/fake_program.hpp"
#include "support/peak_rss.hpp"

namespace {

namespace fs = std::filesystem;

// The reader's encoding: numbers in 7-bit groups, texts as length and bytes.
struct Answer {
    std::string out;
    explicit Answer(char tag) { out.push_back(tag); }
    Answer& n(uint64_t v) {
        tq::office::append_varint(out, v);
        return *this;
    }
    Answer& t(std::string_view s) {
        n(s.size());
        out.append(s);
        return *this;
    }
};

// A review of one table: `rows` rows of `row`.
std::string review_answer(const std::vector<std::string>& headers, size_t rows,
                          const std::vector<std::string>& row) {
    Answer a('R');
    a.t("正文").n(2).t("标题").n(0).n(0).n(1).t("表").n(headers.size());
    for (const auto& h : headers) a.t(h);
    a.n(rows);
    for (size_t r = 0; r < rows; ++r) {
        a.n(row.size());
        for (const auto& cell : row) a.t(cell);
    }
    return a.out;
}

// Tables of `sheets` sheets of `rows` rows of 64 empty cells (a header cell first).
std::string tables_answer(size_t sheets, size_t rows) {
    Answer a('C');
    a.n(1).n(0).n(sheets).n(sheets);
    for (size_t s = 0; s < sheets; ++s) {
        a.t(fmt::format("s{}", s)).n(0).n(rows);
        a.n(64).t("区域");
        a.out.append(63, '\0');
        for (size_t r = 1; r < rows; ++r) {
            a.n(64);
            a.out.append(64, '\0');
        }
    }
    a.t("xlsx").t("").n(0).n(0).t("").n(0);
    return a.out;
}

// A stand-in reader that answers with `answer` (it refuses the pre-started
// mode, so each read starts it).
void stand_in(const fs::path& dir, const std::string& answer) {
    tq::test::write_file(dir / "answer.bin", answer);
    tq::test::write_script(dir / "reader",
                           fmt::format("[ \"$1\" = --server ] && exit 1\ncat >/dev/null\ncat '{}'",
                                       (dir / "answer.bin").string()));
    tq::office::ReaderLimits limits;
    limits.wall = std::chrono::seconds(120);
    // Every read waits for its turn rather than being answered busy.
    limits.queue_wait = std::chrono::seconds(600);
    tq::office::set_reader_limits(limits);
    tq::office::set_reader_program_path(dir / "reader");
}

void BM_Review(benchmark::State& state, const std::string& shape) {
    tq::bench::BenchTempDir dir("tq-review");
    std::vector<std::string> columns;
    for (int i = 0; i < 64; ++i) columns.push_back(fmt::format("列{}", i));
    const std::string control(8 << 20, '\x01');
    stand_in(dir.path(), shape == "empty_cells"
                             ? review_answer(columns, 7'900, std::vector<std::string>(64))
                             : review_answer({"a", "b", "c"}, 1, {control, control, control}));
    tq::test::write_file(dir.path() / "ws" / "表.docx", "PK");
    long peak = 0;
    size_t written = 0;
    for (auto _ : state) {
        tq::test::reset_peak_rss();
        const long before = tq::test::peak_rss_kib();
        const auto got = tq::office::execute_office_tool("office.read_document",
                                                         {{"path", "表.docx"}}, dir.path() / "ws");
        const std::string text = got.dump();
        written = text.size();
        peak = std::max(peak, tq::test::peak_rss_kib() - before);
        state.SetLabel(got["ok"] ? "ok" : got["error"].get<std::string>());
    }
    state.counters["host_peak_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["written_mib"] = static_cast<double>(written) / (1 << 20);
    tq::office::set_reader_program_path({});
    tq::office::set_reader_limits({});
}

void BM_Tables(benchmark::State& state) {
    tq::bench::BenchTempDir dir("tq-tables");
    const std::string answer = tables_answer(10, 95'000);
    stand_in(dir.path(), answer);
    long peak = 0;
    size_t loaded = 0;
    for (auto _ : state) {
        tq::bench::BenchTempDir root("tq-store");
        tq::test::reset_peak_rss();
        const long before = tq::test::peak_rss_kib();
        std::vector<std::thread> reads;
        std::atomic<size_t> ok{0};
        for (int i = 0; i < 8; ++i)
            reads.emplace_back([&, i] {
                auto doc =
                    tq::office::read_document_text(fmt::format("空{}.xlsx", i), "PK", root.path(),
                                                   tq::office::ReadSource::attachment);
                if (doc) ++ok;
            });
        for (auto& t : reads) t.join();
        peak = std::max(peak, tq::test::peak_rss_kib() - before);
        loaded = ok.load();
    }
    state.counters["host_peak_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["answer_mb"] = static_cast<double>(answer.size()) / 1e6;
    state.counters["loaded"] = static_cast<double>(loaded);
    tq::office::set_reader_program_path({});
    tq::office::set_reader_limits({});
}

// Pictures read at once, half through the chip's OCR and half through the
// agent's tool, each answered with 64 MiB of U+0001 (within the answer
// cap) or with the most text a picture keeps, all U+0001, and written out
// as the command and the tool do.
void BM_OcrAnswers(benchmark::State& state) {
    tq::bench::BenchTempDir dir("tq-ocr-answers");
    const size_t frame = Answer('O').t("eng").n(64 << 20).out.size();
    // 0: 64 MiB of text; 1: the most a picture keeps.
    const size_t text = state.range(1) == 0 ? (64 << 20) - frame : tq::automation::kOcrMaxTextBytes;
    stand_in(dir.path(), Answer('O').t("eng").t(std::string(text, '\x01')).out);
    tq::test::write_file(dir.path() / "ws" / "shot.png", "png");
    const auto at_once = static_cast<int>(state.range(0));
    long peak = 0;
    std::string outcome;
    for (auto _ : state) {
        tq::test::reset_peak_rss();
        const long before = tq::test::peak_rss_kib();
        std::vector<std::thread> reads;
        std::vector<std::string> said(static_cast<size_t>(at_once));
        for (int i = 0; i < at_once; ++i)
            reads.emplace_back([&, i] {
                if (i % 2 == 0) {
                    auto r = tq::automation::ocr_attachment_image("shot.png", "cG5n");
                    said[static_cast<size_t>(i)] =
                        r ? tq::automation::ocr_result_json(*r).dump() : r.error();
                } else {
                    said[static_cast<size_t>(i)] =
                        tq::automation::run_ocr_read_image(dir.path() / "ws", {{"path", "shot.png"}})
                            .dump();
                }
            });
        for (auto& t : reads) t.join();
        peak = std::max(peak, tq::test::peak_rss_kib() - before);
        outcome = said.front().substr(0, 80);
    }
    state.counters["host_peak_mib"] = static_cast<double>(peak) / 1024.0;
    state.SetLabel(outcome);
    tq::office::set_reader_program_path({});
    tq::office::set_reader_limits({});
}

BENCHMARK(BM_OcrAnswers)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Review, empty_cells, std::string("empty_cells"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Review, control_cells, std::string("control_cells"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Tables)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
