// Browser starts that fail, and a parent that is killed: no browser process
// and no throw-away profile may be left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/browser_processes.hpp"
#include "automation/sandbox_browser.hpp"
#include "automation/teach.hpp"
#include "platform/owned_child.hpp"
#include "support/http_test_server.hpp"
#include "support/public_loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace tq::automation {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kHelperVar = "TQ_BROWSER_PARENT_HELPER";

size_t fallback_profiles(const fs::path& runtime) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime / "tavro-qenta", ec))
        n += e.path().filename().string().starts_with("tavro-sandbox-fallback-");
    return n;
}

TEST(BrowserLifecycle, ABrowserThatNeverServesTargetsIsGivenUpAndLeavesNothing) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", dir.path().string());
    struct Case {
        const char* name;
        const char* script;
        const char* error;
    } cases[] = {
        {"exits 1 at once", "#!/bin/sh\nexit 1\n",
         "受控浏览器启动后即退出（退出码 1），没有打开页面"},
        {"exits 0 at once", "#!/bin/sh\nexit 0\n",
         "受控浏览器启动后即退出（退出码 0），没有打开页面"},
    };
    for (const auto& c : cases) {
        auto exe = dir.path() / "fake-browser";
        test::write_file(exe, c.script);
        fs::permissions(exe, fs::perms::owner_all);
        env.set(std::string(kCdpBrowserVar), exe.string());
        auto r = browser_observe(dir.path() / "data", "http://127.0.0.1:9/");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_FALSE(sandbox_browser_slot().session.has_value());
        EXPECT_EQ(fallback_profiles(dir.path()), 0u) << c.name;
    }
}

// A busy machine's browser answers the target list after the poll's wait:
// the question stays open and its late answer is taken. Asked again each
// time, it would never count, and only the stand-in's fourth, prompt answer
// would end the start.
TEST(BrowserLifecycle, ALateTargetListIsWaitedForNotAskedAgain) {
    test::TempDir dir;
    const fs::path asked = dir.path() / "asked";
    const fs::path stand_in = test::helper_path("slow_cdp_browser.py");
    auto launched = start_browser_process({"/usr/bin/python3", stand_in.string(), asked.string(), "2.5", "3"}, {});
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(launched->page.session_id, "SESSION1");
    EXPECT_EQ(test::read_file(asked), "Target.getTargets\nTarget.attachToTarget\n");
}

TEST(BrowserLifecycle, ABrowserStartFailureIsReported) {
    test::TempDir dir;
    test::ScopedEnv env;
    auto exe = dir.path() / "not-executable";
    test::write_file(exe, "plain text");
    env.set(std::string(kCdpBrowserVar), exe.string());
    auto r = browser_observe(dir.path(), "http://127.0.0.1:9/");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("启动受控浏览器失败: ")) << r.error();
}

// Run as a child by the next test: opens the browser, says its pid, waits.
TEST(BrowserLifecycle, ParentHelper) {
    if (!std::getenv(kHelperVar)) GTEST_SKIP() << "run by KilledParentTakesTheBrowserAlong";
    test::TempDir dir;
    test::HttpTestServer server;
    test::PublicLoopback loopback_is_public;  // the page stands in for a public site
    server.on("/", [](test::HttpExchange& ex) { ex.respond(200, "<button>b</button>", {{"Content-Type", "text/html"}}); });
    auto snap = browser_observe(dir.path(), server.url("/"));
    if (!snap) {
        std::cout << "FAILED " << snap.error() << std::endl;
        return;
    }
    std::cout << "BROWSER " << sandbox_browser_slot().session->browser.pid() << std::endl;
    std::this_thread::sleep_for(std::chrono::minutes(5));
}

TEST(BrowserLifecycle, KilledParentTakesTheBrowserAlong) {
    test::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=BrowserLifecycle.ParentHelper"},
                      {{kHelperVar, "1"}});
    auto line = child.expect("BROWSER ", std::chrono::seconds(120));
    ASSERT_TRUE(line) << child.error_output();
    const pid_t browser = std::stoi(line->substr(8));
    ASSERT_EQ(::kill(-browser, 0), 0);
    ::kill(child.pid(), SIGKILL);
    child.wait_exit();
    EXPECT_TRUE(test::group_gone(browser));
}

// A started child holds stdio and the two descriptors it is given, at 3 and
// 4, and nothing else of ours: here a shell reads a line on 3 and answers on
// 4 with its open descriptors.
TEST(BrowserLifecycle, OnlyThePipesCrossIntoTheChild) {
    auto ends = make_cdp_pipe_ends();
    ASSERT_TRUE(ends) << ends.error();
    util::UniqueFd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec
    ASSERT_TRUE(leaked.open());
    auto pid = platform::spawn_owned_child(
        {"/bin/sh", "-c",
         "read line <&3; i=0; while [ $i -lt 256 ]; do [ -e /proc/$$/fd/$i ] && line=\"$line $i\"; i=$((i+1)); done; "
         "echo \"$line\" >&4"},
        {ends->browser_reads.get(), ends->browser_writes.get()});
    ASSERT_TRUE(pid) << pid.error();
    ends->browser_reads.reset();
    ends->browser_writes.reset();
    ASSERT_EQ(::write(ends->to_browser.get(), "hello\n", 6), 6);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = ::read(ends->from_browser.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    platform::end_owned_child(*pid);
    EXPECT_EQ(answer, "hello 0 1 2 3 4\n");
}

// The sandbox browser and the teach browser are driven over their pipes: no
// process of theirs listens on a TCP port, none was asked to, and no profile
// names a debugging port.
TEST(BrowserLifecycle, BrowsersAreDrivenOverPipesWithNoPortOpen) {
    test::TempDir dir;
    test::HttpTestServer server;
    test::PublicLoopback loopback_is_public;  // the page stands in for a public site
    server.on("/", [](test::HttpExchange& ex) {
        ex.respond(200, "<title>p</title><button>b</button>", {{"Content-Type", "text/html"}});
    });
    auto expect_no_port = [](pid_t group, const fs::path& profile, const char* which) {
        const auto commands = test::group_command_lines(group);
        ASSERT_FALSE(commands.empty()) << which;
        EXPECT_NE(commands.front().find("--remote-debugging-pipe"), std::string::npos) << which;
        for (const auto& cmd : commands) EXPECT_EQ(cmd.find("--remote-debugging-port"), std::string::npos) << which << ": " << cmd;
        EXPECT_EQ(test::listening_sockets_of_group(group), std::vector<std::string>{}) << which;
        EXPECT_FALSE(fs::exists(profile / "DevToolsActivePort")) << which;
    };

    auto snap = browser_observe(dir.path(), server.url("/"));
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->title, "p");
    expect_no_port(sandbox_browser_slot().session->browser.pid(), dir.path() / kSandboxProfileFolder, "sandbox");

    auto teach = launch_controlled_browser(dir.path(), server.url("/"), true);
    ASSERT_TRUE(teach) << teach.error();
    // The first page may still be loading when its session is handed over.
    Json title;
    for (int i = 0; i < 200 && title != "p"; ++i) {
        auto reply = cdp_call(teach->page, "Runtime.evaluate",
                              Json::object({{"expression", "document.title"}, {"returnByValue", true}}));
        ASSERT_TRUE(reply) << reply.error();
        title = (*reply)["result"]["value"];
        if (title != "p") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(title, "p");
    std::string profile;
    for (const auto& cmd : test::group_command_lines(teach->browser.pid()))
        if (auto at = cmd.find("--user-data-dir="); at != std::string::npos && profile.empty())
            profile = cmd.substr(at + 16, cmd.find(' ', at) - at - 16);
    ASSERT_FALSE(profile.empty());
    expect_no_port(teach->browser.pid(), profile, "teach");

    SandboxBrowserReq close;
    close.action = "close";
    ASSERT_TRUE(sandbox_browser_action(dir.path(), close));
}

// Switching the window mode restarts the browser on the same profile, at
// the page it showed.
TEST(BrowserLifecycle, PopoutShowsTheBrowserInAWindowAndBack) {
    std::string why;
    auto x = test::XSession::start(why);
    if (!x) GTEST_SKIP() << why;
    test::ScopedEnv env;
    env.set("DISPLAY", x->display());
    test::TempDir dir;
    test::HttpTestServer server;
    test::PublicLoopback loopback_is_public;  // the page stands in for a public site
    server.on("/", [](test::HttpExchange& ex) {
        ex.respond(200, "<title>p</title><button>b</button>", {{"Content-Type", "text/html"}});
    });
    auto headless = browser_observe(dir.path(), server.url("/"));
    ASSERT_TRUE(headless) << headless.error();
    EXPECT_FALSE(headless->visibleWindow);
    const pid_t first = sandbox_browser_slot().session->browser.pid();

    SandboxBrowserReq popout;
    popout.action = "popout";
    auto shown = sandbox_browser_action(dir.path(), popout);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(shown->visibleWindow);
    EXPECT_EQ(shown->url, server.url("/"));
    EXPECT_TRUE(test::group_gone(first));
    const pid_t second = sandbox_browser_slot().session->browser.pid();

    popout.visible = false;
    auto hidden = sandbox_browser_action(dir.path(), popout);
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_FALSE(hidden->visibleWindow);
    EXPECT_TRUE(test::group_gone(second));

    SandboxBrowserReq close;
    close.action = "close";
    ASSERT_TRUE(sandbox_browser_action(dir.path(), close));
}

}  // namespace
}  // namespace tq::automation
