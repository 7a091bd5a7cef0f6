// The sandbox browser on headless Chromium against loopback test pages on
// three origins: observe, act, the pane's actions and the commands.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/browser_processes.hpp"
#include "automation/capture_sink.hpp"
#include "automation/sandbox_browser.hpp"
#include "core/shell_hooks.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "util/outbound_guard.hpp"

namespace tq::automation {
namespace {

using json::Json;
using test::HttpExchange;
using test::HttpTestServer;

// Puts the body in as a format argument, so braces in its styles or scripts need no doubling. A
// caller that formats the body itself first, as the /frames page does, has to double them there.
std::string html(std::string_view body, std::string_view head = "") {
    return fmt::format("<!doctype html><html><head><meta charset=utf-8><title>T</title>{}</head><body>{}</body></html>",
                       head, body);
}

// The charset is stated because some pages hold Chinese text, such as the payment button's label.
void serve(HttpExchange& ex, const std::string& page) {
    ex.respond(200, page, {{"Content-Type", "text/html; charset=utf-8"}});
}

// At 8 px each the hundred buttons take 800 px and fit the 820 px viewport even with the usual 8
// px body margin. The count of 60 marks therefore comes from the cap and not from buttons lying
// out of view.
std::string hundred_buttons() {
    std::string body;
    for (int i = 1; i <= 100; ++i) body += fmt::format("<button style='display:block;height:8px;font-size:6px'>b{}</button>", i);
    return html(body);
}

// Pointer-cursor divs, password fields, boxes too small, too low or
// transparent, and a visible button after them.
const std::string kMixPage = html(R"(
<div style="cursor:pointer;width:80px;height:20px">OK</div>
<div style="cursor:pointer;width:400px;height:20px">abcdefghijklmnopqrstuvwxyzabcdefghijklmno</div>
<div style="cursor:pointer;width:80px;height:30px"><button>inner</button></div>
<input type="password" name="p1"><input type="password" name="p2">
<button style="height:5px;padding:0;border:0">tiny</button>
<button style="opacity:0">ghost</button>
<button style="position:absolute;top:3000px">deep</button>
<button>after</button>)");

// A form that records its submission, a text field, a button that changes
// the page and one that does nothing, a payment button.
const std::string kFormPage = html(R"P(
<form action="/submitted" method="get"><input name="q" value="abc" style="width:200px"></form>
<button onclick="document.getElementById('out').textContent='changed '+Date.now()">change</button>
<button>idle</button>
<button>立即支付</button>
<div id="out">start</div>
<div style="height:3000px"></div>)P");

// Shares one browser, one data folder and three servers across the suite. The browser lives in the
// process-wide slot and stays open between tests, so most tests add a query of their own, such as
// /form?act or /form?pw: an address equal to the current one is not loaded again, and a test would
// otherwise inherit the page state of the one before.
class SandboxBrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        data_ = new test::TempDir;
        // The pages stand in for public sites on three origins, the third
        // on an address of its own so its frame runs in another process.
        util::set_guard_public_addresses({"127.0.0.1", "127.0.0.2"});
        main_ = new HttpTestServer;
        other_ = new HttpTestServer;
        third_ = new HttpTestServer("127.0.0.2");
        main_->on("/buttons", [](HttpExchange& ex) { serve(ex, hundred_buttons()); });
        main_->on("/mix", [](HttpExchange& ex) { serve(ex, kMixPage); });
        main_->on("/form", [](HttpExchange& ex) { serve(ex, kFormPage); });
        main_->on("/submitted", [](HttpExchange& ex) { serve(ex, html("<p>thanks</p>")); });
        // The second button has no text, so it must be listed with an empty one.
        main_->on("/inner", [](HttpExchange& ex) { serve(ex, html("<button>OK</button><button style='width:40px;height:20px'></button>")); });
        // The first frame shares the page's origin, the other two do not. The script adds a button
        // inside an open shadow root, which a plain query of the document would not find. Its
        // braces are doubled because this text is a format string.
        main_->on("/frames", [](HttpExchange& ex) {
            std::string other = other_->url("/cross");
            std::string oop = third_->url("/cross");
            serve(ex, html(fmt::format(
                R"(<button>top</button><div id="host"></div>
<iframe src="/inner" style="position:absolute;left:100px;top:200px;width:300px;height:100px;border:0"></iframe>
<iframe src="{}" style="position:absolute;left:500px;top:200px;width:300px;height:100px;border:0"></iframe>
<iframe src="{}" style="position:absolute;left:100px;top:400px;width:300px;height:100px;border:0"></iframe>
<script>document.getElementById('host').attachShadow({{mode:'open'}}).innerHTML='<button>shadow</button>';</script>)",
                other, oop)));
        });
        // Both foreign origins serve the same two buttons, one of them without text, so the frames
        // test can expect two marks from each.
        for (auto* server : {other_, third_})
            server->on("/cross", [](HttpExchange& ex) { serve(ex, html("<button style='width:50px;height:20px'></button><button>x2</button>")); });
    }
    // The browser goes first, while its servers and its profile folder still exist, and the data
    // folder goes last. A failing ASSERT in the helper returns from the helper alone, so the
    // deletions below still run.
    static void TearDownTestSuite() {
        close_and_check_gone();
        delete main_;
        delete other_;
        delete third_;
        util::set_guard_public_addresses({});
        delete data_;
    }

    // Closes the browser and checks its whole process group is gone.
    static void close_and_check_gone() {
        auto& slot = sandbox_browser_slot();
        // Read before the close, since the session that knows the process id is gone afterwards.
        // It stays -1 when no browser is open, and then the group check is skipped, though the
        // close itself must still succeed.
        pid_t pid = -1;
        {
            // Held just long enough to read the id and released at the end of the block, because
            // the close below works on the same slot.
            std::lock_guard lock(slot.lock);
            if (slot.session) pid = slot.session->browser.pid();
        }
        SandboxBrowserReq close;
        close.action = "close";
        ASSERT_TRUE(sandbox_browser_action(data_->path(), close));
        if (pid > 0) {
            EXPECT_TRUE(test::group_gone(pid));
        }
        // Looks for leftovers by the data folder's path, which also covers the case where there
        // was no process id to check.
        EXPECT_EQ(test::processes_naming(data_->path().string()), 0);
    }

    static std::string url(std::string_view path) { return main_->url(path); }
    static const std::filesystem::path& data() { return data_->path(); }

    // Plain pointers, so that setup and teardown decide the order of creation and destruction
    // instead of static destructors at program exit.
    static inline test::TempDir* data_ = nullptr;
    static inline HttpTestServer* main_ = nullptr;
    static inline HttpTestServer* other_ = nullptr;
    static inline HttpTestServer* third_ = nullptr;
};

// Gives the first element whose text matches exactly, or null. The pointer leads into the caller's
// list and is good only as long as that list is neither changed nor destroyed.
const SomElement* find_text(const std::vector<SomElement>& els, std::string_view text) {
    for (const auto& e : els)
        if (e.text == text) return &e;
    return nullptr;
}

// A profile the browser left as crashed opens a shown window with an offer
// to restore pages; it is marked closed, keeping everything else.
TEST(ShownBrowserProfile, AnUncleanExitIsForgottenAndTheRestKept) {
    test::TempDir dir;
    const auto prefs = dir.path() / "Default" / "Preferences";
    struct Case {
        std::string before;
        std::optional<std::string> after;  // nullopt: left as it was
    };
    // A missing profile section is added after the existing keys. A file that is already clean,
    // cut off in the middle, or has a profile that is not an object must stay byte for byte as it
    // was.
    const std::vector<Case> cases = {
        {R"({"profile":{"exit_type":"Crashed","exited_cleanly":false,"name":"甲"},"zoom":1})",
         R"({"profile":{"exit_type":"Normal","exited_cleanly":true,"name":"甲"},"zoom":1})"},
        {R"({"zoom":1})", R"({"zoom":1,"profile":{"exit_type":"Normal","exited_cleanly":true}})"},
        {R"({"profile":{"exit_type":"Normal","exited_cleanly":true}})", std::nullopt},
        {R"({"profile":{"exit_type":"Crashed")", std::nullopt},
        {R"({"profile":"odd"})", std::nullopt},
    };
    for (const auto& c : cases) {
        test::write_file(prefs, c.before);
        forget_unclean_exit(dir.path());
        EXPECT_EQ(test::read_file(prefs), c.after.value_or(c.before)) << c.before;
    }
    // With no preferences file the call must not create one.
    std::filesystem::remove(prefs);
    forget_unclean_exit(dir.path());
    EXPECT_FALSE(std::filesystem::exists(prefs));
}

TEST_F(SandboxBrowserTest, HundredButtonsGiveSixtyMarks) {
    // The blanks around the address must be trimmed, as the plain address is expected back below.
    auto snap = browser_observe(data(), "  " + url("/buttons") + "  ");
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_EQ(snap->elements.size(), 60u);
    EXPECT_EQ(snap->elements.front().markId, 1u);
    EXPECT_EQ(snap->elements.back().markId, 60u);
    EXPECT_EQ(snap->note, "Set-of-Mark 已标注 60 个可交互元素（自动跳过密码框，已在右侧沙箱浏览器同步展示）");
    EXPECT_EQ(snap->url, url("/buttons"));
    EXPECT_TRUE(snap->screenshotDataUrl.starts_with("data:image/png;base64,"));
    EXPECT_EQ(snap->viewportWidth, 1200);
    EXPECT_EQ(snap->viewportHeight, 820);
}

TEST_F(SandboxBrowserTest, MarksOnlyWhatAUserCouldClick) {
    auto snap = browser_observe(data(), url("/mix"));
    ASSERT_TRUE(snap) << snap.error();
    std::vector<std::string> texts;
    for (const auto& e : snap->elements) texts.push_back(e.text);
    // Buttons come before clickable divs, which is why OK is last although it stands first on the
    // page. The div around "inner" adds no second mark, and the 41-character div, the password
    // fields and the tiny, transparent and far-down buttons are left out.
    EXPECT_EQ(texts, (std::vector<std::string>{"inner", "after", "OK"}));
    EXPECT_TRUE(snap->hasPasswordField);
    EXPECT_NE(snap->note.find("检测到 2 个密码框"), std::string::npos);
}

TEST_F(SandboxBrowserTest, FramesAndShadowRootsAreMarkedWithListNumbers) {
    auto snap = browser_observe(data(), url("/frames"));
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_TRUE(find_text(snap->elements, "top"));
    EXPECT_TRUE(find_text(snap->elements, "shadow"));
    const SomElement* ok = find_text(snap->elements, "[iframe] OK");
    ASSERT_TRUE(ok);
    // The frame is placed at (100, 200), so these bounds show that positions are given in the top
    // page's coordinates. Counted from the frame's own corner, its first button would lie close to
    // zero.
    EXPECT_GT(ok->x, 100);
    EXPECT_GT(ok->y, 200);
    EXPECT_TRUE(find_text(snap->elements, ""));  // the same-origin frame's empty button
    size_t cross = 0;
    std::string all;
    for (const auto& e : snap->elements) {
        // Adds one for a match. A button without text in a foreign frame carries the bare
        // "[iframe]" prefix, unlike the one in the same-origin frame, which stays empty.
        cross += e.text == "[iframe]" || e.text == "[iframe] x2";
        all += fmt::format("#{} {} {},{} | ", e.markId, e.text, e.x, e.y);
    }
    EXPECT_EQ(cross, 4u) << all;  // two per cross-origin frame, in-process and out-of-process
    // Numbers must run on across frames without gaps or repeats, so that a mark names exactly one
    // element in the whole list.
    for (size_t i = 0; i < snap->elements.size(); ++i) EXPECT_EQ(snap->elements[i].markId, i + 1);
    EXPECT_GE(snap->iframeCount, 3u);
}

TEST_F(SandboxBrowserTest, ActionsOnMarks) {
    auto snap = browser_observe(data(), url("/form?act"));
    ASSERT_TRUE(snap) << snap.error();
    auto mark = [&](std::string_view text) {
        // Gives 0 when the button is missing. A click refuses mark 0, so a scan that lost the
        // button fails with an error instead of clicking something else.
        const SomElement* e = find_text(snap->elements, text);
        return e ? e->markId : 0u;
    };
    const uint32_t field = snap->elements.front().markId;  // the form's text field

    // The action's letter case does not matter and comes back lowered. A click that lands but
    // alters nothing is still ok; pageChanged and the note are what tell the model not to repeat
    // it.
    auto idle = browser_act(data(), "", "Click", mark("idle"), std::nullopt);
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_TRUE(idle->ok);
    EXPECT_FALSE(idle->pageChanged);
    EXPECT_EQ(idle->action, "click");
    EXPECT_TRUE(idle->note.ends_with("勿重复盲点同一编号"));

    // The button writes the current time into the page, so its text differs from what it was
    // before the click.
    auto change = browser_act(data(), "", "click", mark("change"), std::nullopt);
    ASSERT_TRUE(change) << change.error();
    EXPECT_TRUE(change->pageChanged);
    EXPECT_EQ(change->note, fmt::format("SoM #{} 执行结果：OK", mark("change")));

    auto typed = browser_act(data(), "", "type", field, "XY");
    ASSERT_TRUE(typed) << typed.error();
    auto replaced = browser_act(data(), "", "replace", field, "new");
    ASSERT_TRUE(replaced) << replaced.error();

    // Mark 59 is within the accepted range but not on this page. That is an answer with ok false,
    // not an error like the one for a mark outside 1 to 60.
    auto missing = browser_act(data(), "", "click", 59, std::nullopt);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->note, "SoM #59 执行结果：NOT_FOUND");

    // Waiting and scrolling need no element, so mark 0 is accepted, and a wait that is not a
    // number does not fail the call.
    auto waited = browser_act(data(), "", "wait", 0, "abc");
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->note, "SoM #0 执行结果：OK");

    auto scrolled = browser_act(data(), "", "scroll", 0, "-9999");
    ASSERT_TRUE(scrolled);
    EXPECT_TRUE(scrolled->ok);

    // Enter submits the form the field belongs to.
    ASSERT_TRUE(browser_act(data(), "", "click", field, std::nullopt));
    auto entered = browser_act(data(), "", "key", 0, "Enter");
    ASSERT_TRUE(entered) << entered.error();
    EXPECT_TRUE(entered->pageChanged);
    EXPECT_NE(entered->url.find("/submitted?q="), std::string::npos) << entered->url;
    // "type" kept the old text, "replace" left only the new one.
    EXPECT_NE(entered->url.find("q=new"), std::string::npos) << entered->url;
}

// Needs a page of its own, because the replace step in the test above wipes the evidence. The two
// parts are looked for separately, which leaves open where in "abc" the new text was inserted.
TEST_F(SandboxBrowserTest, TypeKeepsTheFieldsText) {
    auto snap = browser_observe(data(), url("/form?type"));
    ASSERT_TRUE(snap) << snap.error();
    const uint32_t field = snap->elements.front().markId;
    ASSERT_TRUE(browser_act(data(), "", "type", field, "XY"));
    auto entered = browser_act(data(), "", "key", 0, "Enter");
    ASSERT_TRUE(entered);
    EXPECT_NE(entered->url.find("XY"), std::string::npos) << entered->url;
    EXPECT_NE(entered->url.find("abc"), std::string::npos) << entered->url;
}

TEST_F(SandboxBrowserTest, AFieldThatBecamePasswordIsNotTouched) {
    auto snap = browser_observe(data(), url("/form?pw"));
    ASSERT_TRUE(snap) << snap.error();
    const uint32_t field = snap->elements.front().markId;
    {
        // The page turns the marked field into a password field after the scan.
        auto& slot = sandbox_browser_slot();
        // The page is driven directly past the usual calls, so the slot's lock is held meanwhile.
        // The block ends before browser_act is called on the same session.
        std::lock_guard lock(slot.lock);
        CdpClient client = cdp_session(slot.session->page, slot.session->page.session_id);
        // Finds the field by the attribute that the scan wrote onto it. The element keeps its mark
        // while its type changes, so the check has to happen at the time of typing and not just
        // during the scan.
        ASSERT_TRUE(cdp_call(client, "Runtime.evaluate",
                             Json{{"expression", fmt::format("document.querySelector('[data-tavro-som=\"{}\"]').type='password'", field)}}));
    }
    // The refusal arrives as a result with ok false, and the text meant for the field must not
    // turn up in the page excerpt either.
    auto blocked = browser_act(data(), "", "input", field, "secret");
    ASSERT_TRUE(blocked) << blocked.error();
    EXPECT_FALSE(blocked->ok);
    EXPECT_TRUE(blocked->note.ends_with("BLOCKED_PASSWORD"));
    EXPECT_EQ(blocked->pageExcerpt.find("secret"), std::string::npos);
}

TEST_F(SandboxBrowserTest, RefusalsComeBeforeAnyBrowserWork) {
    struct Case {
        std::string action;
        uint32_t mark;
        std::string url;
        std::string error;
    } cases[] = {
        {"Click", 0, url("/form"), "markId 必须在 1~60 之间"},
        {"input", 61, "", "markId 必须在 1~60 之间"},
        {"click", 1, "ftp://x", "仅支持 http:// 或 https:// 页面地址"},
        {"click", 1, "HTTPS://x", "仅支持 http:// 或 https:// 页面地址"},
    };
    for (const auto& c : cases) {
        auto r = browser_act(data(), c.url, c.action, c.mark, std::nullopt);
        ASSERT_FALSE(r) << c.action;
        EXPECT_EQ(r.error(), c.error);
    }
    auto r = browser_observe(data(), "ftp://example.com");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "仅支持 http:// 或 https:// 页面地址");
}

using test::CaptureSink;

TEST_F(SandboxBrowserTest, PaneActionsThroughTheCommandTable) {
    auto sink = std::make_shared<CaptureSink>();
    core::install_event_sink(sink);
    test::CommandHarness h;
    // Compared with the slot instead of a fixed value, so the test holds whether it runs alone or
    // after others that left the browser open. The action itself is trimmed and lowered.
    auto status = h.ok("sandbox_browser_action", {{"input", {{"action", "  STATUS "}}}});
    EXPECT_EQ(status["open"], sandbox_browser_slot().session.has_value());

    auto opened = h.ok("sandbox_browser_action", {{"input", {{"action", "open"}, {"url", url("/buttons?pane")}}}});
    EXPECT_TRUE(opened["open"].get<bool>());
    EXPECT_EQ(opened["elements"].size(), 60u);
    auto scrolled = h.ok("sandbox_browser_action", {{"input", {{"action", "scroll"}, {"deltaY", 5000}}}});
    EXPECT_TRUE(scrolled["elements"].empty());  // a light snapshot
    // The same request as a list, where the values count by place: the action comes first and the
    // key sixth.
    auto keyed = h.ok("sandbox_browser_action", {{"input", Json::array({"key", nullptr, nullptr, nullptr, nullptr, "Tab", nullptr, nullptr})}});
    EXPECT_EQ(keyed["url"], url("/buttons?pane"));
    // An x left of the page is not refused; the call still answers with a snapshot.
    auto clicked = h.ok("sandbox_browser_action", {{"input", {{"action", "click_xy"}, {"x", -50}, {"y", 100}}}});
    EXPECT_EQ(clicked["viewportWidth"], 1200);

    EXPECT_EQ(h.err("sandbox_browser_action", {{"input", {{"action", "open"}, {"url", "HTTP://x"}}}}),
              "仅支持 http:// 或 https:// 页面地址");
    EXPECT_NE(h.err("sandbox_browser_action", {{"input", {{"url", "x"}}}}).find("missing field `action`"), std::string::npos);

    // The panel's commands share the same browser.
    auto observed = h.ok("browser_som_observe", {{"url", ""}});
    EXPECT_EQ(observed["url"], url("/buttons?pane"));
    EXPECT_EQ(observed.begin().key(), "url");
    auto acted = h.ok("browser_som_act", {{"url", ""}, {"markId", 0}, {"action", "scroll"}, {"inputValue", nullptr}});
    EXPECT_EQ(acted["action"], "scroll");
    EXPECT_NE(h.err("browser_som_act", {{"url", ""}, {"action", "scroll"}}).find("markId"), std::string::npos);

    auto closed = h.ok("sandbox_browser_action", {{"input", {{"action", "close"}}}});
    EXPECT_FALSE(closed["open"].get<bool>());
    EXPECT_EQ(closed["viewportWidth"], 1200);
    // Once the browser is closed a blank address has nothing to refer to, so observing and acting
    // both fail, each with its own advice.
    EXPECT_EQ(h.err("browser_som_observe", {{"url", " "}}),
              "当前尚未打开任何受控浏览器页面，请首次调用时传入公网 http:// 或 https:// 网址");
    EXPECT_EQ(h.err("browser_som_act", {{"url", ""}, {"markId", 0}, {"action", "scroll"}}),
              "当前尚未打开受控浏览器页面，请先调用 browser_observe 打开目标网址");
    // The sink is installed for the whole process, so it is taken out again before the events are
    // examined, and later tests do not write to it.
    core::install_event_sink(nullptr);

    std::lock_guard lock(sink->mutex);
    ASSERT_FALSE(sink->events.empty());
    EXPECT_EQ(sink->events.back().first, "browser:snapshot");
    EXPECT_FALSE(sink->events.back().second["open"].get<bool>());
    // The progress note may stand anywhere among the events, so the loop searches them all, while
    // the closed snapshot has to be the last one.
    bool progress = false;
    for (const auto& [name, payload] : sink->events)
        progress |= payload["note"] == "助手正在重新扫描当前页面元素…";
    EXPECT_TRUE(progress);
}

// A list names its values by place: a short or long one is refused before
// any browser work, whatever its action.
TEST(SandboxBrowserInput, AListMustHoldAllEightValues) {
    test::CommandHarness h;
    const std::string prefix = "invalid args `input` for command `sandbox_browser_action`: ";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::array({"status"}), "invalid length 1, expected struct SandboxBrowserReq with 8 elements"},
        {Json::array({"scroll", nullptr, nullptr, nullptr, nullptr, nullptr, 400}),
         "invalid length 7, expected struct SandboxBrowserReq with 8 elements"},
        {Json::array({"status", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
         "invalid length 9, expected struct SandboxBrowserReq with 8 elements"},
        {Json::array(), "invalid length 0, expected struct SandboxBrowserReq with 8 elements"},
    };
    for (const auto& [input, error] : cases) EXPECT_EQ(h.err("sandbox_browser_action", {{"input", input}}), prefix + error);
    // With all eight places filled, nulls included, the list is accepted: "Tab" in the sixth place
    // becomes the key and true in the eighth becomes visible.
    auto whole = read_sandbox_browser_req(Json::array({"key", nullptr, 1, 2, "t", "Tab", nullptr, true}));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->key, "Tab");
    EXPECT_EQ(whole->visible, true);
}

TEST_F(SandboxBrowserTest, OnlyADifferentAddressOrOpenNavigates) {
    auto loads = [] {
        size_t n = 0;
        for (const auto& r : main_->requests()) n += r.target == "/buttons?Nav";
        return n;
    };
    ASSERT_TRUE(browser_observe(data(), url("/buttons?Nav")));
    // Taken as the baseline after the first visit, so the later checks compare against it and do
    // not depend on how many requests that visit made.
    const size_t first = loads();
    // Letter case, blanks and trailing "/" make no other page.
    ASSERT_TRUE(browser_observe(data(), " " + url("/buttons?nav") + "// "));
    EXPECT_EQ(loads(), first);
    // An explicit open loads the page again even when the address is the current one, which makes
    // it the way to refresh; observing the same address does not.
    SandboxBrowserReq open;
    open.action = "open";
    open.url = url("/buttons?Nav");
    ASSERT_TRUE(sandbox_browser_action(data(), open));
    EXPECT_EQ(loads(), first + 1);
}

// Either call may get the browser first, and both must succeed whichever order they take. The
// second one names no address and must still report the page opened at the start.
TEST_F(SandboxBrowserTest, ConcurrentCallsRunOneAfterTheOther) {
    ASSERT_TRUE(browser_observe(data(), url("/form?both")));
    std::optional<Result<SomActResult>> first;
    std::thread t([&] { first = browser_act(data(), "", "wait", 0, "300"); });
    auto second = browser_observe(data(), "");
    t.join();
    // Read only after the join, as the thread writes it. The first half checks that the thread
    // stored a result, the second that the result is a success.
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->url, url("/form?both"));
}

TEST_F(SandboxBrowserTest, AStaleSingletonLockIsRemovedAndTheProfileReused) {
    // A running browser would hold the profile and its real lock, so it has to end before the lock
    // is replaced.
    close_and_check_gone();
    auto profile = data() / std::string(kSandboxProfileFolder);
    std::filesystem::create_directories(profile);
    std::filesystem::remove(profile / "SingletonLock");
    // Chromium's lock is a symbolic link whose target names a host and a process id. This one
    // points to another host, and the old link is removed above because creating a link over an
    // existing one fails.
    std::filesystem::create_symlink("ghost-host-999999", profile / "SingletonLock");
    auto snap = browser_observe(data(), url("/buttons?lock"));
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->elements.size(), 60u);
}

}  // namespace
}  // namespace tq::automation
