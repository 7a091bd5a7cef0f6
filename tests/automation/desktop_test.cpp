// The desktop agent against a real X desktop (Xvfb, openbox, the AT-SPI bus)
// and a small GTK window that reports every click, key and text it gets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "automation/desktop_observe.hpp"
#include "automation/desktop_fixture.hpp"
#include "automation/gui_executor.hpp"
#include "platform/desktop.hpp"
#include "support/command_harness.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

// Requests are written with designated initializers; the fields left out
// take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopSession;
using test::ProbeWindow;

using Desktop = DesktopFixture;

// Drives live GTK probe windows through the observer, the executor and the command table, and
// compares what a step reports with what the window itself received. A test launches a probe,
// waits in observe_front until that probe is in front with enough controls listed, then acts on
// coordinates taken from the observation or from the probe's own area. The probe's output, read
// with expect, shows that an event arrived, so a step waits for its line before relying on the
// effect. The session and its X server outlive a single window, which is why tests first wait for
// their own probe's process id.
TEST_F(Desktop, ObservesWindowsControlsAndSensitiveTitles) {
    ProbeWindow w = probe({"--title", "Probe One"});
    DesktopObservation obs = observe_front(w, 3);
    EXPECT_EQ(obs.foregroundTitle, "Probe One");
    EXPECT_EQ(obs.foregroundClass, "Tq_gui_probe");
    EXPECT_EQ(obs.foregroundPid, w.pid);
    ASSERT_TRUE(obs.foregroundRect);
    EXPECT_GT(obs.foregroundRect->right - obs.foregroundRect->left, 600);
    EXPECT_FALSE(obs.suspiciousModal);
    ASSERT_FALSE(obs.visibleWindows.empty());
    EXPECT_EQ(obs.visibleWindows.front().hwnd, static_cast<int64_t>(w.xid));  // front to back
    EXPECT_EQ(session_->active_window(), w.xid);
    const DesktopControl* save = control_named(obs, "保存");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->className, "UIA:Button");
    EXPECT_EQ(save->hwnd, static_cast<int64_t>(w.xid));
    EXPECT_GE(save->rect.left, obs.foregroundRect->left);
    EXPECT_LE(obs.foregroundControls.size(), kMaxForegroundControls);

    // No controls are demanded of the dialogs (minimum 0), because the title of the front window
    // is what marks them as sensitive.
    for (const char* title : {"Windows Security", "Authentication Required", "Confirm Delete"}) {
        ProbeWindow dialog = probe({"--title", title, "--size", "300x200"});
        DesktopObservation seen = observe_front(dialog, 0);
        ASSERT_TRUE(seen.suspiciousModal) << title;
        EXPECT_EQ(*seen.suspiciousModal, std::string("检测到敏感模态弹窗：") + title);
        // The click carries a usable point, so the refusal comes from the dialog in front and not
        // from a missing target. Observing is still allowed in the same state.
        GuiStepResult refused = act({.action = "click", .x = 5, .y = 5});
        EXPECT_EQ(refused.errorCode, "GUI-APR-001") << title;
        EXPECT_EQ(act({.action = "observe"}).status, "succeeded");
    }
}

TEST_F(Desktop, CaptureShowsTheKnownColours) {
    ProbeWindow w = probe({"--title", "Colour Probe"});
    ASSERT_GT(w.area_w, 20);
    observe_front(w, 1);
    DesktopObservation obs = observe_desktop(dir_.path(), true);
    ASSERT_TRUE(obs.screenshotRelPath) << "no capture";
    EXPECT_TRUE(obs.screenshotRelPath->starts_with("exports/gui-captures/screen-"));
    std::string bmp = test::read_file(dir_.path() / *obs.screenshotRelPath);
    // BMP rows are padded to a multiple of four bytes. A screen 1600 pixels wide needs 4800 bytes,
    // which already fits, so the stride equals the row there.
    const size_t stride = (static_cast<size_t>(obs.screenWidth) * 3 + 3) / 4 * 4;
    ASSERT_EQ(bmp.size(), 54 + stride * static_cast<size_t>(obs.screenHeight));
    const int x = w.area_x + w.area_w / 2, y = w.area_y + w.area_h / 2;
    // Rows are stored from the bottom up, so screen row y sits at stored row screenHeight - 1 - y,
    // after 54 header bytes. Without the flip the test would read the mirrored row.
    const char* p = bmp.data() + 54 + static_cast<size_t>(obs.screenHeight - 1 - y) * stride + static_cast<size_t>(x) * 3;
    EXPECT_EQ(static_cast<uint8_t>(p[0]), 0);    // blue
    EXPECT_EQ(static_cast<uint8_t>(p[1]), 0);    // green
    EXPECT_EQ(static_cast<uint8_t>(p[2]), 255);  // red

    auto png = capture_screen_png();
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->screenWidth, 1600);
    // The image is capped at 1024 pixels wide and keeps the screen's proportions: 1000 rows on a
    // 1600-pixel-wide screen become 1000 * 1024 / 1600 = 640.
    EXPECT_EQ(png->imageWidth, 1024u);
    EXPECT_EQ(png->imageHeight, 640u);
    EXPECT_TRUE(png->dataUrl.starts_with("data:image/png;base64,iVBORw0KGgo"));

    // A workspace that cannot hold the capture folder still observes.
    test::TempDir blocked;
    // A regular file takes the name of the parent folder, so exports/gui-captures cannot be
    // created below it. The observation then comes back without a path instead of failing.
    test::write_file(blocked.path() / "exports", "a file");
    EXPECT_FALSE(observe_desktop(blocked.path(), true).screenshotRelPath);
}

// One probe serves all the steps, and their order counts: the text typed into the entry
// accumulates, and later expectations include what was typed before.
TEST_F(Desktop, ClicksTypingKeysAndWheelReachTheWindow) {
    ProbeWindow w = probe({"--title", "Input Probe"});
    DesktopObservation obs = observe_front(w, 3);
    ASSERT_NE(control_named(obs, "Cancel"), nullptr);

    // Title and point are both given, and the title wins: the detail names the control and the
    // probe reports its button, not a click at (1, 1).
    GuiStepResult click = act({.action = "click", .controlTitle = "保存", .x = 1, .y = 1});
    EXPECT_TRUE(click.ok) << click.detail;
    EXPECT_TRUE(click.detail.starts_with("已执行 click → 控件「保存」")) << click.detail;
    EXPECT_TRUE(w.child->expect("click 保存", 5s));

    // Ten pixels below Cancel (on the unnamed entry) snaps onto it.
    const DesktopControl* cancel = control_named(obs, "Cancel");
    // The snap distance is measured to the edge of the rectangle, not to its centre. The x is the
    // centre's, so the gap is purely vertical and comes out as exactly 10.
    GuiStepResult snapped = act({.action = "click", .x = cancel->rect.centerX, .y = cancel->rect.bottom + 10});
    EXPECT_NE(snapped.detail.find("（坐标校准 10px）"), std::string::npos) << snapped.detail;
    EXPECT_TRUE(w.child->expect("click Cancel", 5s));

    // Far from every control: the point as given, no label.
    const int ax = w.area_x + w.area_w / 2, ay = w.area_y + w.area_h - 5;
    // With no label to print, the detail has two spaces between the arrow and the coordinates.
    GuiStepResult plain = act({.action = "double_click", .x = ax, .y = ay});
    EXPECT_EQ(plain.detail, fmt::format("已执行 double_click →  ({}, {})", ax, ay));
    EXPECT_TRUE(w.child->expect("area-double 1", 5s));
    act({.action = "right_click", .x = ax, .y = ay});
    EXPECT_TRUE(w.child->expect("area-press 3", 5s));

    GuiStepResult scroll = act({.action = "scroll", .delta = 50});
    EXPECT_EQ(scroll.detail, "已滚动滚轮 delta=50");
    // A positive delta scrolls up. The detail repeats the requested 50, while the probe is awaited
    // for 20 steps.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(w.child->expect("scroll up", 5s)) << i;
    // Leaving delta out scrolls down, and three steps are awaited.
    act({.action = "scroll"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.child->expect("scroll down", 5s)) << i;

    // Chinese and a character beyond the basic plane, typed into the entry.
    // The entry has no name, so the agent would snap onto a button: click it directly.
    const int ex = obs.foregroundRect->left + 300, ey = cancel->rect.bottom + 16;
    session_->x().run({"xdotool", "mousemove", std::to_string(ex), std::to_string(ey), "click", "1"});
    const std::string text = "Ab 你好𝄞!";
    GuiStepResult typed = act({.action = "type_text", .text = text});
    // The count is in code points: A, b, the space, 你, 好, 𝄞 and ! make 7. Counting UTF-16 units
    // would give 8, since 𝄞 takes two.
    EXPECT_EQ(typed.detail, "已注入 Unicode 文本（7 字符）");
    EXPECT_TRUE(w.child->expect("text " + text, 10s));

    // A window that reaches the keys only after a while still gets the
    // characters: it reads the keyboard mapping then, not when they were sent.
    w.child->send("stall 500");
    // The probe must confirm the stall before the typing starts; otherwise it could handle the
    // keys at once and the delayed case would not be exercised.
    ASSERT_TRUE(w.child->expect("stalling", 5s));
    auto desktop = platform::X11Desktop::open();
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(desktop->type_text(U"中文ü", "typing failed"));
    // The probe reports the entry's whole content, so the earlier text comes before the new
    // characters.
    EXPECT_TRUE(w.child->expect("text " + text + "中文ü", 10s));

    // Spaces around the plus signs are ignored. Modifiers go down in the order written and come up
    // in reverse, and the letter arrives as a capital S because Shift is held.
    GuiStepResult keys = act({.action = "keypress", .keys = "ctrl + shift + s"});
    EXPECT_TRUE(keys.ok) << keys.detail;
    for (const char* line : {"press Control_L", "press Shift_L", "press S", "release S", "release Shift_L",
                             "release Control_L"})
        ASSERT_TRUE(w.child->expect(line, 5s)) << line;
}

TEST_F(Desktop, FocusBringsABackWindowForward) {
    ProbeWindow back = probe({"--title", "Notepad Back", "--size", "400x300"});
    ProbeWindow front = probe({"--title", "Front Window", "--size", "400x300"});
    // Waiting for the second window first makes sure the other one is really behind, so the focus
    // step has something to change.
    observe_front(front, 0);
    // The title is matched as a part, without regard to case or outer blanks: "  notepad " finds
    // "Notepad Back".
    GuiStepResult r = act({.action = "focus_window", .windowTitle = "  notepad "});
    EXPECT_TRUE(r.ok) << r.detail;
    EXPECT_EQ(r.detail, "已聚焦窗口：Notepad Back");
    // The window manager activates the window in its own time after the request, so the active
    // window is polled for up to ten seconds.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (session_->active_window() != back.xid && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session_->active_window(), back.xid);
}

TEST_F(Desktop, CommandsAgainstTheDesktop) {
    ProbeWindow w = probe({"--title", "Command Probe"});
    observe_front(w, 3);
    test::CommandHarness h;
    json::Json obs = h.ok("gui_observe_screen", {{"captureScreenshot", false}});
    EXPECT_EQ(obs["foregroundTitle"], "Command Probe");
    EXPECT_EQ(obs["visibleWindows"][0]["hwnd"], static_cast<int64_t>(w.xid));
    // The control is found although the case differs: "apply" presses the button Apply. The audit
    // entry below keeps the spelling of the request.
    json::Json click = h.ok("gui_execute_action", {{"request", {{"action", "click"}, {"controlTitle", "apply"}}}});
    EXPECT_EQ(click["status"], "succeeded");
    EXPECT_TRUE(w.child->expect("click Apply", 5s));
    EXPECT_EQ(h.ok("gui_list_audit")[0]["targetSummary"], "control:apply");
}

}  // namespace
}  // namespace tq::automation
