// The agent loop's own work per round against a model that answers at once:
// prompt and catalogue set-up, the gate, one workspace tool, result shaping
// and the message list, for runs of 1 to 10 tool rounds. The time per run
// divided by its rounds is the overhead per round.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agents/agent_run.hpp"
#include "memory/memory_store.hpp"

namespace {

namespace fs = std::filesystem;
using tq::agents::ModelReply;

struct Folder {
    fs::path path;
    Folder() {
        path = fs::temp_directory_path() / ("tq-agent-bench-" + std::to_string(::getpid()));
        fs::create_directories(path / "ws");
        for (int i = 0; i < 20; ++i) {
            std::ofstream(path / "ws" / ("f" + std::to_string(i) + ".txt")) << "line\n";
        }
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_AgentRounds(benchmark::State& state) {
    Folder folder;
    const int rounds = static_cast<int>(state.range(0));
    tq::agents::BotRunContext ctx;
    ctx.data_dir = folder.path / "data";
    ctx.workspace_root = folder.path / "ws";
    ctx.memory = std::make_shared<tq::memory::MemoryStore>(ctx.data_dir);
    int answered = 0;
    // Answers at once: tool calls for `rounds` rounds, then the answer.
    ctx.gateway.complete = [&](const tq::agents::ModelCallInput&) -> tq::Result<ModelReply> {
        ModelReply r;
        r.model = "bench (m)";
        if (answered++ < rounds)
            r.tool_calls = {{"c" + std::to_string(answered), "workspace_list_files",
                             tq::json::Json{{"path", "."}, {"n", answered}}, true}};
        else
            r.text = "done";
        return r;
    };
    auto bot = tq::agents::default_bot_profiles()[1];
    tq::agents::BotRunInput in;
    in.user_text = "列出工作区文件";
    for (auto _ : state) {
        answered = 0;
        auto out = tq::agents::run_bot_agent(ctx, bot, in);
        benchmark::DoNotOptimize(out);
    }
    state.counters["seconds_per_round"] = benchmark::Counter(
        static_cast<double>(rounds), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AgentRounds)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
