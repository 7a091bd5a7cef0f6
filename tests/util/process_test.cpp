#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/program_lookup.hpp"

namespace {

using namespace std::chrono_literals;
using tq::util::ProcessResult;
using tq::util::ProcessSpec;
using tq::util::run_process;

std::string program(std::string_view name) {
    auto p = tq::util::find_program(name);
    EXPECT_TRUE(p) << name;
    return p ? p->string() : std::string(name);
}

ProcessSpec command(std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    return spec;
}

ProcessSpec shell(std::string script) { return command({program("sh"), "-c", std::move(script)}); }

ProcessResult run_ok(const ProcessSpec& spec) {
    auto r = run_process(spec);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ProcessResult{};
}

// Dead means gone or a zombie waiting for a parent that is not us.
bool process_gone(pid_t pid, std::chrono::milliseconds within = 5s) {
    auto until = std::chrono::steady_clock::now() + within;
    do {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        if (!f) return true;
        std::string line;
        std::getline(f, line);
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) return true;
        char state = line[close + 2];
        if (state == 'Z' || state == 'X') return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Fields of /proc/<pid>/stat after the command name, 1-based from "state".
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    return fields;
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        int exit_code;
        int term_signal;
    };
    for (auto c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"kill -TERM $$", -1, SIGTERM},
                   Case{"kill -KILL $$", -1, SIGKILL}}) {
        auto r = run_ok(shell(c.script));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
        EXPECT_EQ(r.success(), c.exit_code == 0) << c.script;
        EXPECT_FALSE(r.timed_out || r.stopped) << c.script;
    }
}

TEST(RunProcess, ChildStartsWithDefaultSignalsAndEmptyMask) {
    tq::util::ignore_sigpipe();
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    auto r = run_ok(command({program("grep"), "-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunProcess, LargeStdinEchoesThroughCat) {
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    auto spec = command({program("cat")});
    spec.stdin_data = data;
    auto r = run_ok(spec);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data);
}

TEST(RunProcess, StdinRefusedByChildIsNotFatal) {
    // Even where SIGPIPE has its default action, a child that never reads
    // its stdin must not take this process down.
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    auto spec = command({program("true")});
    spec.stdin_data = std::string(4 << 20, 'x');
    auto r = run_ok(spec);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, OutputPastCapIsDrainedAndCut) {
    auto spec = shell("head -c 1200000 /dev/zero; echo done >&2; echo more >&2");
    spec.stdout_cap = 1000;
    spec.stderr_cap = 5;
    auto r = run_ok(spec);
    EXPECT_EQ(r.exit_code, 0);  // the writer never blocked on a full pipe
    EXPECT_EQ(r.out, std::string(1000, '\0'));
    EXPECT_TRUE(r.out_truncated);
    EXPECT_EQ(r.err, "done\n");
    EXPECT_TRUE(r.err_truncated);

    auto exact = shell("printf abc");
    exact.stdout_cap = 3;
    auto e = run_ok(exact);
    EXPECT_EQ(e.out, "abc");
    EXPECT_FALSE(e.out_truncated);
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
    auto spec = shell("sleep 30 & echo $!; sleep 30");
    // The case needs the background sleeper started before the limit; on
    // a busy machine the shell may not get that far in time, and then the
    // run proves nothing, so the limit doubles until it does.
    ProcessResult r;
    for (auto limit = 300ms; limit <= 9600ms; limit *= 2) {
        spec.time_limit = limit;
        r = run_ok(spec);
        if (!r.out.empty()) break;
    }
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_GE(r.duration_ms, 300u);
    EXPECT_LT(r.duration_ms, 10000u);
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(process_gone(std::stoi(r.out)));
}

TEST(RunProcess, BackgroundGrandchildDoesNotHoldTheRunOpen) {
    auto spec = shell("sleep 30 & echo $!; echo hi");
    spec.time_limit = 20s;
    auto r = run_ok(spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_LT(r.duration_ms, 10000u);
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.out.substr(nl + 1), "hi\n");
    EXPECT_TRUE(process_gone(std::stoi(r.out.substr(0, nl))));
}

TEST(RunProcess, StopEndsTheRunByFlagOrCallback) {
    std::atomic<bool> flag{false};
    auto by_flag = shell("sleep 30");
    by_flag.stop_flag = &flag;
    std::jthread setter([&] {
        std::this_thread::sleep_for(200ms);
        flag = true;
    });
    auto r = run_ok(by_flag);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.duration_ms, 10000u);

    auto by_callback = shell("sleep 30");
    auto until = std::chrono::steady_clock::now() + 200ms;
    by_callback.should_stop = [&] { return std::chrono::steady_clock::now() >= until; };
    auto c = run_ok(by_callback);
    EXPECT_TRUE(c.stopped);
    EXPECT_LT(c.duration_ms, 10000u);
}

TEST(RunProcess, ChildSeesOnlyStdio) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    auto r = run_ok(command({program("ls"), "/proc/self/fd"}));
    ::close(leaked);
    // fd 3 is the listing's own handle on the folder.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(RunProcess, ExactEnvironmentAndWorkingFolder) {
    auto spec = command({program("env")});
    spec.env = tq::util::Environment{{"A", "1"}, {"B", "two words"}};
    EXPECT_EQ(run_ok(spec).out, "A=1\nB=two words\n");
    spec.env = tq::util::Environment{};
    EXPECT_EQ(run_ok(spec).out, "");

    tq::test::TempDir dir;
    auto in_dir = command({program("pwd"), "-P"});
    in_dir.cwd = dir.path();
    auto pwd = run_ok(in_dir);
    EXPECT_EQ(pwd.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, NewSessionOrOnlyNewGroup) {
    auto ids = [](bool new_session) {
        auto spec = shell("cut -d' ' -f1,5,6 /proc/$$/stat");
        spec.new_session = new_session;
        std::istringstream in(run_ok(spec).out);
        long pid = 0, pgrp = 0, sid = 0;
        in >> pid >> pgrp >> sid;
        return std::tuple{pid, pgrp, sid};
    };
    auto [pid, pgrp, sid] = ids(false);
    EXPECT_EQ(pgrp, pid);
    EXPECT_NE(sid, pid);
    auto [spid, spgrp, ssid] = ids(true);
    EXPECT_EQ(spgrp, spid);
    EXPECT_EQ(ssid, spid);
}

TEST(RunProcess, RefusesWhatCannotStart) {
    tq::test::TempDir dir;
    std::vector<ProcessSpec> bad = {
        command({}),
        command({"sh", "-c", "true"}),  // a bare name is never looked up here
        command({"/nonexistent/program"}),
        command({program("true")}),
        command({program("true")}),
        command({program("echo"), std::string("a\0b", 3)}),
    };
    bad[3].cwd = dir / "missing";
    bad[4].env = tq::util::Environment{{"A=B", "1"}};
    for (const auto& spec : bad) {
        auto r = run_process(spec);
        EXPECT_FALSE(r) << (spec.argv.empty() ? "" : spec.argv[0]);
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

TEST(SpawnDetached, HelperRunsInItsOwnSessionWithOnlyStdio) {
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto pid = tq::util::spawn_detached({program("sleep"), "30"});
    ::close(leaked);
    ASSERT_TRUE(pid) << pid.error();
    // Wait until the helper has become sleep, so the checks see the exec'd image.
    std::string comm;
    for (int i = 0; i < 250 && comm != "sleep"; ++i) {
        std::ifstream f("/proc/" + std::to_string(*pid) + "/comm");
        std::getline(f, comm);
        if (comm != "sleep") std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(comm, "sleep");
    // The image is sleep before its loader has closed the libraries it opened;
    // wait until it sleeps (clock_nanosleep or nanosleep) before listing its descriptors.
    std::string call;
    for (int i = 0; i < 250 && call != "230" && call != "35"; ++i) {
        std::ifstream f("/proc/" + std::to_string(*pid) + "/syscall");
        f >> call;
        if (call != "230" && call != "35") std::this_thread::sleep_for(20ms);
    }
    auto fields = stat_fields(*pid);
    ASSERT_GE(fields.size(), 5u);
    // Fields from the state on: state, ppid, pgrp, session.
    EXPECT_NE(std::stol(fields[1]), static_cast<long>(::getpid()));  // not our child
    EXPECT_EQ(std::stol(fields[2]), static_cast<long>(*pid));        // its own group
    EXPECT_NE(std::stol(fields[3]), static_cast<long>(::getsid(0)));  // not our session
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd"))
        fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(process_gone(*pid));
    // Nothing of ours is left to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(SpawnDetached, ReportsAFailedStart) {
    tq::test::TempDir dir;
    EXPECT_FALSE(tq::util::spawn_detached({"/nonexistent/helper"}));
    EXPECT_FALSE(tq::util::spawn_detached({program("sleep"), "1"}, std::nullopt, dir / "missing"));
    EXPECT_FALSE(tq::util::spawn_detached({"sleep", "1"}));
}

}  // namespace

// Pipes of a child someone else started: stdout stops at its cap (an
// answer of exactly the cap is whole), stderr keeps its tail, and a writer
// that never closes ends at the deadline.
TEST(ReadChildPipes, CapTailAndDeadline) {
    using namespace std::chrono_literals;
    struct Case {
        std::string out, err;
        bool keep_open;
        std::string want_out, want_tail;
        bool truncated, timed_out;
    };
    const std::vector<Case> cases = {
        {"abcd", std::string(100, 'e') + "last", false, "abcd", "elast", false, false},
        {std::string(200'000, 'x'), "", false, std::string(8, 'x'), "", true, false},
        {"", "", true, "", "", false, true},
    };
    for (const Case& c : cases) {
        int out[2], err[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::thread writer([&] {
            (void)!::write(err[1], c.err.data(), c.err.size());
            ::close(err[1]);
            for (size_t at = 0; at < c.out.size();) {
                const ssize_t n = ::write(out[1], c.out.data() + at, c.out.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            if (!c.keep_open) ::close(out[1]);
        });
        const size_t cap = c.out.size() > 100 ? 8 : 4;
        auto got = tq::util::read_child_pipes(tq::util::UniqueFd(out[0]), tq::util::UniqueFd(err[0]), cap, 5,
                                              std::chrono::steady_clock::now() + 300ms);
        writer.join();
        if (c.keep_open) ::close(out[1]);
        EXPECT_EQ(got.out, c.want_out);
        EXPECT_EQ(got.err_tail, c.want_tail);
        EXPECT_EQ(got.out_truncated, c.truncated);
        EXPECT_EQ(got.timed_out, c.timed_out);
    }
}

namespace {

// What a child is given of our environment: the chosen names in our order,
// never an entry without a name, which no child could be started with.
TEST(InheritedEnvironment, ChosenNamesInOrderAndNoNamelessEntry) {
    char odd[] = "=no-name";
    char first[] = "FIRST=1";
    char dropped[] = "DROPPED=2";
    char last[] = "LAST=a=b";
    char* entries[] = {odd, first, dropped, last, nullptr};
    char** saved = environ;
    environ = entries;
    const auto all = tq::util::inherited_environment();
    const auto kept = tq::util::inherited_environment([](std::string_view n) { return n != "DROPPED"; });
    const auto with = tq::util::inherited_environment_with("FIRST", "9");
    environ = saved;

    using Env = tq::util::Environment;
    EXPECT_EQ(all, (Env{{"FIRST", "1"}, {"DROPPED", "2"}, {"LAST", "a=b"}}));
    EXPECT_EQ(kept, (Env{{"FIRST", "1"}, {"LAST", "a=b"}}));
    EXPECT_EQ(with, (Env{{"DROPPED", "2"}, {"LAST", "a=b"}, {"FIRST", "9"}}));
    // Each starts a child as it stands.
    auto spec = command({program("true")});
    spec.env = all;
    EXPECT_TRUE(run_ok(spec).success());
}

}  // namespace
