// save_installed_skills with 200 skills: the store file plus every skill's
// SKILL.md, as each activating chat turn rewrites them. Median of repeated
// runs into one data folder under the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_once.hpp"
#include "skills/curated_skills.hpp"
#include "skills/installed_skills.hpp"

namespace {

namespace fs = std::filesystem;
using tq::skills::InstalledSkill;

constexpr int kSkills = 200;

std::vector<InstalledSkill> make_skills() {
    const auto& seeds = tq::skills::read_curated_skill_seeds();
    std::vector<InstalledSkill> out;
    for (int i = 0; i < kSkills; ++i) {
        const auto& seed = seeds[static_cast<size_t>(i) % seeds.size()];
        out.push_back({fmt::format("{}-{}", seed.id, i), seed.name, seed.category, seed.description, "custom", "",
                       seed.content, true, static_cast<uint64_t>(i), "2026-01-01T00:00:00+00:00"});
    }
    return out;
}

void BM_SaveInstalledSkills(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("tq-skills-bench-{}", ::getpid());
    fs::create_directories(dir);
    const auto skills = make_skills();
    for (auto _ : state)
        if (!tq::skills::save_installed_skills(dir, skills)) state.SkipWithError("save failed");
    state.counters["skills"] = kSkills;
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveInstalledSkills)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(tq::bench::runs(15))
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
