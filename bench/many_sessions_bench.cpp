// Start on a data folder holding 10,000 sessions of 20 turns each against
// the same start on an empty folder: the time from start to the answer of
// the page's second command (the bootstrap comes first, serialised as the
// shell sends it), and the process's resident memory once idle. Each start
// runs in its own child process; the folder is seeded in another child so
// the seeding's memory counts nowhere.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "bench_child.hpp"
#include "bench_memory.hpp"
#include "bench_sessions.hpp"
#include "bench_state.hpp"
#include "bench_temp_dir.hpp"
#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/load_state.hpp"

namespace {

using tq::bench::rss_mib;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 10'000;
constexpr int kTurns = 20;

struct Figures {
    double loaded_ms = 0;          // start to the loaded state
    double bootstrap_ms = 0;       // start to the bootstrap's reply text
    double second_command_ms = 0;  // start to the second command's answer
    double idle_rss_mib = 0;
};

// Dispatches as the shell does and waits for the answer (a task command
// answers from the pool): the answer is turned into its text where it is
// given, and only the text is kept.
bool call(tq::core::AppState& state, const std::string& name, std::string& reply) {
    std::promise<std::pair<bool, std::string>> done;
    auto answer = done.get_future();
    tq::core::CommandCall c;
    c.name = name;
    c.answer = [&done](tq::core::CommandAnswer a) {
        const bool ok = a.ok;
        done.set_value({ok, tq::core::answer_text(std::move(a))});
    };
    if (!tq::core::dispatch_command(tq::core::command_table(), state, std::move(c))) return false;
    auto [ok, text] = answer.get();
    reply = std::move(text);
    return ok;
}

Figures start_once(const fs::path& data) {
    Figures f;
    const auto t0 = Clock::now();
    auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
    auto state = tq::bench::load_bench_state(data);
    f.loaded_ms = ms();
    std::string reply;
    if (!call(*state, "get_bootstrap", reply)) std::_Exit(2);
    f.bootstrap_ms = ms();
    if (!call(*state, "mcp_list_servers", reply)) std::_Exit(3);
    f.second_command_ms = ms();
    reply = std::string();
    // The page is idle: nothing runs, the state stays loaded.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.idle_rss_mib = rss_mib();
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("%-24s loaded %7.1f ms  bootstrap %7.1f ms  second command %7.1f ms  idle rss %6.1f MiB\n",
                name, f.loaded_ms, f.bootstrap_ms, f.second_command_ms, f.idle_rss_mib);
}

}  // namespace

int main() {
    tq::bench::BenchTempDir empty("tq-bench-empty-folder");
    tq::bench::BenchTempDir full("tq-bench-many-sessions");
    Figures many, none, seeding;
    const bool seeded = tq::bench::in_child([&] {
        if (!tq::bench::write_session_folder(full.path(), kSessions,
                                             [](int n) { return tq::bench::folder_session(n, kTurns); }))
            std::_Exit(1);
        // One start, as a folder of a program that has run before has seen.
        (void)tq::bench::load_bench_state(full.path());
        return Figures{};
    }, seeding);
    if (!seeded) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    if (!tq::bench::in_child([&] { return start_once(full.path()); }, many) ||
        !tq::bench::in_child([&] { return start_once(empty.path()); }, none)) {
        std::fprintf(stderr, "a start failed\n");
        return 1;
    }
    print("10,000 sessions", many);
    print("baseline: empty folder", none);
    std::printf("idle rss ratio %.2fx (target <= 1.2x); second command %.0f ms after start (target <= 500 ms)\n",
                many.idle_rss_mib / none.idle_rss_mib, many.second_command_ms);
    return 0;
}
