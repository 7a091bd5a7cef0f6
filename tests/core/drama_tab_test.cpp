// The workshop-tab search: title rules, then real windows of a small GTK
// program copied as `chrome` (titles and notebook tabs from its arguments)
// on an X desktop with the accessibility bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/links.hpp"
#include "core/log.hpp"
#include "platform/desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "util/program_lookup.hpp"

namespace tq::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopSession;
using test::ProbeWindow;

TEST(DramaTabRules, ProgramsBlankTabsAndPriorities) {
    // Names are compared as a whole and by case: "chrome" counts, "Chrome" and "chrome.exe" do
    // not.
    for (const char* exe : {"chrome", "msedge", "firefox-esr", "chromium", "vivaldi-bin", "360se"})
        EXPECT_TRUE(is_browser_exe(exe)) << exe;
    for (const char* exe : {"chrome.exe", "tq_gui_probe", "Chrome", ""}) EXPECT_FALSE(is_browser_exe(exe)) << exe;

    // Position decides, not mere presence: "x - new tab" counts because the words follow a
    // separator, while "a new tab" is an ordinary title.
    for (const char* t : {"新标签页 - chromium", "about:blank", "new tab - firefox", "start page", "x - new tab"})
        EXPECT_TRUE(is_blank_new_tab(t)) << t;
    for (const char* t : {"a new tab", "docs"}) EXPECT_FALSE(is_blank_new_tab(t)) << t;

    struct Case {
        const char* title;
        int priority;
    } cases[] = {{"ai 短剧工坊 - chromium", 2}, {"我的短剧", 2},       {"127.0.0.1:5173/ - chromium", 1},
                 {"localhost:5173", 1},          {"lumrek-works", 1},   {"127.0.0.1:51730", 1},
                 {"localhost:8080", 0},          {"news", 0}};
    for (const auto& c : cases) EXPECT_EQ(drama_title_priority(c.title), c.priority) << c.title;
}

// Opens probe windows on a desktop session shared between tests and runs the search against them.
// Window lists, focus and the accessibility tree change asynchronously, so a test first waits for
// the state it depends on, then searches, then reads the outcome from the log and the active
// window.
class DramaTab : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        session_ = DesktopSession::shared(why);
        // Skipping in SetUp keeps the test body from running, so the tests can use session_
        // without a null check.
        if (!session_) GTEST_SKIP() << "no X desktop for the tab search: " << why;
        session_->enter(env_);
        // The search recognises a browser by its executable name, so the probe has to run from a
        // file called chrome.
        browser_ = dir_.path() / "chrome";
        fs::copy_file(TQ_GUI_PROBE_PATH, browser_);
        fs::create_directories(dir_.path() / "data");
    }

    ProbeWindow open(const std::string& title, std::vector<std::string> extra = {}, bool as_browser = true) {
        std::vector<std::string> args{"--title", title, "--size", "500x300"};
        // The extra arguments come after the defaults, which is how the small-window test passes a
        // second --size.
        args.insert(args.end(), extra.begin(), extra.end());
        ProbeWindow w = session_->launch(as_browser ? browser_.string() : std::string(TQ_GUI_PROBE_PATH), args);
        EXPECT_NE(w.xid, 0u) << w.child->error_output();
        return w;
    }

    // The accessibility registry learns of a new window on its own time.
    void wait_accessible(const ProbeWindow& w, const std::string& title) {
        // A frame is looked for only once the window manager lists the window. Running out of time
        // records a failure but does not end the test.
        wait_listed(w.xid);
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            // The walk is begun anew on each round, so a window registered since the last round
            // can be found.
            if (auto walk = platform::AccessibilityWalk::begin())
                if (walk->frame_of(w.pid, title)) return;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no accessible frame for " << title;
    }

    // The search reads the window manager's list, which takes a mapped
    // window in on the manager's own time.
    void wait_listed(uint64_t xid) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (auto desktop = platform::X11Desktop::open()) {
                const auto listed = desktop->client_windows();
                if (std::find(listed.begin(), listed.end(), xid) != listed.end()) return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the window manager never listed window " << xid << ": "
                      << session_->x().run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING"});
    }

    // Gives up silently after ten seconds. Tests for which focus is the result compare
    // active_window() afterwards; elsewhere the wait only settles which window is on top before
    // the search.
    void wait_active(uint64_t xid) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (session_->active_window() != xid && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
    }

    // The search logs its decision, so the newest line explains its result. An empty log gives an
    // empty string, in which no expected text is found.
    std::string last_log_line() {
        auto lines = read_recent_log_lines(dir_.path() / "data", 1);
        return lines.empty() ? std::string() : lines.back();
    }

    bool search() { return find_drama_tab(dir_.path() / "data"); }

    DesktopSession* session_ = nullptr;
    test::ScopedEnv env_;
    test::TempDir dir_;
    fs::path browser_;
};

TEST_F(DramaTab, OtherProgramsAndSmallWindowsAreNoBrowsers) {
    // The title would match, but the program is not a browser; the next window has the right
    // program and title but is only 200x150. Neither may count as a browser window.
    ProbeWindow other = open("AI 短剧工坊", {}, false);
    ProbeWindow small = open("短剧 small", {"--size", "200x150"});
    wait_active(small.xid);
    EXPECT_FALSE(search());
    EXPECT_NE(last_log_line().find("Drama tab check: no visible browser window"), std::string::npos) << last_log_line();
}

TEST_F(DramaTab, TitlesDecideWithoutTheTree) {
    {
        ProbeWindow drama = open("AI 短剧工坊 - Chromium");
        // Opened last and therefore on top. A blank tab in front ends the search with false, even
        // though a matching window lies beneath it.
        ProbeWindow blank = open("新标签页 - Chromium");
        wait_active(blank.xid);
        EXPECT_FALSE(search());
        EXPECT_NE(last_log_line().find("Drama tab check: topmost chrome is blank new tab -> allow open"),
                  std::string::npos);
    }
    {
        // From bottom to top the priorities are 2, 1 and 2. The search must bring up the lowest
        // window, past the address in the middle and the equal match already in front.
        ProbeWindow low = open("短剧 low");
        ProbeWindow address = open("127.0.0.1:5173/ - Chromium");
        ProbeWindow top = open("短剧 top");
        wait_active(top.xid);
        // Equal priorities: the lower window wins; a higher priority beats the address.
        EXPECT_TRUE(search());
        EXPECT_NE(last_log_line().find("fast-path foregrounded chrome (短剧 low)"), std::string::npos) << last_log_line();
        wait_active(low.xid);
        EXPECT_EQ(session_->active_window(), low.xid);
    }
}

TEST_F(DramaTab, MinimisedWorkshopWindowIsRestored) {
    ProbeWindow drama = open("AI 短剧工坊", {"--iconify"});
    ProbeWindow front = open("Docs - Chromium");
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The window state contains HIDDEN once the window manager has minimised it. Searching earlier
    // could meet a window that is still shown, and the restore would go untested.
    while (session_->x().run({"xprop", "-id", std::to_string(drama.xid), "_NET_WM_STATE"}).find("HIDDEN") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(search());
    wait_active(drama.xid);
    EXPECT_EQ(session_->active_window(), drama.xid);
}

TEST_F(DramaTab, BackgroundTabIsFoundAndSelected) {
    // Neither the window title nor the selected tab names the workshop, so only the accessibility
    // tree can lead to the third tab.
    ProbeWindow w = open("Docs - Chromium", {"--tabs", "Docs|Mail|AI 短剧工坊|Video", "--selected", "0"});
    wait_accessible(w, "Docs - Chromium");
    EXPECT_TRUE(search());
    const std::string line = last_log_line();
    EXPECT_NE(line.find("Drama tab check: switched via selection_item_select (prio=2, tab=AI 短剧工坊)"),
              std::string::npos)
        << line;
    // The log is the search's own account; this line comes from the program whose tab was
    // switched.
    EXPECT_TRUE(w.child->expect("tab AI 短剧工坊", 5s));
}

TEST_F(DramaTab, SelectedBlankTabAndTheFourWindowLimit) {
    {
        // The second tab would match, but the selected one is blank, and that decides first.
        ProbeWindow w = open("Start - Chromium", {"--tabs", "新标签页|短剧", "--selected", "0"});
        wait_accessible(w, "Start - Chromium");
        EXPECT_FALSE(search());
        EXPECT_NE(last_log_line().find("topmost selected tab is blank new tab -> allow open"), std::string::npos);
    }
    {
        // Opened first, so it ends up at the bottom, and it is the only window with a 短剧 tab. The
        // loop then opens Page 4 down to Page 1, leaving Page 1 on top. The result is false
        // because the matching tab sits in the fifth window, although the log line still counts
        // five.
        ProbeWindow fifth = open("Page 5", {"--tabs", "A|短剧", "--selected", "0"});
        std::vector<ProbeWindow> front;
        for (int i = 4; i >= 1; --i) front.push_back(open("Page " + std::to_string(i), {"--tabs", "B|C"}));
        wait_accessible(front.back(), "Page 1");
        wait_active(front.back().xid);
        EXPECT_FALSE(search());
        EXPECT_NE(last_log_line().find("no existing drama tab across 5 browser windows"), std::string::npos)
            << last_log_line();
    }
}

TEST_F(DramaTab, ChromiumShowingTheWorkshopIsFoundByTitle) {
    if (!util::find_program("chromium")) GTEST_SKIP() << "chromium is not installed";
    test::TempDir profile;
    test::write_file(profile.path() / "workshop.html", "<meta charset=utf-8><title>AI 短剧工坊</title>workshop");
    // A profile folder of its own keeps this start from handing the page to a Chromium that is
    // already running.
    test::Child browser({"chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                         "--disable-gpu", "--user-data-dir=" + (profile.path() / "profile").string(),
                         "--new-window", "file://" + (profile.path() / "workshop.html").string()},
                        {{"DISPLAY", session_->x().display()}});
    std::string id;
    const auto end = std::chrono::steady_clock::now() + 60s;
    // xdotool prints nothing until a visible window carries the title, so an empty id means the
    // page is not up yet.
    while (id.empty() && std::chrono::steady_clock::now() < end) {
        id = session_->x().run({"xdotool", "search", "--onlyvisible", "--name", "短剧工坊"});
        if (id.empty()) std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(id.empty()) << browser.error_output();
    // This title has no priority and covers the browser, so the search has to raise Chromium from
    // behind it.
    ProbeWindow front = open("Docs");
    wait_active(front.xid);
    EXPECT_TRUE(search());
    EXPECT_NE(last_log_line().find("fast-path foregrounded chromium (AI 短剧工坊"), std::string::npos) << last_log_line();
    // strtoull stops at the first character that is not a digit, so if xdotool lists several
    // windows, the first is used.
    const uint64_t chromium_window = std::strtoull(id.c_str(), nullptr, 10);
    wait_active(chromium_window);
    EXPECT_EQ(session_->active_window(), chromium_window);
}

}  // namespace
}  // namespace tq::core
