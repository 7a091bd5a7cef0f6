// Browser starts that fail, and a parent that is killed: no browser process
// and no throw-away profile may be left behind.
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
#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace tq::automation {
namespace {

namespace fs = std::filesystem;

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
    } cases[] = {
        {"exits 1 at once", "#!/bin/sh\nexit 1\n"},
        {"exits 0 at once", "#!/bin/sh\nexit 0\n"},
    };
    for (const auto& c : cases) {
        auto exe = dir.path() / "fake-browser";
        test::write_file(exe, c.script);
        fs::permissions(exe, fs::perms::owner_all);
        env.set(std::string(kCdpBrowserVar), exe.string());
        auto r = browser_observe(dir.path() / "data", "http://127.0.0.1:9/");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "受控浏览器已启动但未能连接 CDP 调试端口（超时）") << c.name;
        EXPECT_FALSE(sandbox_browser_slot().session.has_value());
        EXPECT_EQ(fallback_profiles(dir.path()), 0u) << c.name;
    }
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
