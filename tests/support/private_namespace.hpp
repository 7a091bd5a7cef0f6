#pragma once
// Tests that re-run themselves inside private namespaces made by unshare(1)
// (user, network, mount and, when asked, host name), so they can be other
// hosts, bind files over /etc and give the loopback device addresses of its
// own. Nothing they do leaves the namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"

namespace tq::test {

inline bool inside_private_namespace(const char* flag) { return std::getenv(flag) != nullptr; }

inline util::ProcessSpec namespace_process(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    util::ProcessSpec s;
    s.argv = std::move(argv);
    s.time_limit = limit;
    return s;
}

// Inside: the loopback device up, with `addresses` (CIDR) added to it.
inline void bring_up_loopback(const std::vector<std::string>& addresses) {
    // iproute2 lives in sbin, often outside an ordinary user's PATH.
    auto ip = util::find_program("ip");
    if (!ip) ip = util::find_program_in("ip", {"/usr/sbin", "/sbin"});
    ASSERT_TRUE(ip) << "iproute2 is missing";
    std::vector<std::vector<std::string>> steps = {{"link", "set", "lo", "up"}};
    for (const auto& a : addresses) steps.push_back({"addr", "add", a, "dev", "lo"});
    for (auto& args : steps) {
        args.insert(args.begin(), ip->string());
        auto r = util::run_process(namespace_process(std::move(args), std::chrono::seconds(10)));
        ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
    }
}

// Inside: a hosts file of the test's own bound over /etc/hosts while it lives.
class BoundHostsFile {
  public:
    explicit BoundHostsFile(const std::string& lines = "") {
        write(lines);
        if (::mount(path().c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0)
            bound_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~BoundHostsFile() {
        if (bound_) ::umount("/etc/hosts");
    }
    BoundHostsFile(const BoundHostsFile&) = delete;
    BoundHostsFile& operator=(const BoundHostsFile&) = delete;

    bool bound() const { return bound_; }
    const std::string& error() const { return error_; }
    std::filesystem::path path() const { return dir_.path() / "hosts"; }
    // Rewritten in place: the bind mount holds the file, not its name.
    void write(const std::string& lines) const {
        std::ofstream(path(), std::ios::trunc) << "127.0.0.1 localhost\n" << lines;
    }

  private:
    TempDir dir_;
    bool bound_ = false;
    std::string error_;
};

// What gtest prints when `passed` tests passed.
inline std::string passed_line(int passed) {
    return fmt::format("[  PASSED  ] {} test{}.", passed, passed == 1 ? "" : "s");
}

// Outside: runs this test program again under `unshare {flags}` with `flag`
// set and `filter`, and expects `passed` tests to pass there. Skips where
// unshare or unprivileged user namespaces are missing.
inline void run_self_in_namespace(const char* flag, const std::string& flags, const std::string& filter, int passed,
                                  std::chrono::seconds limit) {
    if (inside_private_namespace(flag)) GTEST_SKIP() << "already inside";
    auto unshare = util::find_program("unshare");
    if (!unshare) GTEST_SKIP() << "unshare (util-linux) is missing";
    auto probe = util::run_process(namespace_process({unshare->string(), flags, "true"}, std::chrono::seconds(10)));
    if (!probe || !probe->success())
        GTEST_SKIP() << "user namespaces are refused on this machine, so this end-to-end test cannot run: "
                     << (probe ? probe->err : probe.error());
    ScopedEnv env;
    env.set(flag, "1");
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto run = util::run_process(namespace_process(
        {unshare->string(), flags, self, "--gtest_filter=" + filter, "--gtest_color=no"}, limit));
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->timed_out) << "cut after " << limit.count() << " s\n" << run->out << run->err;
    EXPECT_TRUE(run->success()) << run->out << run->err;
    EXPECT_NE(run->out.find(passed_line(passed)), std::string::npos) << run->out;
}

// A suite whose tests run inside private namespaces, each test alone in a
// namespace run of its own, registered as `{suite}Run.{test}`: so one slow
// step cannot use up the time of the others, the program's shares spread
// the runs, and a test added to the suite runs without being listed here.
// A run's bound only keeps its own output when it hangs; the test program's
// CTest limit is the outer one, and a step ends by what it waits for.
class NamespaceRunTest : public ::testing::Test {
  public:
    explicit NamespaceRunTest(std::function<void()> body) : body_(std::move(body)) {}
    void TestBody() override { body_(); }

  private:
    std::function<void()> body_;
};

struct NamespaceSuite {
    const char* flag;
    std::string flags;
    std::string suite;
    const char* file;
    int line;
};

inline constexpr std::chrono::seconds kNamespaceRunLimit{600};

inline std::vector<NamespaceSuite>& namespace_suites() {
    static std::vector<NamespaceSuite> suites;
    return suites;
}

// At static initialisation: asks for `suite`'s tests to be run so once the
// test main has every test registered (register_namespace_runs).
inline bool run_each_in_namespace(const char* flag, std::string flags, std::string suite,
                                  std::source_location where = std::source_location::current()) {
    namespace_suites().push_back({flag, std::move(flags), std::move(suite), where.file_name(),
                                  static_cast<int>(where.line())});
    return true;
}

// Called by the test main after InitGoogleTest and before the tests run.
// A suite with no test to run fails rather than passing with nothing run.
inline void register_namespace_runs() {
    auto* unit = ::testing::UnitTest::GetInstance();
    for (const auto& s : namespace_suites()) {
        if (inside_private_namespace(s.flag)) continue;
        std::vector<std::string> names;
        for (int i = 0; i < unit->total_test_suite_count(); ++i) {
            const auto* suite = unit->GetTestSuite(i);
            if (suite->name() != s.suite) continue;
            for (int j = 0; j < suite->total_test_count(); ++j) {
                std::string name = suite->GetTestInfo(j)->name();
                if (!name.starts_with("DISABLED_")) names.push_back(std::move(name));
            }
        }
        const std::string outer = s.suite + "Run";
        if (names.empty()) {
            ::testing::RegisterTest(outer.c_str(), "HasStepsToRun", nullptr, nullptr, s.file, s.line,
                                    [suite = s.suite]() -> ::testing::Test* {
                                        return new NamespaceRunTest([suite] {
                                            FAIL() << "no test of " << suite << " is registered";
                                        });
                                    });
            continue;
        }
        for (const auto& name : names)
            ::testing::RegisterTest(outer.c_str(), name.c_str(), nullptr, nullptr, s.file, s.line,
                                    [s, filter = s.suite + "." + name]() -> ::testing::Test* {
                                        return new NamespaceRunTest([s, filter] {
                                            run_self_in_namespace(s.flag, s.flags, filter, 1, kNamespaceRunLimit);
                                        });
                                    });
    }
}

}  // namespace tq::test
