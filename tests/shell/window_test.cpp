// The real window shell in a separate process on a private X display, driven
// through its control lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include <poll.h>
#include <signal.h>

// Before Xlib, whose Status macro would rename our result type.
#include "core/shell_hooks.hpp"
#include "shell/gtk/hotkey_x11.hpp"
#include "platform/desktop.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/x_session.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tq::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WindowShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        session_ = XSession::start(why).release();
        if (!session_) skip_reason_ = new std::string(why);
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        if (!session_) GTEST_SKIP() << "no X display for the window tests: " << *skip_reason_;
        fs::create_directories(dir_.path() / "run");
        fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    }

    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> e = {
            {"DISPLAY", session_->display()},
            {"TAVRO_QENTA_DATA_DIR", (dir_.path() / "data").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"HOME", dir_.path().string()},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"TQ_PROBE_HOTKEY", ""},
        };
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    std::unique_ptr<Child> start_probe(std::map<std::string, std::string> extra = {}) {
        auto c = std::make_unique<Child>(std::vector<std::string>{"dbus-run-session", "--", TQ_SHELL_PROBE_PATH},
                                         env(std::move(extra)));
        EXPECT_TRUE(c->expect("ready", 60s)) << c->error_output();
        return c;
    }

    std::string log_text() {
        std::string all;
        if (!fs::exists(dir_.path() / "data" / "logs")) return all;
        for (const auto& e : fs::directory_iterator(dir_.path() / "data" / "logs")) {
            std::ifstream f(e.path());
            std::stringstream s;
            s << f.rdbuf();
            all += s.str();
        }
        return all;
    }

    // Runs an async function body in the page; its JSON answer.
    static std::string js(Child& c, std::string body) {
        std::replace(body.begin(), body.end(), '\n', ' ');  // one control line
        c.send("js " + body);
        auto line = c.expect("js ", 30s);
        return line ? line->substr(3) : "timeout";
    }

    static std::vector<long> bounds(Child& c) {
        c.send("bounds");
        auto line = c.expect("bounds ", 10s);
        std::istringstream in(line ? line->substr(7) : "");
        std::vector<long> v;
        long n;
        while (in >> n) v.push_back(n);
        return v;
    }

    static bool visible(Child& c) {
        c.send("visible");
        auto line = c.expect("visible ", 10s);
        return line && *line == "visible 1";
    }

    static inline XSession* session_ = nullptr;
    static inline std::string* skip_reason_ = nullptr;
    TempDir dir_;
};

// Waits until `cond` holds, polling.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

// What one frame of a window showed: a grid of small patches read from the
// server, and the share of their pixels that are (almost) black.
struct WindowFrame {
    double black = 0;
    std::array<long, 3> mean{};
};

constexpr std::string_view kMainWindowTitle = "Tavro · Qenta 极简工作站";

xcb_atom_t intern_atom(xcb_connection_t* conn, std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return atom;
}

// Reads the frames of the window titled `title` that maps on `display` after
// this starts, from the moment it maps until `stop`: as fast as the server
// answers, so a frame shown before anything painted is not missed. Reads go
// over XCB with checked replies, so a window going away ends the reading
// without a process-wide X error handler.
std::vector<WindowFrame> read_window_frames(const std::string& display, std::string_view title,
                                            std::stop_token stop, std::atomic<bool>& watching) {
    std::vector<WindowFrame> frames;
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(display.c_str(), &screen_number);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        watching = true;
        return frames;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &substructure);
    const xcb_atom_t name_atom = intern_atom(conn, "_NET_WM_NAME");
    const xcb_atom_t utf8 = intern_atom(conn, "UTF8_STRING");
    watching = true;

    auto titled = [&](xcb_window_t w) {
        auto* reply = xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, name_atom, utf8, 0, 256), nullptr);
        bool same = reply && std::string_view(static_cast<const char*>(xcb_get_property_value(reply)),
                                              xcb_get_property_value_length(reply)) == title;
        free(reply);
        return same;
    };
    auto viewable = [&](xcb_window_t w) {
        auto* reply = xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr);
        bool yes = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return yes;
    };
    xcb_window_t target = XCB_WINDOW_NONE;
    while (!stop.stop_requested() && target == XCB_WINDOW_NONE) {
        xcb_flush(conn);
        pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
        poll(&p, 1, 20);
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                auto* created = reinterpret_cast<xcb_create_notify_event_t*>(e);
                const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                if (!created->override_redirect)
                    xcb_change_window_attributes(conn, created->window, XCB_CW_EVENT_MASK, &structure);
                // Mapped before the selection took: it is already on screen.
                if (!created->override_redirect && viewable(created->window) && titled(created->window))
                    target = created->window;
            } else if (type == XCB_MAP_NOTIFY) {
                auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(e);
                if (mapped->event == mapped->window && titled(mapped->window)) target = mapped->window;
            }
            free(e);
            if (target != XCB_WINDOW_NONE) break;
        }
    }

    constexpr int kGrid = 4, kPatch = 8;
    while (!stop.stop_requested() && target != XCB_WINDOW_NONE) {
        auto* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, target), nullptr);
        if (!geometry) break;
        const int width = geometry->width, height = geometry->height;
        free(geometry);
        xcb_get_image_cookie_t cookies[kGrid * kGrid];
        for (int i = 0; i < kGrid * kGrid; ++i)
            cookies[i] = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, target,
                                       static_cast<int16_t>((i % kGrid + 1) * width / (kGrid + 1) - kPatch / 2),
                                       static_cast<int16_t>((i / kGrid + 1) * height / (kGrid + 1) - kPatch / 2),
                                       kPatch, kPatch, ~0u);
        long pixels = 0, black = 0;
        std::array<long, 3> sum{};
        for (auto cookie : cookies) {
            xcb_generic_error_t* error = nullptr;
            auto* image = xcb_get_image_reply(conn, cookie, &error);
            free(error);
            // 24-bit TrueColor, four bytes a pixel, as the test display is made.
            if (image && image->depth == 24 && xcb_get_image_data_length(image) == kPatch * kPatch * 4) {
                const uint8_t* data = xcb_get_image_data(image);
                for (int px = 0; px < kPatch * kPatch; ++px) {
                    const uint8_t b = data[px * 4], g = data[px * 4 + 1], r = data[px * 4 + 2];
                    sum[0] += r;
                    sum[1] += g;
                    sum[2] += b;
                    ++pixels;
                    if (std::max({r, g, b}) <= 4) ++black;
                }
            }
            free(image);
        }
        if (pixels == 0) break;  // the window went away
        frames.push_back({static_cast<double>(black) / static_cast<double>(pixels),
                          {sum[0] / pixels, sum[1] / pixels, sum[2] / pixels}});
        std::this_thread::sleep_for(2ms);
    }
    xcb_disconnect(conn);
    return frames;
}

TEST_F(WindowShell, OpensCentredAtDefaultSizeShowsThePageAndKeepsAScreenshot) {
    auto c = start_probe();
    ASSERT_TRUE(c->expect("page-called get_bootstrap", 60s)) << c->error_output();
    // Boot goes on past get_bootstrap; the page marks itself ready at its last step.
    EXPECT_TRUE(eventually([&] {
        return js(*c, "return document.getElementById('brandVersion').dataset.state") == "ok \"ready\"";
    }, 30s));
    EXPECT_EQ(js(*c, "return location.origin + ' ' + window.isSecureContext"), "ok \"tavro://localhost true\"");
    auto b = bounds(*c);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[2], 1240);
    EXPECT_EQ(b[3], 820);
    // Centred on the 1600 × 1000 screen, give or take the frame.
    EXPECT_NEAR(b[0] + 620, 800, 20);
    EXPECT_NEAR(b[1] + 410, 500, 40);
    EXPECT_NE(session_->run({"xdotool", "search", "--name", "^Tavro · Qenta 极简工作站$"}), "");

    // The window manager refuses sizes below the minimum.
    std::string id = session_->run({"xdotool", "search", "--name", "^Tavro · Qenta 极简工作站$"});
    id = id.substr(0, id.find('\n'));
    session_->run({"xdotool", "windowsize", "--sync", id, "500", "300"});
    std::this_thread::sleep_for(300ms);
    b = bounds(*c);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_GE(b[2], 960);
    EXPECT_GE(b[3], 640);

    fs::path shot = fs::path(TQ_BUILD_DIR) / "window-screenshot.png";
    c->send("snapshot " + shot.string());
    ASSERT_TRUE(c->expect("snapshot ok", 30s));
    EXPECT_GT(fs::file_size(shot), 1000u);
    c->send("tray tray_quit");
    EXPECT_EQ(c->wait_exit(30s), 0);
}

// Between the window's map and the toolkit's first paint the server shows
// the window's own background: it must be the saved theme's ground, never
// black. Every frame from the map until the page has started is read; a
// light start showed black there, and the dark ground is not black either.
TEST_F(WindowShell, NoFrameFromMapToStartedPageIsBlackInEitherTheme) {
    for (auto [theme, starts] : {std::pair{"light", 3}, std::pair{"dark", 1}}) {
        for (int start = 0; start < starts; ++start) {
            SCOPED_TRACE(fmt::format("{} start {}", theme, start + 1));
            std::atomic<bool> watching{false};
            std::vector<WindowFrame> frames;
            std::jthread reader([&](std::stop_token stop) {
                frames = read_window_frames(session_->display(), kMainWindowTitle, stop, watching);
            });
            ASSERT_TRUE(eventually([&] { return watching.load(); }, 10s));
            auto c = start_probe({{"TQ_PROBE_THEME", theme}});
            ASSERT_TRUE(c->expect("page-called get_bootstrap", 60s)) << c->error_output();
            EXPECT_TRUE(eventually([&] {
                return js(*c, "return document.getElementById('brandVersion').dataset.state") == "ok \"ready\"";
            }, 30s));
            reader.request_stop();
            reader.join();
            ASSERT_FALSE(frames.empty()) << "the window was never seen mapped";
            const auto black =
                std::count_if(frames.begin(), frames.end(), [](const WindowFrame& f) { return f.black >= 0.9; });
            EXPECT_EQ(black, 0) << black << " of " << frames.size() << " frames are black; the first one's mean is "
                                << frames[0].mean[0] << "," << frames[0].mean[1] << "," << frames[0].mean[2];
            c->send("tray tray_quit");
            EXPECT_EQ(c->wait_exit(30s), 0);
        }
    }
}

// The start-up answer is asked for as the document starts, long before the
// page listens: an event sent meanwhile is held, not lost.
TEST_F(WindowShell, EventSentBeforeThePageListensReachesIt) {
    auto c = start_probe({{"TQ_PROBE_EARLY_STEP", "early_tool"}});
    ASSERT_TRUE(c->expect("page-called get_bootstrap", 60s)) << c->error_output();
    EXPECT_TRUE(eventually([&] {
        return js(*c, "return document.getElementById('botStepBar').textContent.includes('early_tool')") == "ok true";
    }, 30s));
}

TEST_F(WindowShell, SavedBoundsRoundTripAndOnlyRestorableOnesApply) {
    {
        auto c = start_probe({{"TQ_PROBE_BOUNDS", "100,80,1000,700"}});
        // GDK learns the frame's place only once the window manager has
        // reparented and configured the window, which may follow "ready".
        std::vector<long> b;
        eventually([&] { return (b = bounds(*c)) == std::vector<long>{100, 80, 1000, 700}; });
        ASSERT_EQ(b, (std::vector<long>{100, 80, 1000, 700}));
        c->send("tray tray_quit");
        auto saved = c->expect("saved ", 30s);
        EXPECT_EQ(saved, "saved 100 80 1000 700");  // no drift by the frame
        EXPECT_EQ(c->wait_exit(30s), 0);
    }
    // A width below the range is ignored as a whole: default size, centred.
    auto c = start_probe({{"TQ_PROBE_BOUNDS", "100,100,959,800"}});
    auto b = bounds(*c);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[2], 1240);
    EXPECT_EQ(b[3], 820);
    EXPECT_NE(b[0], 100);
}

TEST_F(WindowShell, TrayAndCloseToTrayShowHideAndQuit) {
    auto c = start_probe({{"TQ_PROBE_CLOSE_TO_TRAY", "1"}});
    EXPECT_TRUE(visible(*c));
    c->send("tray tray_hide");
    c->expect("done");
    EXPECT_FALSE(visible(*c));
    c->send("icon");
    c->expect("done");
    EXPECT_TRUE(visible(*c));
    c->send("tray tray_hide");
    c->expect("done");
    c->send("tray tray_show");
    c->expect("done");
    EXPECT_TRUE(visible(*c));
    c->send("tray no_such_item");
    c->expect("done");
    EXPECT_TRUE(visible(*c));

    // Closing with close-to-tray on hides the window, saving its bounds.
    c->send("close");
    EXPECT_TRUE(c->expect("saved ", 10s));
    c->expect("done");
    EXPECT_FALSE(visible(*c));
    EXPECT_FALSE(c->wait_exit(500ms));

    // Quitting while a task blocks forever still ends with 0.
    c->send("block");
    ASSERT_TRUE(c->expect("task-blocked"));
    c->send("tray tray_quit");
    EXPECT_EQ(c->wait_exit(30s), 0);
    EXPECT_NE(log_text().find("Tavro Qenta graceful shutdown complete"), std::string::npos);
}

TEST_F(WindowShell, CloseWithoutTrayEndsTheProcess) {
    auto c = start_probe();
    c->send("close");
    EXPECT_EQ(c->wait_exit(30s), 0);
    EXPECT_NE(log_text().find("Tavro Qenta graceful shutdown complete"), std::string::npos);
}

TEST_F(WindowShell, ContextFailureExits101) {
    Child c({TQ_SHELL_PROBE_PATH}, env({{"TQ_PROBE_CONTEXT_FAIL", "1"}}));
    EXPECT_EQ(c.wait_exit(30s), 101);
    EXPECT_NE(c.error_output().find("failed during its creation"), std::string::npos);
}

TEST_F(WindowShell, HotkeyTakenByAnotherClientFailsWithTheRegistrationText) {
    Display* rival = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(rival, nullptr);
    KeyCode y = XKeysymToKeycode(rival, XK_y);
    XGrabKey(rival, y, ControlMask | Mod1Mask, DefaultRootWindow(rival), True, GrabModeAsync, GrabModeAsync);
    XSync(rival, False);

    auto c = start_probe();
    c->send("hotkey Ctrl+Alt+Y");
    auto taken = c->expect("hotkey ", 10s);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->starts_with("hotkey err 全局热键 Ctrl+Alt+Y 注册失败")) << *taken;
    XCloseDisplay(rival);

    c->send("hotkey Ctrl+Alt+U");
    EXPECT_EQ(c->expect("hotkey ", 10s), "hotkey ok Ctrl+Alt+U");
}

// The toolkit pushes and pops its own process-wide X error handler on the
// GTK thread at any time; a grab refused while another handler is in place
// must still be reported as refused.
TEST_F(WindowShell, HotkeyRefusalIsSeenWhateverTheProcessErrorHandler) {
    ScopedEnv display;
    display.set("DISPLAY", session_->display());
    Display* rival = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(rival, nullptr);
    KeyCode y = XKeysymToKeycode(rival, XK_y);
    XGrabKey(rival, y, ControlMask | Mod1Mask, DefaultRootWindow(rival), True, GrabModeAsync, GrabModeAsync);
    XSync(rival, False);

    XErrorHandler original = XSetErrorHandler(nullptr);
    XSetErrorHandler(original);
    std::atomic<bool> stop{false};
    std::thread trap([&] {
        while (!stop) {
            XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
            std::this_thread::sleep_for(200us);
            XSetErrorHandler(previous);
        }
    });
    auto registrar = shell::make_x11_hotkey_registrar();
    auto spec = core::parse_hotkey("Ctrl+Alt+Y");
    ASSERT_TRUE(spec);
    int granted = 0;
    for (int i = 0; i < 40; ++i) {
        auto grab = registrar->grab(*spec, "Ctrl+Alt+Y", [] {});
        if (grab)
            ++granted;
        else
            EXPECT_TRUE(grab.error().ends_with("该组合键已被其他程序占用")) << grab.error();
    }
    stop = true;
    trap.join();
    XSetErrorHandler(original);
    XCloseDisplay(rival);
    EXPECT_EQ(granted, 0);
}

// The hotkey and the desktop agent share one X error router: a grab refused
// while agent calls run (and draw errors of their own) on other connections
// is still reported as refused, and no error of either reaches the
// process-wide handler.
TEST_F(WindowShell, HotkeyRefusalIsKeptWhileDesktopCallsRun) {
    ScopedEnv display;
    display.set("DISPLAY", session_->display());
    Display* rival = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(rival, nullptr);
    XGrabKey(rival, XKeysymToKeycode(rival, XK_y), ControlMask | Mod1Mask, DefaultRootWindow(rival), True,
             GrabModeAsync, GrabModeAsync);
    XSync(rival, False);

    static std::atomic<int> stray{0};
    XErrorHandler original = XSetErrorHandler([](Display*, XErrorEvent*) {
        ++stray;
        return 0;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<bool> agent_gone{false};
    std::thread agent([&] {
        while (!stop) {
            auto desktop = platform::X11Desktop::open();
            if (!desktop) break;
            (void)desktop->describe(0x1fffffff);  // no such window: an error on the agent's own connection
            (void)desktop->client_windows();
            ++calls;
        }
        agent_gone = true;
    });
    auto registrar = shell::make_x11_hotkey_registrar();
    auto spec = core::parse_hotkey("Ctrl+Alt+Y");
    ASSERT_TRUE(spec);
    // Grabs go on until the agent's calls have run beside them: on a busy
    // machine its thread may not get going within twenty grabs.
    for (int i = 0; i < 20 || (calls.load() < 3 && !agent_gone); ++i) {
        auto grab = registrar->grab(*spec, "Ctrl+Alt+Y", [] {});
        ASSERT_FALSE(grab);
        EXPECT_TRUE(grab.error().ends_with("该组合键已被其他程序占用")) << grab.error();
        // Keys no other test takes: a killed probe's grab lasts until the
        // server has read its connection's end.
        auto other = core::parse_hotkey(i % 2 ? "Ctrl+Alt+J" : "Ctrl+Alt+K");
        auto held = registrar->grab(*other, "x", [] {});
        EXPECT_TRUE(held) << i << ": " << held.error();
    }
    stop = true;
    agent.join();
    XSetErrorHandler(original);
    XCloseDisplay(rival);
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(stray.load(), 0);
}

TEST_F(WindowShell, SecondStartOfTheProgramShowsTheFirstWindow) {
    // A desktop session has a session bus. Without one the toolkit's
    // accessibility set-up launches a bus of its own on the display and, on
    // a busy machine, waited on it for over a minute before the window.
    Child bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, desktop_env(session_->display()));
    const auto address = bus.expect("unix:", 15s);
    ASSERT_TRUE(address) << bus.error_output();
    const auto program_env = env({{"DBUS_SESSION_BUS_ADDRESS", *address}});
    Child first({TQ_PROGRAM_PATH}, program_env);
    // The first program's own window: one of an earlier test's killed program
    // can still be on screen until the server has read its connection's end.
    const auto title = std::vector<std::string>{"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                std::to_string(first.pid()), "--name", "^Tavro · Qenta 极简工作站$"};
    // It hears a second start once its wake listener runs, which starts
    // before the hotkey is taken or refused (logged either way).
    ASSERT_TRUE(eventually([&] {
        return !session_->run(title).empty() && log_text().find("Global hotkey") != std::string::npos;
    }, 60s)) << "visible window: [" << session_->run(title) << "] any window of it: ["
             << session_->run({"xdotool", "search", "--all", "--pid", std::to_string(first.pid())})
             << "] still running: " << !first.wait_exit(0s).has_value() << "\nlog:\n"
             << log_text() << "\nerrors:\n" << first.error_output();
    // Hide its window; the window manager may still be settling the first
    // map, so wait until it is not visible.
    ASSERT_TRUE(eventually([&] {
        std::string ids = session_->run(title);
        for (size_t at = 0; at < ids.size();) {
            size_t end = ids.find('\n', at);
            if (end == std::string::npos) end = ids.size();
            if (end > at) session_->run({"xdotool", "windowunmap", "--sync", ids.substr(at, end - at)});
            at = end + 1;
        }
        return session_->run(title).empty();
    }, 15s));

    Child second({TQ_PROGRAM_PATH}, program_env);
    EXPECT_EQ(second.wait_exit(30s), 0) << second.error_output();
    EXPECT_TRUE(eventually([&] { return !session_->run(title).empty(); }, 15s));
    EXPECT_NE(log_text().find("Duplicate instance detected"), std::string::npos);

    // A termination request takes the orderly quit path.
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(30s), 0);
    EXPECT_NE(log_text().find("Tavro Qenta graceful shutdown complete"), std::string::npos);
}

TEST_F(WindowShell, BridgeAnswersRefusesAndDeliversEvents) {
    auto c = start_probe();
    ASSERT_TRUE(c->expect("page-called get_bootstrap", 60s)) << c->error_output();
    const std::string call = "try { return ['ok', await window.__TAVRO_SHELL__.core.invoke(";
    const std::string caught = ")]; } catch (e) { return ['err', e]; }";
    EXPECT_EQ(js(*c, call + "'no_such_command'" + caught), R"(ok ["err","Command no_such_command not found"])");
    auto arg_error = js(*c, call + "'delete_turn', {sessionId: 5}" + caught);
    EXPECT_TRUE(arg_error.starts_with(R"(ok ["err",")")) << arg_error;
    EXPECT_NE(arg_error.find("sessionId"), std::string::npos) << arg_error;
    EXPECT_EQ(js(*c, call + "'delete_turn', {sessionId: 's1'}" + caught), R"(ok ["ok","s1"])");
    // Large answers arrive whole: quotes, backslashes, escapes and line
    // separators included; one past the parking size is fetched, and an event
    // sent after it still reaches the page after it.
    EXPECT_EQ(js(*c, R"(
        const shell = window.__TAVRO_SHELL__;
        const seen = [];
        await shell.event.listen('after_echo', () => seen.push('event'));
        const results = [];
        for (const times of [8000, 40000]) {
          const text = 'q\'"\\ \n\r\t \u2028\u2029 中文 '.repeat(times);
          const back = await shell.core.invoke('echo_args', {text, n: [text.length], thenEmit: 'after_echo'});
          seen.push('answer');
          results.push(back.text === text && back.n[0] === text.length);
        }
        await new Promise((r) => setTimeout(r, 200));
        return [results, seen];)"),
              R"(ok [[true,true],["answer","event","answer","event"]])");
    // A parked answer is given only to a message with the key.
    EXPECT_EQ(js(*c, R"(
        const shell = window.__TAVRO_SHELL__;
        const ask = (message) => window.webkit.messageHandlers.tavroAnswer.postMessage(message).then(() => 'given', () => 'refused');
        const text = 'x'.repeat(300000);
        const pending = shell.core.invoke('echo_args', {text});
        const early = await Promise.all([ask(JSON.stringify({id: 1})), ask('not json')]);
        return [early, (await pending).text === text];)"),
              R"(ok [["refused","refused"],true])");

    // Calls without the key, from the top document or a blob: frame, are refused.
    EXPECT_EQ(js(*c, R"(
        window.webkit.messageHandlers.tavro.postMessage(JSON.stringify({id: 1, cmd: 'keyless_top', args: {}}));
        const blob = new Blob(['<p>frame</p>'], {type: 'text/html'});
        const f = document.createElement('iframe');
        f.src = URL.createObjectURL(blob);
        await new Promise((r) => { f.onload = r; document.body.appendChild(f); });
        const w = f.contentWindow;
        w.webkit.messageHandlers.tavro.postMessage(JSON.stringify({id: 2, cmd: 'from_blob_frame', args: {}}));
        return [w.location.protocol, typeof w.__TAVRO_SHELL__];)"),
              R"(ok ["blob:","undefined"])");
    EXPECT_TRUE(eventually([&] {
        auto log = log_text();
        return log.find("[WARN] Refused page call `keyless_top`") != std::string::npos &&
               log.find("[WARN] Refused page call `from_blob_frame`") != std::string::npos;
    })) << log_text();

    // The policy blocks an inline script and a fetch to another origin.
    EXPECT_EQ(js(*c, R"(
        const seen = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
        let fetched = 'fetched';
        try { await fetch('http://127.0.0.1:9/'); } catch (e) { fetched = 'failed'; }
        await new Promise((r) => setTimeout(r, 200));
        return [window.__inlineRan === true, fetched, seen.sort()];)"),
              R"(ok [false,"failed",["connect-src","script-src-elem"]])");

    // Events reach listeners as {event, payload} until they unlisten.
    EXPECT_EQ(js(*c, R"(
        window.__got = [];
        window.__off = await window.__TAVRO_SHELL__.event.listen('probe_event', (e) => window.__got.push(e));
        return typeof window.__off;)"),
              R"(ok "function")");
    c->send(R"(emit probe_event {"n":1})");
    c->expect("done");
    EXPECT_TRUE(eventually([&] { return js(*c, "return window.__got.length") == "ok 1"; }));
    // Compared as JSON: under a loaded parallel run the page once reported the
    // two keys in the other order (not understood yet); their values are what
    // this checks.
    const std::string got = js(*c, "return window.__got");
    ASSERT_TRUE(got.starts_with("ok ")) << got;
    EXPECT_EQ(nlohmann::json::parse(got.substr(3)),
              nlohmann::json::parse(R"([{"event":"probe_event","payload":{"n":1}}])"));
    js(*c, "window.__off(); return 0");
    c->send(R"(emit probe_event {"n":2})");
    c->expect("done");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(js(*c, "return window.__got.length"), "ok 1");
}

// Without any display the program says why, logs it and ends as a failed
// start, not with an abort.
TEST(ProgramStart, WithoutADisplayExitsOneWithTheReasonLogged) {
    TempDir dir;
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    Child c({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", TQ_PROGRAM_PATH},
            {{"TAVRO_QENTA_DATA_DIR", (dir.path() / "data").string()},
             {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
             {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
             {"HOME", dir.path().string()},
             {"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(c.wait_exit(60s), 1) << c.error_output();
    const std::string reason = "启动 Tavro 桌面端失败: 无法连接到图形显示（DISPLAY）";
    EXPECT_NE(c.error_output().find(reason), std::string::npos) << c.error_output();
    std::string logged;
    for (const auto& e : fs::directory_iterator(dir.path() / "data" / "logs")) {
        std::ifstream f(e.path());
        logged += std::string(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
    EXPECT_NE(logged.find(reason), std::string::npos) << logged;
}

}  // namespace
}  // namespace tq::test
