// The sandbox's own cgroup as root: its memory cap, a task that escaped the
// process group, and groups a killed program left behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/pids_cgroup.hpp"
#include "util/process.hpp"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

std::string read_word(const fs::path& file) {
    std::ifstream in(file);
    std::string w;
    in >> w;
    return w;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(SandboxCgroup, CapsMemoryEndsEscapedTasksAndSweepsLeftovers) {
    if (::geteuid() != 0) GTEST_SKIP() << "cgroups of our own need root";
    constexpr uint64_t kMemory = 64ull << 20;
    auto made = PidsCgroup::make(18, kMemory);
    if (!made) GTEST_SKIP() << made.error();
    const fs::path dir = made->dir();
    EXPECT_TRUE(made->caps_memory());
    if (made->has_memory_group()) {
        EXPECT_EQ(read_word(made->memory_dir() / "memory.limit_in_bytes"), std::to_string(kMemory));
    } else if (made->caps_memory()) {
        EXPECT_EQ(read_word(dir / "memory.max"), std::to_string(kMemory));
    }

    // A child that leaves a task behind in a session of its own, out of
    // reach of the process-group kill.
    pid_t escaped = 0;
    {
        PidsCgroup group = std::move(*made);
        auto procs = group.open_procs();
        ASSERT_TRUE(procs) << procs.error();
        util::UniqueFd memory;
        if (group.has_memory_group()) memory = std::move(*group.open_memory_procs());
        util::ProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"};
        spec.time_limit = std::chrono::seconds(30);
        spec.cgroup_procs_fd = procs->get();
        spec.memory_cgroup_procs_fd = memory.get();
        auto run = util::run_process(spec);
        ASSERT_TRUE(run) << run.error();
        escaped = static_cast<pid_t>(std::stol(run->out));
        ASSERT_TRUE(alive(escaped));
    }
    // The group's end took the task with it, and the group is gone.
    for (int i = 0; i < 200 && alive(escaped); ++i) {
        ::waitpid(escaped, nullptr, WNOHANG);  // not ours to reap; harmless
        ::usleep(10000);
    }
    EXPECT_FALSE(alive(escaped));
    EXPECT_FALSE(fs::exists(dir));

    // Left behind by a run that was killed: named after a pid that is gone.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const fs::path stale = dir.parent_path() / fmt::format("tq-sandbox-{}-0", dead);
    const fs::path mine = dir.parent_path() / fmt::format("tq-sandbox-{}-999", ::getpid());
    // Named in this pid namespace, and in the form older versions wrote.
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
    const fs::path stale_here = dir.parent_path() / fmt::format("tq-sandbox-{}-1-{}", dead, ns.st_ino);
    // A host in another pid namespace counts pids of its own: a pid gone
    // here may be its live self, so its fresh group stays.
    const fs::path elsewhere = dir.parent_path() / fmt::format("tq-sandbox-{}-2-{}", dead, ns.st_ino + 1);
    for (const auto& d : {stale, stale_here, mine, elsewhere}) ASSERT_TRUE(fs::create_directory(d)) << d;
    EXPECT_GE(PidsCgroup::remove_stale(), 2u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_here));
    EXPECT_TRUE(fs::exists(mine));  // this process's own are left to their owners
    EXPECT_TRUE(fs::exists(elsewhere));
    fs::remove(mine);
    fs::remove(elsewhere);
}

}  // namespace
}  // namespace tq::platform
