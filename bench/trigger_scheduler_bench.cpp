// One scheduler check over 1,000 enabled cron rules (the 30-second check
// deciding which rules are due; none of them is, as on most checks), and the
// same check catching up after an hour. Baseline: the same rules' patterns,
// parsed beforehand, matched against the check's minute alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_once.hpp"
#include "triggers/cron.hpp"
#include "triggers/scheduler.hpp"
#include "util/time.hpp"

namespace {

using namespace std::chrono_literals;
using tq::triggers::TriggerRule;
using tq::triggers::TriggerRuleList;

constexpr int kRules = 1000;

// A weekday morning, local time; previous checks 30 s and 60 min before.
tq::util::SysTime check_time() { return *tq::util::parse_rfc3339("2026-03-11T09:17:40+08:00"); }

TriggerRuleList make_rules() {
    const std::vector<std::string> shapes = {
        "0 {} * * 1-5", "*/15 {} * * *", "30 {} 1 * *", "0 {} L * *", "0 {} ? * FRI#2",
        "0 0 {} * * *",  "5,35 {} * JAN-JUN MON", "0 {} 15W * *", "0 {} * * 5L", "{} 22 * * sat-sun",
    };
    TriggerRuleList rules;
    const std::string last = tq::util::format_rfc3339(check_time() - 10min);
    for (int i = 0; i < kRules; ++i) {
        TriggerRule r;
        r.id = fmt::format("trg_{}", i);
        r.kind = "cron";
        // Hours other than the check's, so no rule is due.
        r.cron_expr = fmt::format(fmt::runtime(shapes[static_cast<size_t>(i) % shapes.size()]), 10 + i % 12);
        r.last_run_at = last;
        rules.push_back(std::move(r));
    }
    return rules;
}

void check(benchmark::State& state, std::chrono::seconds since_previous) {
    const auto rules = make_rules();
    const auto now = check_time();
    size_t due = 0;
    for (auto _ : state) {
        auto found = tq::triggers::due_cron_triggers(rules, now, now - since_previous);
        due = found.size();
        benchmark::DoNotOptimize(found);
    }
    if (due != 0) state.SkipWithError("a rule was due");
    state.counters["rules"] = kRules;
}

void BM_SchedulerCheck(benchmark::State& state) { check(state, 30s); }
BENCHMARK(BM_SchedulerCheck)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(tq::bench::runs(15))
    ->ReportAggregatesOnly(true);

void BM_SchedulerCheckAfterAnHour(benchmark::State& state) { check(state, 60min); }
BENCHMARK(BM_SchedulerCheckAfterAnHour)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(tq::bench::runs(15))
    ->ReportAggregatesOnly(true);

void BM_PatternMatchOnly(benchmark::State& state) {
    std::vector<tq::triggers::CronPattern> patterns;
    for (const auto& r : make_rules()) patterns.push_back(*tq::triggers::normalize_cron_expr(r.cron_expr));
    auto fields = tq::triggers::local_fields(std::chrono::floor<std::chrono::minutes>(check_time()));
    fields.second = 0;
    for (auto _ : state) {
        int matched = 0;
        for (const auto& p : patterns) matched += tq::triggers::cron_matches(p, fields) ? 1 : 0;
        benchmark::DoNotOptimize(matched);
    }
    state.counters["rules"] = kRules;
}
BENCHMARK(BM_PatternMatchOnly)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(tq::bench::runs(15))
    ->ReportAggregatesOnly(true);

}  // namespace

// The rules' hours are chosen against this zone's local time.
int main(int argc, char** argv) {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
