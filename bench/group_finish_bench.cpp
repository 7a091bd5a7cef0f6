// Finishing a group run: the task stored first in a list of 500 tasks of 40
// messages each and groups.json written whole, as run_group_task does it.
// Reported as the median of repeated runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agents/group_records.hpp"
#include "bench_once.hpp"

namespace {

namespace fs = std::filesystem;
using tq::agents::GroupConversation;
using tq::agents::GroupList;
using tq::agents::GroupMessage;

// Builds 500 tasks in memory, then times putting one more at the front and saving the whole list.
// make_task derives ids and texts from the task number, so each run writes the same data. The
// added task is taken out again with the clock stopped, so every save covers 501 tasks. The files
// go to a directory named after the process id, which is removed at the end.
constexpr int kTasks = 500;
constexpr int kMessages = 40;

GroupConversation make_task(int n) {
    GroupConversation g;
    g.id = fmt::format("grp_{:08x}", n);
    g.title = fmt::format("群聊任务 {}", n);
    g.goal = "把季度报表整理成一页摘要，并列出三个风险点与下一步行动。";
    g.status = "done";
    g.updated_at = "2025-01-01T00:00:00.123+00:00";
    for (int m = 0; m < kMessages; ++m) {
        GroupMessage msg;
        // Numbers run on across tasks, so no two messages share an id: task 2, message 3 gives 83,
        // written msg_00000053.
        msg.id = fmt::format("msg_{:08x}", n * kMessages + m);
        msg.role = m == 0 ? "user" : "bot";
        msg.author_id = m == 0 ? "user" : "engineer";
        msg.author_name = m == 0 ? "指挥官" : "工程师";
        msg.text = fmt::format(
            "第 {} 条：a reply of ordinary length with some **Markdown**, a path like reports/q3.xlsx "
            "and a hand-off to @analyst for the numbers.",
            m);
        if (m) msg.status = "DONE";
        // True for messages 1, 5 and so on up to 37, ten of the 40.
        if (m % 4 == 1) msg.tool_trace.push_back({"workspace.read_file", true, "EXECUTED", "{\"ok\":true}"});
        msg.at = g.updated_at;
        g.messages.push_back(std::move(msg));
    }
    return g;
}

void BM_FinishGroupRun(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("tq-group-bench-{}", ::getpid());
    fs::create_directories(dir);
    GroupList groups;
    for (int i = 0; i < kTasks; ++i) groups.push_back(make_task(i));
    // The list holds numbers 0 to 499, so 500 gives an id not yet in it.
    const GroupConversation finished = make_task(kTasks);
    for (auto _ : state) {
        groups.insert(groups.begin(), finished);
        if (!tq::agents::save_groups(dir, groups)) std::abort();
        state.PauseTiming();
        // Without this the list, and the file with it, would grow with each iteration.
        groups.erase(groups.begin());
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(dir / "groups.json"));
    fs::remove_all(dir);
}
BENCHMARK(BM_FinishGroupRun)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(tq::bench::runs(9))
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
