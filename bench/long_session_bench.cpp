// One session taken through 1,000 plain turns against a provider that
// answers at once (from a process of its own, so its work is not counted):
// the process's CPU per turn over turns 401-500 against turns 1-50
// (medians), and its resident memory after 1,000 turns against after 10.
// The baseline runs the same 1,000 turns with a fresh session each, so its
// ratios show what has nothing to do with one session growing long. A third
// line times the store alone: a turn's two saves (the question deferred,
// the answer in full) of one session growing the same way, without the
// history a turn sends the provider. Each run has its own child process and
// data folder; figures are medians of five runs of each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_memory.hpp"
#include "bench_child.hpp"
#include "bench_temp_dir.hpp"
#include "chat/chat_turn.hpp"
#include "chat/session_store.hpp"
#include "instant_provider.hpp"

namespace {

using tq::bench::rss_mib;

constexpr int kTurns = 1000;

struct Figures {
    double cpu_early_us = 0;  // median over turns 1-50
    double cpu_late_us = 0;   // median over turns 401-500
    double rss_10_mib = 0;
    double rss_1000_mib = 0;
};

double cpu_us() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

// The median: one turn that a flush or a scheduler hiccup happens to charge
// with milliseconds would move a mean of 50 turns by more than the trend.
double median(const std::vector<double>& v, size_t from, size_t to) {
    std::vector<double> part(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
    std::nth_element(part.begin(), part.begin() + static_cast<long>(part.size() / 2), part.end());
    return part[part.size() / 2];
}

enum class Kind { one_session, fresh_each, store_only };

std::string question(int n) {
    return "turn " + std::to_string(n) + ": a question of ordinary length about the work at hand";
}

// A turn's two saves as the chat turn makes them, timed alone.
double store_turn(const std::filesystem::path& data, std::vector<tq::chat::ChatSession>& list, int n) {
    using tq::chat::SaveSync;
    tq::chat::ChatSession& s = list.front();
    tq::chat::ChatTurn user;
    user.id = "u" + std::to_string(n);
    user.role = "user";
    user.text = question(n);
    user.at = "2026-12-16T10:00:00+00:00";
    tq::chat::ChatTurn answer;
    answer.id = "a" + std::to_string(n);
    answer.role = "assistant";
    answer.text = "Hello there";
    answer.model = "Bench (m)";
    answer.at = user.at;
    const double before = cpu_us();
    s.turns.append(std::move(user));
    bool ok = static_cast<bool>(tq::chat::persist_session(data, s, list, SaveSync::deferred));
    s.turns.append(std::move(answer));
    ok = ok && tq::chat::persist_session(data, s, list, SaveSync::full);
    const double spent = cpu_us() - before;
    if (!ok) {
        std::fprintf(stderr, "store turn %d failed\n", n);
        std::_Exit(1);
    }
    return spent;
}

Figures run(Kind kind) {
    tq::bench::BenchTempDir dir("tq-bench-long-session");
    tq::bench::InstantProvider provider(tq::bench::InstantProvider::Where::own_process);
    auto app = tq::bench::instant_app(dir.path(), provider.port());
    std::vector<tq::chat::ChatSession> store(1);
    store.front().id = "long-store";
    std::vector<double> cpu;
    Figures f;
    for (int n = 0; n < kTurns; ++n) {
        if (kind == Kind::store_only) {
            cpu.push_back(store_turn(app->data_dir, store, n));
        } else {
            tq::chat::ChatTurnRequest req;
            req.session_id = kind == Kind::one_session ? "long" : "fresh-" + std::to_string(n);
            req.text = question(n);
            req.enable_tools = false;
            const double before = cpu_us();
            auto saved = tq::chat::run_chat_turn(*app, req);
            cpu.push_back(cpu_us() - before);
            if (!saved) {
                std::fprintf(stderr, "turn %d failed: %s\n", n, saved.error().c_str());
                std::_Exit(1);
            }
        }
        if (n + 1 == 10) f.rss_10_mib = rss_mib();
    }
    f.rss_1000_mib = rss_mib();
    f.cpu_early_us = median(cpu, 0, 50);
    f.cpu_late_us = median(cpu, 400, 500);
    return f;
}

// Runs one kind in a child, so neither run's memory counts in the other's.
Figures in_child(Kind kind) {
    Figures f;
    if (!tq::bench::in_child([&] { return run(kind); }, f)) std::_Exit(1);
    return f;
}

// The machine's load moves a single run's ratio a long way (the early and
// the late turns run seconds apart), so each kind runs five times, the two
// kinds taking turns, and each figure is the median over the runs.
constexpr int kRounds = 5;

double median_of(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void print(const char* name, const std::vector<Figures>& runs) {
    auto field = [&](auto pick) {
        std::vector<double> v;
        for (const Figures& f : runs) v.push_back(pick(f));
        return median_of(v);
    };
    std::printf("%-22s cpu/turn 1-50 %8.0f us  401-500 %8.0f us  ratio %5.2fx   rss after 10 %7.1f MiB  after 1000 %7.1f MiB  ratio %5.2fx\n",
                name, field([](const Figures& f) { return f.cpu_early_us; }),
                field([](const Figures& f) { return f.cpu_late_us; }),
                field([](const Figures& f) { return f.cpu_late_us / f.cpu_early_us; }),
                field([](const Figures& f) { return f.rss_10_mib; }),
                field([](const Figures& f) { return f.rss_1000_mib; }),
                field([](const Figures& f) { return f.rss_1000_mib / f.rss_10_mib; }));
}

}  // namespace

int main() {
    std::vector<Figures> one, fresh, store;
    for (int round = 0; round < kRounds; ++round) {
        one.push_back(in_child(Kind::one_session));
        fresh.push_back(in_child(Kind::fresh_each));
        store.push_back(in_child(Kind::store_only));
    }
    print("one session", one);
    print("baseline: fresh each", fresh);
    print("store alone, one", store);
    return 0;
}
