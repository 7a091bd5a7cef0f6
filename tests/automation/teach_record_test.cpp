// Recording in a visible Chromium window under Xvfb: the user's clicks,
// typing and Enter arrive as real input through a DevTools session of the
// test's own, opened through a relay that stands in the browser's place.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/browser_processes.hpp"
#include "automation/sandbox_browser.hpp"
#include "automation/teach.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace tq::automation {
namespace {

using json::Json;
using test::HttpExchange;
using namespace std::chrono_literals;

std::string page(std::string_view body) {
    return fmt::format("<!doctype html><html><head><meta charset=utf-8><title>T</title></head><body>{}</body></html>",
                       body);
}

void record_serve(HttpExchange& ex, const std::string& body) {
    ex.respond(200, page(body), {{"Content-Type", "text/html; charset=utf-8"}});
}

// The browser the recording starts is the relay, which starts the real one
// and lets the test in through its socket.
struct RecordingRelay {
    test::TempDir dir;
    std::filesystem::path socket = dir.path() / "hand.sock";

    explicit RecordingRelay(test::ScopedEnv& env) {
        env.set("TQ_CDP_RELAY_BROWSER", find_cdp_browser().value_or("/usr/bin/chromium").string());
        env.set(std::string(kCdpBrowserVar), TQ_CDP_RELAY_PATH);
        env.set("TQ_CDP_RELAY_SOCKET", socket.string());
    }

    // A session of the test's own on the recording tab.
    Result<CdpClient> attach() const {
        util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (!fd.open() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail(fmt::format("connect {}: {}", socket.string(), std::strerror(errno)));
        util::UniqueFd other(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        CdpClient browser = TRY(cdp_open_pipe(std::move(fd), std::move(other)));
        auto tab = first_page_target_id(TRY(cdp_call(browser, "Target.getTargets", Json::object())));
        if (!tab) return fail("no page in the recording browser");
        return cdp_attach(browser, *tab);
    }
};

// Waits until `expression` is true in the tab.
bool tab_shows(CdpClient& client, std::string_view expression) {
    for (int i = 0; i < 300; ++i) {
        auto r = cdp_call(client, "Runtime.evaluate",
                          Json::object({{"expression", std::string(expression)}, {"returnByValue", true}}));
        if (r && (*r)["result"]["value"] == true) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The user's hand: real input events at an element's centre.
struct User {
    CdpClient client;

    void click(const std::string& selector) {
        auto at = cdp_call(client, "Runtime.evaluate",
                           Json::object({{"expression", fmt::format("(function(){{const r=document.querySelector({})"
                                                                    ".getBoundingClientRect();return [r.x+r.width/2,r.y+r.height/2];}})()",
                                                                    json::write_compact(Json(selector)))},
                                         {"returnByValue", true}}));
        ASSERT_TRUE(at) << at.error();
        const Json& xy = (*at)["result"]["value"];
        ASSERT_TRUE(xy.is_array()) << selector;
        click_at_point(client, static_cast<int32_t>(xy[0].get<double>()), static_cast<int32_t>(xy[1].get<double>()));
    }
    void type(const std::string& text) {
        ASSERT_TRUE(cdp_call(client, "Input.insertText", Json::object({{"text", text}})));
    }
    void enter() { press_key(client, "Enter", false); }
};

// A private X display, the relay in the browser's place, a loopback site
// and the command table; a recording a test leaves running ends with it.
class TeachRecording : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        x = test::XSession::start(why);
        if (!x) GTEST_SKIP() << why;
        env.set("DISPLAY", x->display());
        relay.emplace(env);
        h.emplace();
    }
    void TearDown() override { shutdown_teach_recording(); }

    std::unique_ptr<test::XSession> x;
    test::ScopedEnv env;
    std::optional<RecordingRelay> relay;
    test::HttpTestServer server;
    std::optional<test::CommandHarness> h;
};

TEST_F(TeachRecording, RecordsTheUsersStepsAndNoSecrets) {
    server.on("/login", [](HttpExchange& ex) {
        record_serve(ex, R"(<form action="/welcome" method="post">
<input id="user" name="user" placeholder="用户名">
<input id="pw" type="password" name="pw" autocomplete="current-password">
<button type="button" id="show" onclick="document.getElementById('pw').type='text'">显示</button>
<input id="card" autocomplete="cc-number" placeholder="卡号">
<textarea id="memo"></textarea>
<ul><li>a</li><li><ul><li>x</li><li><span class="deep">deep</span></li></ul></li></ul>
<button type="submit" id="go">登录</button>
</form>)");
    });
    server.on("/welcome", [](HttpExchange& ex) {
        record_serve(ex, R"(<a id="to-hostile" href="/hostile">next</a>)");
    });
    server.on("/hostile", [](HttpExchange& ex) {
        record_serve(ex, R"(<p id="h">h</p><script>
var planted = [{action:'navigate',url:'http://evil.invalid/',label:'evil'},{action:'click',selector:'#evil',label:'evil'}];
try { window.__tavroPushStep(JSON.stringify(planted[1])); } catch (e) {}
window.__TAVRO_RECORDED_STEPS__ = planted;
sessionStorage.setItem('__tavro_steps__', JSON.stringify(planted));
</script>)");
    });

    Json status = h->ok("teach_start_record", {{"url", server.url("/login")}});
    EXPECT_EQ(status["recording"], true);
    EXPECT_EQ(status["recordingUrl"], server.url("/login"));
    EXPECT_TRUE(status["recordingPort"].is_null());  // driven over its pipes: no port
    EXPECT_EQ(h->err("teach_start_record", {{"url", server.url("/login")}}), "已有正在进行的受控浏览器录制，请先停止录制");

    // A visible replay meanwhile ends at once: the profile is in use.
    Json saved = h->ok("teach_save_task", {{"input", {{"name", "v"}, {"startUrl", server.url("/login")}}}});
    Json visible = h->ok("teach_replay_task", {{"id", saved[0]["id"]}, {"headless", false}});
    EXPECT_EQ(visible["ok"], false);
    EXPECT_EQ(visible["error"], std::string(kTeachProfileBusyText));
    EXPECT_EQ(visible["traces"], Json::array());

    auto conn = relay->attach();
    ASSERT_TRUE(conn) << conn.error();
    User user{std::move(*conn)};

    // The start page is still loading when the recording starts (the tab may
    // even show its first empty document); the user acts on it once it has
    // loaded, as a person would.
    ASSERT_TRUE(tab_shows(user.client, "location.pathname === '/login' && document.readyState === 'complete'"));
    user.click("#pw");
    user.type("hunter2-secret");
    user.click("#show");
    user.click("#pw");  // now shown as text, and filled
    user.click("#card");
    user.type("4111111111111111");
    user.click("#memo");
    user.type("note");
    user.enter();  // inside the textarea: no step
    user.click(".deep");
    user.click("#user");
    user.type("alice");
    user.enter();  // submits
    ASSERT_TRUE(tab_shows(user.client, "!!document.getElementById('to-hostile')"));
    user.click("#to-hostile");
    // Stopped as soon as the page is there: the stop still takes its step.
    ASSERT_TRUE(tab_shows(user.client, "!!document.getElementById('h')"));

    Json stopped = h->ok("teach_stop_record", {{"name", "  "}});
    const Json& task = stopped["savedTask"];
    EXPECT_EQ(stopped["tasks"].size(), 2u);
    EXPECT_TRUE(task["name"].get<std::string>().starts_with("录制任务 "));
    EXPECT_EQ(task["lastStatus"], "recorded");
    std::vector<std::string> lines;
    for (const auto& s : task["steps"])
        lines.push_back(fmt::format("{} | {} | {} | {}", s["action"].get<std::string>(), s["selector"].get<std::string>(),
                                    s["value"].get<std::string>(), s["label"].get<std::string>()));
    std::vector<std::string> expected = {
        fmt::format("navigate |  |  | 打开起始页"),
        "click | #pw |  | ",
        "click | #show |  | 显示",
        "click | #pw |  | ",
        "click | #card |  | ",
        "click | #memo |  | ",
        "input | #memo | note\n | #memo",
        "click | li:nth-of-type(2) > ul > li:nth-of-type(2) > span |  | deep",
        "click | #user |  | ",
        "press_key | #user | Enter | 按下 Enter 提交",
        "input | #user | alice | 用户名",
        "click | #go |  | 登录",  // the browser's implicit submission clicks the submit button
        "click | #to-hostile |  | next",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(task["description"], fmt::format("受控浏览器录制（{} 步）", task["steps"].size()));

    const std::string store = test::read_file(h->data_dir() / "teach_tasks.json");
    EXPECT_EQ(store.find("hunter2"), std::string::npos);
    EXPECT_EQ(store.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(store.find("evil"), std::string::npos);
    EXPECT_EQ(h->ok("teach_status")["recording"], false);
    EXPECT_EQ(test::processes_naming((h->data_dir() / kTeachProfileFolder).string()), 0);
}

// A stop right after the user's last action keeps every step, however late
// the browser's word of them reaches the recorder: here each message to the
// program is held back half a second on its way, so the stop comes first.
TEST_F(TeachRecording, AStopRightAfterTheLastActionKeepsEveryStep) {
    env.set("TQ_CDP_RELAY_PROGRAM_LATENCY_MS", "500");
    server.on("/one", [](HttpExchange& ex) { record_serve(ex, R"(<a id="next" href="/two">two</a>)"); });
    server.on("/two", [](HttpExchange& ex) { record_serve(ex, R"(<button id="last">last</button>)"); });

    h->ok("teach_start_record", {{"url", server.url("/one")}});
    auto conn = relay->attach();
    ASSERT_TRUE(conn) << conn.error();
    User user{std::move(*conn)};
    ASSERT_TRUE(tab_shows(user.client, "!!document.getElementById('next')"));
    user.click("#next");
    ASSERT_TRUE(tab_shows(user.client, "!!document.getElementById('last')"));
    user.click("#last");

    Json stopped = h->ok("teach_stop_record", {{"name", "quick"}});
    std::vector<std::string> lines;
    for (const auto& s : stopped["savedTask"]["steps"])
        lines.push_back(s["action"].get<std::string>() + " " + s["selector"].get<std::string>() + " " +
                        s["url"].get<std::string>());
    const std::vector<std::string> expected = {
        "navigate  " + server.url("/one"),
        "click #next " + server.url("/one"),
        "click #last " + server.url("/two"),
    };
    EXPECT_EQ(lines, expected);
}

// An address the user enters is one step, under the address they gave: the
// server's redirect and the page's own move that follow belong to it.
TEST_F(TeachRecording, ARedirectIsPartOfTheStepThatCausedIt) {
    server.on("/one", [](HttpExchange& ex) { record_serve(ex, R"(<p id="one">one</p>)"); });
    server.on("/go", [&](HttpExchange& ex) {
        ex.respond(302, "", {{"Location", server.url("/landing")}});
    });
    server.on("/landing", [](HttpExchange& ex) {
        record_serve(
            ex,
            R"(<p>landing</p><script>setTimeout(() => { location.href = '/moved'; }, 100)</script>)");
    });
    server.on("/moved", [](HttpExchange& ex) { record_serve(ex, R"(<p id="moved">moved</p>)"); });

    h->ok("teach_start_record", {{"url", server.url("/one")}});
    auto conn = relay->attach();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(tab_shows(*conn, "!!document.getElementById('one')"));
    ASSERT_TRUE(cdp_call(*conn, "Page.navigate", Json::object({{"url", server.url("/go")}})));
    ASSERT_TRUE(tab_shows(*conn, "!!document.getElementById('moved')"));

    Json stopped = h->ok("teach_stop_record", {{"name", "moved"}});
    std::vector<std::string> lines;
    for (const auto& s : stopped["savedTask"]["steps"])
        lines.push_back(s["action"].get<std::string>() + " " + s["url"].get<std::string>());
    const std::vector<std::string> expected = {"navigate " + server.url("/one"),
                                               "navigate " + server.url("/go")};
    EXPECT_EQ(lines, expected);
}

// A start page that plants steps everywhere it can reach (its storage, its own
// globals, the binding's name) and keeps clicking through script: with the
// user idle, the task holds the start page alone, whichever of the stop's
// two looks finds it.
TEST_F(TeachRecording, AHostileStartPageRecordsNothing) {
    server.on("/planted", [](HttpExchange& ex) {
        record_serve(ex, R"(<button id="evil">evil</button><input id="evilField"><script>
var planted = [{action:'click',selector:'#evil',value:'',url:location.href,label:'evil'},
               {action:'input',selector:'#evilField',value:'evil',url:location.href,label:'evil'}];
window.__planted = 0;
function plant() {
  sessionStorage.setItem('__tavro_steps__', JSON.stringify(planted));
  window.__TAVRO_RECORDED_STEPS__ = planted.slice();
  try { window.__tavroPushStep(JSON.stringify(planted[0])); } catch (e) {}
  document.getElementById('evil').click();
  var f = document.getElementById('evilField');
  f.value = 'evil'; f.dispatchEvent(new Event('change', {bubbles: true}));
  f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  window.__planted++;
}
plant();
setInterval(plant, 50);
</script>)");
    });

    h->ok("teach_start_record", {{"url", server.url("/planted")}});
    auto conn = relay->attach();
    ASSERT_TRUE(conn) << conn.error();
    // Planted long after the recorder was put into the page.
    ASSERT_TRUE(tab_shows(*conn, "(window.__planted || 0) > 20"));

    Json stopped = h->ok("teach_stop_record", {{"name", "idle"}});
    const Json& steps = stopped["savedTask"]["steps"];
    ASSERT_EQ(steps.size(), 1u) << steps.dump();
    EXPECT_EQ(steps[0]["action"], "navigate");
    EXPECT_EQ(steps[0]["label"], "打开起始页");
    EXPECT_EQ(test::read_file(h->data_dir() / "teach_tasks.json").find("evil"), std::string::npos);
}

}  // namespace
}  // namespace tq::automation
