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

bool write_word(const fs::path& file, const std::string& word) {
    std::ofstream out(file);
    out << word;
    out.flush();
    return static_cast<bool>(out);
}

// Other hosts sweep the same folder while this test runs (tests run side by
// side as root, some in pid namespaces of their own where a pid of ours reads
// as gone): this process moves into a group of its own below `parent`, so
// the leftovers made for the sweep are seen by this sweep alone.
class OwnParent {
  public:
    explicit OwnParent(fs::path parent)
        : parent_(std::move(parent)), dir_(parent_ / fmt::format("tq-test-sweep-{}", ::getpid())) {
        ok_ = fs::create_directory(dir_) && write_word(dir_ / "cgroup.procs", std::to_string(::getpid()));
    }
    ~OwnParent() {
        (void)write_word(parent_ / "cgroup.procs", std::to_string(::getpid()));
        std::error_code ec;
        for (const auto& d : fs::directory_iterator(dir_, ec))
            if (d.is_directory(ec)) (void)::rmdir(d.path().c_str());
        (void)::rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path parent_, dir_;
    bool ok_ = false;
};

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

    OwnParent own(dir.parent_path());
    ASSERT_TRUE(own.ok()) << own.dir();
    const fs::path here = own.dir();
    // Left behind by a run that was killed: named after a pid that is gone.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const fs::path stale = here / fmt::format("tq-sandbox-{}-0", dead);
    const fs::path mine = here / fmt::format("tq-sandbox-{}-999", ::getpid());
    // Named in this pid namespace, and in the form older versions wrote.
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
    const fs::path stale_here = here / fmt::format("tq-sandbox-{}-1-{}", dead, ns.st_ino);
    // A host in another pid namespace counts pids of its own: a pid gone
    // here may be its live self, so its fresh group stays.
    const fs::path elsewhere = here / fmt::format("tq-sandbox-{}-2-{}", dead, ns.st_ino + 1);
    for (const auto& d : {stale, stale_here, mine, elsewhere}) ASSERT_TRUE(fs::create_directory(d)) << d;
    EXPECT_GE(PidsCgroup::remove_stale(), 2u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_here));
    EXPECT_TRUE(fs::exists(mine));  // this process's own are left to their owners
    EXPECT_TRUE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace tq::platform
