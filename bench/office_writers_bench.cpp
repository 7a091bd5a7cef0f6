// Writing office files into a workspace: a 50,000 × 10 workbook through
// write_xlsx_workbook and a 2,000-line Markdown text through export_docx
// (the document builder and the hand-written package), with the peak
// resident memory of one write. Run one case per process
// (--benchmark_filter) for a clean peak figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "office/docx_writer.hpp"
#include "office/xlsx_writer.hpp"
#include "support/peak_rss.hpp"

namespace {

namespace fs = std::filesystem;
using tq::test::peak_rss_kib;
using tq::test::reset_peak_rss;

constexpr int kRows = 50'000;
constexpr int kColumns = 10;
constexpr int kMarkdownLines = 2'000;

struct Workspace {
    fs::path root =
        fs::temp_directory_path() / fmt::format("tq-office-writers-bench-{}", ::getpid());
    Workspace() { fs::create_directories(root); }
    ~Workspace() { fs::remove_all(root); }
};

// Columns 2, 5 and 8 hold text and the other seven hold number-like strings. Row 1234 has "1234.0"
// in column 0 and "文本234_2" in column 2. The text repeats every 1,000 rows, so there are 3,000
// distinct text cells in the sheet.
tq::office::SheetSpec big_sheet() {
    tq::office::SheetSpec sheet{"数据", {}, {}};
    for (int c = 0; c < kColumns; ++c) sheet.headers.push_back(fmt::format("列{}", c));
    sheet.rows.reserve(kRows);
    for (int r = 0; r < kRows; ++r) {
        auto& row = sheet.rows.emplace_back();
        for (int c = 0; c < kColumns; ++c)
            row.push_back(c % 3 == 2 ? fmt::format("文本{}_{}", r % 1000, c)
                                     : fmt::format("{}.{}", r, c));
    }
    return sheet;
}

// Headings, paragraphs with marks, lists, quotes, code and tables mixed.
std::string markdown() {
    std::string md;
    for (int i = 0; i < kMarkdownLines; ++i) {
        // Ten line kinds repeat, giving 200 blocks. The order matters for cases 5 to 7, which form
        // one table from header, delimiter and body row, and the blank line of case 8 ends it.
        switch (i % 10) {
            case 0:
                md += fmt::format("## 第 {} 节\n", i / 10);
                break;
            case 1:
                md += fmt::format("正文 **加粗 {}** 与 `code {}` 的说明文字，长度适中。\n", i, i);
                break;
            case 2:
                md += fmt::format("- 要点 {}\n", i);
                break;
            case 3:
                md += fmt::format("{}. 步骤\n", i % 100);
                break;
            case 4:
                md += fmt::format("> 引用 {}\n", i);
                break;
            case 5:
                md += "| 名称 | 数量 | 金额 |\n";
                break;
            case 6:
                md += "|---|---|---|\n";
                break;
            case 7:
                md += fmt::format("| 项目{} | {} | {}.5 |\n", i, i, i);
                break;
            case 8:
                md += "\n";
                break;
            default:
                md += fmt::format("普通段落 {}\n", i);
                break;
        }
    }
    return md;
}

// `write` must return a result that tests false on failure, with a string in `error()`, and that
// has a `bytes` field on success. The peak kept is the largest growth of any single iteration,
// since the counter is reset and a new baseline read before each write.
template <class Write>
void measure(benchmark::State& state, Write&& write) {
    long peak = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const long before = peak_rss_kib();
        auto r = write();
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        // Overwritten each time, so `file_mib` gives the size of the last file written.
        bytes = r->bytes;
        peak = std::max(peak, peak_rss_kib() - before);
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["file_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_WriteWorkbook(benchmark::State& state) {
    Workspace ws;
    // Built before `measure` reads its baseline, so neither the time nor the memory of making the
    // sheet counts as part of the write.
    const std::vector<tq::office::SheetSpec> sheets{big_sheet()};
    measure(state,
            [&] { return tq::office::write_xlsx_workbook(ws.root, "exports/sheet.xlsx", sheets); });
    // Only data rows are counted; the header row is left out. The rate is set after `measure`
    // because the iteration count is known once its loop has ended.
    state.counters["rows_per_second"] = benchmark::Counter(
        static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

// `legacy` is passed straight to `markdown_to_docx`, and the two registrations below differ in
// nothing else: false is listed as `builder`, true as `handwritten`.
void BM_ExportDocx(benchmark::State& state, bool legacy) {
    Workspace ws;
    // The text is made once, outside the timed loop.
    const std::string md = markdown();
    measure(state, [&] {
        return tq::office::markdown_to_docx(ws.root, "exports/doc.docx", "报告", md, legacy);
    });
}

BENCHMARK(BM_WriteWorkbook)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportDocx, builder, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportDocx, handwritten, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
