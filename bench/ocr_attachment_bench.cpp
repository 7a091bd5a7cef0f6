// The attachment OCR command's work on a 1920 x 1080 screenshot with Chinese
// and English lines: Base64 decoding, the temporary file and one run of the
// Tesseract helper. Median and max over 10 runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "automation/local_ocr.hpp"
#include "bench_once.hpp"
#include "util/encoding.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"

namespace {

namespace fs = std::filesystem;

// A window-like screenshot: a title bar, a menu row and a few paragraphs.
std::string screenshot_base64(const fs::path& dir) {
    const fs::path png = dir / "screen.png";
    tq::util::ProcessSpec spec;
    // ImageMagick applies its arguments in order, so each fill and point size holds until the next
    // one. The title at y=32 is white on the 48-pixel bar; black takes over from the menu row at
    // y=100. The font has to cover both Chinese and Latin glyphs.
    spec.argv = {tq::util::find_program("convert").value_or("convert").string(),
                 "-size", "1920x1080", "xc:#f3f3f3", "-fill", "#2b579a", "-draw", "rectangle 0,0 1920,48",
                 "-font", "Noto-Sans-CJK-SC", "-pointsize", "22", "-fill", "white", "-annotate", "+20+32",
                 "季度报告.xlsx - 表格编辑器", "-fill", "black", "-annotate", "+20+100",
                 "文件  编辑  视图  插入  格式  工具  帮助", "-pointsize", "20",
                 "-annotate", "+60+200", "本季度销售额同比增长百分之十二，华东区贡献最大。",
                 "-annotate", "+60+260", "Quarterly revenue grew 12% year over year; East region led.",
                 "-annotate", "+60+320", "下一步：核对发票编号并提交财务审批。",
                 "-annotate", "+60+380", "Next: reconcile invoice numbers and submit for approval.",
                 "-annotate", "+1500+1050", "已保存 Saved 14:32", png.string()};
    auto run = tq::util::run_process(spec);
    // An empty string is the only sign of failure, and the caller tests for it.
    if (!run || !run->success()) return {};
    std::ifstream in(png, std::ios::binary);
    return tq::util::base64_encode(std::string(std::istreambuf_iterator<char>(in), {}));
}

void BM_OcrAttachment(benchmark::State& state) {
    // The process id keeps benchmark processes running side by side out of each other's folder.
    // Repetitions within one process reuse the name, each after the previous one's clean-up.
    const fs::path dir = fs::temp_directory_path() / ("tq-ocr-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Rendering happens before the loop, so its cost stays out of the OCR time.
    const std::string b64 = screenshot_base64(dir);
    // No return is needed: after this call the loop runs zero times, and the folder is still
    // removed below.
    if (b64.empty()) state.SkipWithError("ImageMagick could not render the screenshot");
    for (auto _ : state) {
        auto r = tq::automation::ocr_image_base64(dir, "screen.png", b64);
        // A run that recognises no characters counts as an error too, so a fast but empty result
        // can't pass as a good time.
        if (!r || r->chars == 0) state.SkipWithError(r ? "no text recognised" : r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    // With an error code, a failed removal doesn't throw out of the benchmark.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// One iteration per repetition makes each sample a single OCR run. With more, a sample would be an
// average and the max would hide the slowest run.
BENCHMARK(BM_OcrAttachment)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(tq::bench::runs(10))
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
    });

}  // namespace

BENCHMARK_MAIN();
