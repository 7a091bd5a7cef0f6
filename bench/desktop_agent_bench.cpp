// The desktop agent's observation and the workshop-tab search on a real X
// desktop: `observe_desktop` with 30 windows and a 60-control window in
// front, and `find_drama_tab` over 8 browser windows of 40 tabs each (the
// link opener waits 650 ms for it). Each benchmark reports the median and
// the maximum of its runs. Needs Xvfb, openbox and dbus-daemon; skipped
// without them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "automation/desktop_observe.hpp"
#include "core/links.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tq::test::DesktopSession;
using tq::test::ProbeWindow;

constexpr int kRuns = 30;

DesktopSession* desktop(std::string& why) {
    static tq::test::ScopedEnv env;
    DesktopSession* s = DesktopSession::shared(why);
    if (s) s->enter(env);
    return s;
}

void report(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}

template <class F>
std::vector<double> time_runs(F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ms;
}

void BM_ObserveDesktop(benchmark::State& state) {
    std::string why;
    DesktopSession* s = desktop(why);
    if (!s) return state.SkipWithError(("no X desktop: " + why).c_str());
    std::vector<ProbeWindow> windows;
    for (int i = 0; i < 29; ++i)
        windows.push_back(s->launch(TQ_GUI_PROBE_PATH, {"--title", "Window " + std::to_string(i), "--size", "300x200"}));
    windows.push_back(s->launch(TQ_GUI_PROBE_PATH, {"--title", "Sixty Controls", "--buttons", "57", "--size", "1200x800"}));
    tq::test::TempDir dir;
    const auto end = Clock::now() + std::chrono::seconds(30);
    tq::automation::DesktopObservation obs;
    do obs = tq::automation::observe_desktop(dir.path(), false);
    while (obs.foregroundControls.size() < 60 && Clock::now() < end);
    state.counters["windows"] = static_cast<double>(obs.visibleWindows.size());
    state.counters["controls"] = static_cast<double>(obs.foregroundControls.size());
    std::vector<double> ms;
    for (auto _ : state) ms = time_runs([&] { benchmark::DoNotOptimize(tq::automation::observe_desktop(dir.path(), false)); });
    report(state, ms);
}
BENCHMARK(BM_ObserveDesktop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FindDramaTab(benchmark::State& state) {
    std::string why;
    DesktopSession* s = desktop(why);
    if (!s) return state.SkipWithError(("no X desktop: " + why).c_str());
    tq::test::TempDir dir;
    const fs::path chrome = dir.path() / "chrome";
    fs::copy_file(TQ_GUI_PROBE_PATH, chrome);
    fs::create_directories(dir.path() / "data");
    // Range 0: no workshop tab anywhere (every examined window walked to the
    // end); 1: the workshop in the last tab of the fourth window.
    const bool present = state.range(0) == 1;
    std::vector<ProbeWindow> windows;
    for (int w = 0; w < 8; ++w) {
        std::string tabs;
        for (int t = 0; t < 40; ++t) {
            if (!tabs.empty()) tabs += "|";
            tabs += (present && w == 4 && t == 39) ? "AI 短剧工坊" : "Page " + std::to_string(w) + "-" + std::to_string(t);
        }
        windows.push_back(s->launch(chrome.string(), {"--title", "Browser " + std::to_string(w), "--tabs", tabs}));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the accessibility registry settle
    std::vector<double> ms;
    int found = 0;
    for (auto _ : state)
        ms = time_runs([&] { found += tq::core::find_drama_tab(dir.path() / "data") ? 1 : 0; });
    state.counters["found"] = found;
    report(state, ms);
}
BENCHMARK(BM_FindDramaTab)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
