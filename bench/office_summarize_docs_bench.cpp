// office.summarize_docs over a folder of 40 documents LibreOffice wrote
// (20 XLSX and 20 ODS ledgers of 200 rows), with both exports. Report the
// median of the repetitions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench_once.hpp"
#include "office/office_summary.hpp"
#include "office_bench_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kLedgerRows = 200;

// The columns cycle at different lengths so the cells vary in step with the row number. Row 0 is
// 已完成 with an empty remark, row 1 is 整改中 with 复查, and row 15 is again 已完成 with no remark.
std::string ledger_csv() {
    std::string out = "责任人,问题,状态,备注\n";
    for (int r = 0; r < kLedgerRows; ++r)
        out += fmt::format("人员{},第{}号点位消防通道堆放杂物需清理,{},{}\n", r % 7, r, r % 3 ? "整改中" : "已完成",
                           r % 5 ? "复查" : "");
    return out;
}

struct Workspace {
    fs::path root = fs::temp_directory_path() / fmt::format("tq-office-summary-bench-{}", ::getpid());
    bool ready = false;
    Workspace() {
        fs::create_directories(root / "docs");
        const auto csv = ledger_csv();
        const auto xlsx = tq::bench::libreoffice(csv, "xlsx", "xlsx");
        const auto ods = tq::bench::libreoffice(csv, "ods", "ods");
        // An empty string means the conversion failed. Returning here leaves `ready` false, and
        // because the constructor still completes, the destructor removes the folder.
        if (xlsx.empty() || ods.empty()) return;
        // Only two conversions are made. Their bytes are copied under 20 names per format, which
        // gives the 40 documents.
        for (int i = 0; i < 20; ++i) {
            std::ofstream(root / fmt::format("docs/台账{:02}.xlsx", i), std::ios::binary) << xlsx;
            std::ofstream(root / fmt::format("docs/台账{:02}.ods", i), std::ios::binary) << ods;
        }
        ready = true;
    }
    ~Workspace() { fs::remove_all(root); }
};

void BM_SummarizeFortyDocuments(benchmark::State& state) {
    // Static, so the fixtures are written once, outside the timed loop, and shared by the
    // repetitions until the process exits.
    static Workspace ws;
    if (!ws.ready) {
        state.SkipWithError("LibreOffice did not write the fixtures");
        return;
    }
    for (auto _ : state) {
        // Each iteration exports to the same two names.
        auto r = tq::office::summarize_office_documents(
            ws.root, {.paths = {"docs"}, .exportXlsx = "exports/汇总.xlsx", .exportDocx = "exports/汇总.docx"});
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SummarizeFortyDocuments)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(tq::bench::runs(5))
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
