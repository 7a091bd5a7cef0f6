// Waits the window sees while outside files are read. An image's OCR is
// routed on the command lane as the page routes it, then the session detail
// the page asks for next: how long that answer waits. Two slow page
// attachments (the chip's OCR of dense pictures) are routed, then the user's
// own small file: how long it waits and whether it was read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "bench_state.hpp"
#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "core/load_state.hpp"
#include "shell/bridge.hpp"
#include "support/temp_dir.hpp"
#include "util/encoding.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A dense screenshot of print.
std::string render(const fs::path& out) {
    tq::util::ProcessSpec spec;
    // When the lookup finds nothing the bare name is tried, and a failed run then shows up as an
    // empty picture.
    spec.argv = {tq::util::find_program("convert").value_or("convert").string(),
                 "-size",
                 "1920x1080",
                 "xc:white",
                 "-font",
                 "Noto-Sans-CJK-SC",
                 "-pointsize",
                 "20"};
    // Rows are 42 pixels apart, starting at 40. The last one, row 23, sits at 40 + 23 * 42 = 1006,
    // still inside the 1080-pixel height.
    for (int row = 0; row < 24; ++row) {
        spec.argv.push_back("-annotate");
        spec.argv.push_back("+40+" + std::to_string(40 + row * 42));
        spec.argv.push_back("第 " + std::to_string(row) +
                            " 行：本季度销售额同比增长百分之十二，Quarterly revenue grew 12%.");
    }
    // ImageMagick takes the output path last, after the drawing options.
    spec.argv.push_back(out.string());
    auto run = tq::util::run_process(spec);
    // An empty string stands for failure; both benchmarks test `png` for it.
    if (!run || !run->success()) return {};
    std::ifstream in(out, std::ios::binary);
    return tq::util::base64_encode(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The order of the members matters: `state` and `png` are initialised from `dir`, so it must be
// declared first. Destruction runs in reverse, so the folder outlives the state that uses it.
struct Fixture {
    tq::test::TempDir dir;
    std::shared_ptr<tq::core::AppState> state = tq::bench::load_bench_state(dir / "data");
    std::string png = render(dir / "dense.png");
};

// Shared by both benchmarks, so the picture is rendered and the state loaded once per process.
Fixture& fixture() {
    static Fixture f;
    return f;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A slow read that failed (its helper missing, its limit reached) ends early
// and would show a short wait that was never the wait being measured.
std::string failure_of(const tq::core::CommandAnswer& a) {
    // Empty means success. Otherwise the answer's own text is used if its value is a string, and
    // "failed" if it is anything else.
    if (a.ok) return {};
    return a.value.is_string() ? a.value.get<std::string>() : std::string("failed");
}

void BM_SessionDetailBesideImageOcr(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.png.empty()) state.SkipWithError("ImageMagick could not render the picture");
    tq::shell::CommandRouter router([&](tq::core::CommandCall call) {
        return tq::core::dispatch_command(tq::core::command_table(), *f.state, std::move(call));
    });
    for (auto _ : state) {
        // The callbacks hold these promises and `start` by reference, so both futures must be
        // waited for before the iteration ends, on the failure path too.
        std::promise<double> detail_done;
        std::promise<std::pair<double, std::string>> ocr_done;
        const auto start = Clock::now();
        router.route({"ocr_image_attachment",
                      {{"fileName", "dense.png"}, {"base64Data", f.png}},
                      [&](tq::core::CommandAnswer a) {
                          ocr_done.set_value({ms_since(start), failure_of(a)});
                      }});
        // A second clock, read after the first `route` has returned, so time spent inside that
        // call is not part of `detail`.
        const auto asked = Clock::now();
        // The answer's content is ignored: what counts is when it arrives, not whether the session
        // was found.
        router.route({"get_session_detail", {{"sessionId", "none"}}, [&](tq::core::CommandAnswer) {
                          detail_done.set_value(ms_since(asked));
                      }});
        // Each wait is measured inside its callback, so the order in which the futures are read
        // does not change the figures.
        const double detail = detail_done.get_future().get();
        const auto [ocr, ocr_failure] = ocr_done.get_future().get();
        if (!ocr_failure.empty()) {
            state.SkipWithError(("OCR: " + ocr_failure).c_str());
            break;
        }
        // The library expects seconds: a wait of 250 ms is passed as 0.25.
        state.SetIterationTime(detail / 1000);
        state.counters["detail_ms"] = detail;
        state.counters["ocr_ms"] = ocr;
    }
}

// Calls `dispatch_command` directly, without a router. The slow reads and the small file share one
// `AppState`, and that is where any wait for each other would come from.
void BM_OwnFileBehindTwoSlowAttachments(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.png.empty()) state.SkipWithError("ImageMagick could not render the picture");
    const std::string csv = tq::util::base64_encode("区域,金额\n华东,12.5\n");
    for (auto _ : state) {
        std::promise<std::pair<double, std::string>> slow[2];
        std::promise<std::pair<double, bool>> own;
        const auto start = Clock::now();
        // The callback copies `i`, because the loop variable has changed or gone by the time a
        // late answer arrives; the promises are captured by reference.
        for (int i = 0; i < 2; ++i)
            tq::core::dispatch_command(
                tq::core::command_table(), *f.state,
                {"ocr_image_attachment",
                 {{"fileName", "dense" + std::to_string(i) + ".png"}, {"base64Data", f.png}},
                 [&, i](tq::core::CommandAnswer a) {
                     slow[i].set_value({ms_since(start), failure_of(a)});
                 }});
        // The two have started reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Read after the pause, so the 200 ms are not in `own_ms`. They are in `slow_ms`, which
        // counts from `start`.
        const auto asked = Clock::now();
        tq::core::dispatch_command(tq::core::command_table(), *f.state,
                                   {"parse_document_attachment",
                                    {{"fileName", "own.csv"}, {"base64Data", csv}},
                                    [&](tq::core::CommandAnswer a) {
                                        own.set_value({ms_since(asked), a.ok});
                                    }});
        // All three answers are collected before any failure is looked at, since a callback still
        // pending would write to promises that had gone out of scope.
        const auto [own_ms, own_ok] = own.get_future().get();
        const auto [first_ms, first_failure] = slow[0].get_future().get();
        const auto [second_ms, second_failure] = slow[1].get_future().get();
        // Only a failed OCR ends the run. A small file that was not read is still reported, as
        // `own_read` 0.
        if (!first_failure.empty() || !second_failure.empty()) {
            state.SkipWithError(("OCR: " + first_failure + second_failure).c_str());
            break;
        }
        // The time until both pictures were done. If this is 3000 ms, a small file held back until
        // then would show about 2800 ms, while one read beside them would show far less.
        const double slow_ms = std::max(first_ms, second_ms);
        state.SetIterationTime(own_ms / 1000);
        state.counters["own_ms"] = own_ms;
        state.counters["own_read"] = own_ok ? 1 : 0;
        state.counters["slow_ms"] = slow_ms;
    }
}

// Manual time, because an iteration also waits for the OCR to finish, and the wall time would hide
// the short wait being measured.
BENCHMARK(BM_SessionDetailBesideImageOcr)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_OwnFileBehindTwoSlowAttachments)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
