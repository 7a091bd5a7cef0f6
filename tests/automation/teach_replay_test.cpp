// Replays of taught tasks on headless Chromium against a loopback site.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/tool_dispatch.hpp"
#include "automation/browser_processes.hpp"
#include "automation/capture_sink.hpp"
#include "automation/teach.hpp"
#include "core/service_registry.hpp"
#include "core/shell_hooks.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_port.hpp"
#include "support/model_standin_state.hpp"
#include "support/model_standins.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/register.hpp"

namespace tq::automation {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::HttpExchange;
using test::HttpTestServer;

std::string replay_html(std::string_view body) {
    return fmt::format("<!doctype html><html><head><meta charset=utf-8><title>T</title></head><body>{}</body></html>",
                       body);
}

void replay_serve(HttpExchange& ex, const std::string& page) {
    ex.respond(200, page, {{"Content-Type", "text/html; charset=utf-8"}});
}

const std::string kLogin = replay_html(R"(<form action="/welcome" method="get">
<input id="user" name="user" placeholder="用户名"><input id="password" type="password" name="pw">
<button id="go" type="submit">登录</button></form><p id="note">login page</p>)");

class TeachReplayTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new HttpTestServer;
        server_->on("/login", [](HttpExchange& ex) { replay_serve(ex, kLogin); });
        server_->on("/welcome", [](HttpExchange& ex) {
            replay_serve(ex, replay_html("<h1 id='hi'>欢迎回来</h1><p>Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789</p>"));
        });
        server_->on("/other", [](HttpExchange& ex) { replay_serve(ex, replay_html("<p id='o'>other page</p>")); });
    }
    static void TearDownTestSuite() { delete server_; }

    // The replays' throw-away profiles go to a runtime folder of this test's
    // own, so the check below sees its own browsers and no other program's.
    void SetUp() override {
        fs::create_directories(dir_.path() / "run");
        fs::permissions(dir_.path() / "run", fs::perms::owner_all);
        env_.set("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
    }
    void TearDown() override {
        EXPECT_EQ(test::processes_naming((dir_.path() / "run" / "tavro-qenta" / "tavro-teach-").string()), 0);
    }

    static std::string url(std::string_view path) { return server_->url(path); }

    static TeachTask task(std::string id, std::vector<TeachStep> steps, std::string start = url("/login")) {
        TeachTask t;
        t.id = std::move(id);
        t.name = "n " + t.id;
        t.startUrl = std::move(start);
        t.steps = std::move(steps);
        return t;
    }

    TeachReplayResult replay(const TeachTask& t) { return start_replay_session(dir_.path() / "data", workspace(), t, true); }
    fs::path workspace() const { return dir_.path() / "ws"; }

    static inline HttpTestServer* server_ = nullptr;
    test::TempDir dir_;
    test::ScopedEnv env_;
};

// A loopback address nothing listens on.
std::string closed_address() { return fmt::format("http://127.0.0.1:{}/", tq::test::unused_loopback_port()); }

std::vector<std::string> details(const TeachReplayResult& r) {
    std::vector<std::string> out;
    for (const auto& t : r.traces) out.push_back(t.detail);
    return out;
}

TEST_F(TeachReplayTest, ARecordedLoginSubmitsTheFormAndReportsRedactedText) {
    // As recorded: the password is never a step.
    TeachTask login = task("login", {{"input", "#user", "alice", "", "用户名"},
                                     {"press_key", "#user", "", "", ""},
                                     // The welcome page is waited for by a click on its heading
                                     // (which does nothing), however long the submission takes.
                                     {"click", "#hi", "", "", ""},
                                     {"extract_text", "", "", "", ""},
                                     {"screenshot", "", "", "", ""}});
    TeachReplayResult r = replay(login);
    ASSERT_TRUE(r.ok) << r.error.value_or("") << "\n" << fmt::format("{}", fmt::join(details(r), "\n"));
    EXPECT_EQ(r.stepsExecuted, 6u);
    EXPECT_EQ(r.traces[0].detail, fmt::format("已导航至 {}", url("/login")));
    EXPECT_EQ(r.traces[1].detail, "已输入 #user");
    EXPECT_EQ(r.traces[2].detail, "已按键 Enter");
    bool submitted = false;
    for (const auto& req : server_->requests())
        submitted |= req.target.find("/welcome?user=alice&pw=") != std::string::npos;
    EXPECT_TRUE(submitted);
    ASSERT_EQ(r.extractedTexts.size(), 1u);
    EXPECT_NE(r.extractedTexts[0].find("欢迎回来"), std::string::npos);
    EXPECT_EQ(r.extractedTexts[0].find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    ASSERT_TRUE(r.screenshotPath);
    EXPECT_TRUE(r.screenshotPath->starts_with("exports/teach-login-"));
    EXPECT_GT(fs::file_size(workspace() / *r.screenshotPath), 100u);
    const std::string summary = test::read_file(workspace() / "exports/teach-login-last.txt");
    EXPECT_TRUE(summary.starts_with("Task: n login\nRanAt: ")) << summary;
    EXPECT_NE(summary.find("Steps: 6\n"), std::string::npos);
}

TEST_F(TeachReplayTest, FailuresStopTheRunAtTheirStep) {
    struct Case {
        TeachTask task;
        size_t steps;
        std::string error;
    } cases[] = {
        // The hold lasts across a change of fragment and ends on another page.
        {task("hold", {{"input", "#user", "x", "", "密码"}, {"extract_text", "", "", "", ""}}), 3,
         "SecretHold 安全拦截：当前页面刚填入敏感凭证，在提交或导航离开前禁止脚本提取页面内容。"},
        {task("frag", {{"input", "input[type=PassWord]", "x", "", ""}, {"navigate", "", "", url("/login#f"), ""},
                       {"extract_text", "#note", "", "", ""}}, url("/login#x")),
         4, "SecretHold 安全拦截：当前页面刚填入敏感凭证，在提交或导航离开前禁止脚本提取页面内容。"},
        {task("bad", {{"wait_ms", "", "10", "", ""}, {"Wait", "", "", "", ""}, {"click", "#go", "", "", ""}}), 3,
         "未知回放动作: Wait"},
        {task("gone", {{"click", "#missing", "", "", ""}}), 2, "等待动态元素超时 (5000ms): #missing"},
        // The start address with nothing listening there: the relay carries
        // the browser's connection and reports it failed.
        {task("down", {}, closed_address()), 1, "导航失败: net::ERR_SOCKS_CONNECTION_FAILED"},
        {task("ftp", {}, "ftp://x/"), 0, "受控浏览器仅允许访问 http://、https:// 或本地测试页"},
    };
    for (const auto& c : cases) {
        TeachReplayResult r = replay(c.task);
        EXPECT_FALSE(r.ok) << c.task.id;
        EXPECT_EQ(r.stepsExecuted, c.steps) << c.task.id;
        EXPECT_EQ(r.error.value_or(""), c.error) << c.task.id;
        if (!r.traces.empty()) {
            EXPECT_FALSE(r.traces.back().ok) << c.task.id;
        }
        EXPECT_FALSE(fs::exists(workspace() / fmt::format("exports/teach-{}-last.txt", c.task.id))) << c.task.id;
    }
    // Leaving for another page ends the hold.
    TeachReplayResult left = replay(task("left", {{"input", "#password", "x", "", ""},
                                                  {"navigate", "", "", url("/other"), ""},
                                                  {"extract_text", "#o", "", "", ""}}));
    EXPECT_TRUE(left.ok) << left.error.value_or("");
    EXPECT_EQ(left.extractedTexts, std::vector<std::string>{"other page"});
}

TEST_F(TeachReplayTest, TwoHeadlessReplaysRunAtOnce) {
    TeachTask t = task("twin", {{"extract_text", "#note", "", "", ""}});
    TeachReplayResult a, b;
    std::thread other([&] { a = replay(t); });
    b = replay(t);
    other.join();
    EXPECT_TRUE(a.ok) << a.error.value_or("");
    EXPECT_TRUE(b.ok) << b.error.value_or("");
}

using test::CaptureSink;

TEST_F(TeachReplayTest, TheCommandCountsRunsAndAnnouncesThem) {
    auto sink = std::make_shared<CaptureSink>();
    core::install_event_sink(sink);
    test::CommandHarness h;
    Json list = h.ok("teach_save_task",
                     {{"input", {{"name", "cmd"}, {"startUrl", url("/login")},
                                 {"steps", Json::array({Json::object({{"action", "extract_text"}, {"selector", "#note"}})})}}}});
    const std::string id = list[0]["id"];
    Json result = h.ok("teach_replay_task", {{"id", id}});
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["extractedTexts"], Json::array({"login page"}));
    Json after = h.ok("teach_list_tasks");
    EXPECT_EQ(after[0]["runCount"], 1);
    EXPECT_EQ(after[0]["lastStatus"], "ok");
    EXPECT_FALSE(after[0]["lastRunAt"].get<std::string>().empty());
    EXPECT_EQ(after[0]["updatedAt"], list[0]["updatedAt"]);
    EXPECT_TRUE(fs::exists(workspace::workspace_root(h.state()) / fmt::format("exports/teach-{}-last.txt", id)));
    core::install_event_sink(nullptr);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "teach:done");
    EXPECT_EQ(sink->events[0].second, result);
}

TEST_F(TeachReplayTest, TheAgentsToolReplaysFromTheRunsSnapshotByIdOrName) {
    TeachTask t = task("tool", {{"extract_text", "#note", "", "", ""}});
    const Json tasks = teach_tasks_json({t});
    agents::ToolContext tc;
    tc.data_dir = dir_.path() / "data";
    tc.workspace_root = workspace();
    tc.teach_tasks = &tasks;
    Json by_name = agents::execute_agent_tool("teach.run_task", {{"taskName", " N TOOL "}}, tc);
    EXPECT_EQ(by_name["ok"], true) << by_name.dump();
    EXPECT_EQ(by_name["taskId"], "tool");
    EXPECT_EQ(by_name["extractedTexts"], Json::array({"login page"}));
    Json missing = agents::execute_agent_tool("teach.run_task", {{"taskId", "x"}}, tc);
    EXPECT_EQ(missing, Json::object({{"ok", false}, {"error", "找不到指定的 Teach-a-Task 任务（taskId=x, taskName=）"}}));
}

// The whole agent road: a chat turn in which the model asks for a taught
// task, the desk approves the paused call, the replay runs and the resumed
// run answers with what it extracted.
TEST_F(TeachReplayTest, AChatTurnRunsATaskOnceTheDeskApproves) {
    test::CommandHarness h;
    test::ModelStandin models;
    ASSERT_TRUE(test::use_model_standin(h.state(), models));
    core::install_service_hooks();
    h.ok("teach_save_task", {{"input", {{"name", "查公告"}, {"startUrl", url("/login")},
                                        {"steps", Json::array({Json::object({{"action", "extract_text"}, {"selector", "#note"}})})}}}});
    test::ModelScript ask;
    ask.text = "";
    ask.tool_calls = {{"call_t", "teach_run_task", R"({"taskName":"查公告"})"}};
    models.script(test::Shape::chat, {ask});
    Json session = h.ok("send_chat", {{"sessionId", "s1"}, {"text", "跑一下查公告"}});
    const Json& paused = session["turns"][1];
    ASSERT_EQ(paused["toolTrace"].size(), 1u) << paused.dump();
    EXPECT_EQ(paused["toolTrace"][0]["status"], "PENDING_APPROVAL") << paused.dump();
    auto logins = [] {
        return std::ranges::count_if(server_->requests(), [](const test::RecordedRequest& r) { return r.path == "/login"; });
    };
    const auto before = logins();  // nothing runs before the decision
    const auto tickets = *h.state().tickets.lock();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].tool_name, "teach.run_task");
    EXPECT_EQ(logins(), before);

    models.script(test::Shape::chat, {test::ModelScript{.text = "公告写着 login page"}});
    Json decided = h.ok("resolve_approval_ticket", {{"ticketId", tickets[0].id}, {"approve", true}});
    EXPECT_EQ(decided["approved"], true) << decided.dump();
    EXPECT_EQ(decided["result"]["extractedTexts"], Json::array({"login page"})) << decided.dump();
    EXPECT_EQ(decided["resumedSession"]["id"], "s1");
    std::string answer;
    for (const auto& session : *h.state().sessions.lock())
        if (session.id == "s1" && !session.turns.items().empty()) answer = session.turns.items().back().text;
    EXPECT_NE(answer.find("公告写着 login page"), std::string::npos) << answer;
    EXPECT_EQ(logins(), before + 1);
    // The resumed run was given the replay's extracted text.
    EXPECT_NE(models.bodies(test::Shape::chat).back().dump().find("login page"), std::string::npos);
}

}  // namespace
}  // namespace tq::automation
