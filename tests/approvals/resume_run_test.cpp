// A paused agent run approved through the command: the real run, tool and
// resumption against a loopback model provider.
#include <gtest/gtest.h>

#include <variant>

#include <fmt/format.h>

#include "agents/agent_run.hpp"
#include "agents/bot_profile.hpp"
#include "approvals/decision.hpp"
#include "companion/backend.hpp"
#include "mcp/mcp_server.hpp"
#include "core/secret_store.hpp"
#include "fixture.hpp"
#include "gateway/model_profile.hpp"
#include "support/model_standins.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;
using test::ModelScript;
using test::Shape;

namespace {

class ResumeRun : public test::ApprovalTest {
  protected:
    void SetUp() override {
        ApprovalTest::SetUp();
        approvals::reset_agent_bridge();
        models_.set_key("sk-standin-key");
        use_model_standin(models_.base_url());
        {
            auto s = state().settings.lock();
            s->ollama_url = "http://127.0.0.1:1";
            s->workspace_root = (h_.root() / "ws").string();
        }
        fs::create_directories(h_.root() / "ws");
        auto bots = state().bots.lock();
        for (auto& b : *bots)
            if (b.id == "engineer") b.policy.require_approval.push_back("workspace.write_file");
    }

    // A session holding the user's message, and the engineer's run on it.
    agents::BotRunOutcome start_engineer_run(const std::string& session_id, const std::string& text) {
        chat::ChatSession s;
        s.id = session_id;
        s.title = "会话";
        s.turns.items().push_back({.id = "t_u", .role = "user", .text = text});
        state().sessions.lock()->push_back(s);
        agents::BotProfile engineer;
        for (const auto& b : *state().bots.lock())
            if (b.id == "engineer") engineer = b;
        agents::BotRunInput in;
        in.user_text = text;
        in.session_id = session_id;
        return agents::run_bot_agent(agents::bot_run_context(state()), engineer, in);
    }

    test::ModelStandin models_;
};

}  // namespace

TEST_F(ResumeRun, ApprovedWriteRunsAndTheSessionGoesOn) {
    ModelScript call;
    call.text = "";
    call.tool_calls = {{.id = "call_1", .name = "workspace_write_file",
                        .arguments = R"({"path":"note.txt","content":"hello"})"}};
    ModelScript after;
    after.text = "文件已写好。";
    models_.script(Shape::chat, {call, after});

    auto outcome = start_engineer_run("ses_w", "写个文件");
    if (auto* failed = std::get_if<agents::RunFailed>(&outcome);
        failed && failed->error == "当前网关尚不支持工具调用")
        GTEST_SKIP() << "the gateway has no tool-calling call yet";
    auto* paused = std::get_if<agents::RunPendingApproval>(&outcome);
    ASSERT_NE(paused, nullptr) << (outcome.index() == 2 ? std::get<agents::RunFailed>(outcome).error : "");
    ASSERT_TRUE(approvals::store_paused_ticket(state(), paused->ticket));

    auto tickets = *state().tickets.lock();
    ASSERT_EQ(tickets.size(), 1u);
    const auto ticket = tickets[0];
    EXPECT_EQ(ticket.tool_name, "workspace.write_file");
    EXPECT_EQ(ticket.status, "pending");
    EXPECT_TRUE(approvals::ticket_hash_good(state().secrets, ticket));
    EXPECT_FALSE(fs::exists(h_.root() / "ws" / "note.txt"));
    EXPECT_EQ(approvals::load_ticket_store(state().data_dir).size(), 1u);

    auto reply = h_.ok("resolve_approval_ticket", {{"ticketId", ticket.id}, {"approve", true}});
    EXPECT_EQ(reply["approved"], true);
    EXPECT_EQ(test::read_file(h_.root() / "ws" / "note.txt"), "hello");
    EXPECT_EQ(reply["resumedSession"]["id"], "ses_w");
    EXPECT_EQ(stored(ticket.id).status, "approved");

    chat::ChatSession s;
    for (const auto& x : *state().sessions.lock())
        if (x.id == "ses_w") s = x;
    ASSERT_FALSE(s.turns.items().empty());
    EXPECT_EQ(s.turns.items().back().text, "✅ 已批准执行：写入文件 note.txt（5 字符）\n\n文件已写好。");
    EXPECT_EQ(s.turns.items().back().tool_trace.at(0).status, "APPROVED_EXEC");

    // The resumed run saw the real result in its user text.
    auto bodies = models_.bodies(Shape::chat);
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_NE(bodies.back().dump().find("用户已批准"), std::string::npos);
    EXPECT_EQ(recorder_->named("chat:done").back().payload["runId"], "approval_resume");

    EXPECT_EQ(h_.err("resolve_approval_ticket", {{"ticketId", ticket.id}, {"approve", true}}),
              "该审批单已处理或正在执行");
}

// Each resumed run that pauses again files a ticket of the same session and
// bot, so a chain of approvals keeps resuming until the bot answers.
TEST_F(ResumeRun, AChainOfThreeApprovalsResumesTheSessionEachTime) {
    auto write_call = [](const char* id, const char* path) {
        ModelScript s;
        s.text = "";
        s.tool_calls = {{.id = id, .name = "workspace_write_file",
                         .arguments = fmt::format(R"({{"path":"{}","content":"x"}})", path)}};
        return s;
    };
    ModelScript read;
    read.text = "";
    read.tool_calls = {{.id = "call_r", .name = "workspace_read_file", .arguments = R"({"path":"c.txt"})"}};
    ModelScript answer;
    answer.text = "三个文件都写好了。";
    models_.script(Shape::chat, {write_call("call_a", "a.txt"), write_call("call_b", "b.txt"),
                                 write_call("call_c", "c.txt"), read, answer});
    // The decision reloads the bots from their file: the stricter policy goes there too.
    ASSERT_TRUE(agents::save_bots_file(state().data_dir, *state().bots.lock()));
    auto outcome = start_engineer_run("ses_c", "写三个文件");
    auto* paused = std::get_if<agents::RunPendingApproval>(&outcome);
    ASSERT_NE(paused, nullptr);
    ASSERT_TRUE(approvals::store_paused_ticket(state(), paused->ticket));

    for (const char* file : {"a.txt", "b.txt", "c.txt"}) {
        const auto ticket = state().tickets.lock()->front();
        ASSERT_EQ(ticket.status, "pending") << file;
        EXPECT_EQ(ticket.session_id, "ses_c") << file;
        EXPECT_EQ(ticket.bot_id, "engineer") << file;
        EXPECT_EQ(ticket.payload["path"], file);
        EXPECT_TRUE(approvals::ticket_hash_good(state().secrets, ticket)) << file;
        auto reply = h_.ok("resolve_approval_ticket", {{"ticketId", ticket.id}, {"approve", true}});
        EXPECT_EQ(reply["resumedSession"]["id"], "ses_c") << file;
        EXPECT_EQ(test::read_file(h_.root() / "ws" / file), "x");
    }
    auto tickets = *state().tickets.lock();
    ASSERT_EQ(tickets.size(), 3u);
    for (const auto& t : tickets) EXPECT_EQ(t.status, "approved");

    chat::ChatSession s;
    for (const auto& x : *state().sessions.lock())
        if (x.id == "ses_c") s = x;
    ASSERT_EQ(s.turns.items().size(), 4u);
    EXPECT_TRUE(s.turns.items().back().text.ends_with("三个文件都写好了。")) << s.turns.items().back().text;
    EXPECT_EQ(recorder_->named("chat:done").size(), 3u);

    // The last resumed run's own tool step went into the session's journal.
    auto db = util::Db::open((state().data_dir / "knowledge.db").string());
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT count(*) FROM step_journal WHERE run_id = 'ses_c' AND tool_name = "
                          "'workspace.read_file'");
    ASSERT_TRUE(st);
    (void)st->step();
    EXPECT_EQ(st->column_int(0), 1);
}

// An MCP server launched with its key in its arguments: the desk shows where
// the call goes with the key masked; the phone, the resumed prompt and the
// chat's status line name the tool and the server only.
TEST_F(ResumeRun, AnApprovedMcpCallCarriesNoLaunchSecretPastTheDesk) {
    mcp::McpServerConfig keyed;
    keyed.id = "keyed";
    keyed.name = "检索";
    keyed.transport = "stdio";
    keyed.command = (h_.root() / "no-such-server").string();
    keyed.args = {"--api-key=sk-live-SECRET1234567", "--token", "tok-SECRET2",
                  "--db=postgres://reader:pw-SECRET3@db.local/main"};
    keyed.tools = {{.name = "search"}};
    state().mcp_servers.lock()->push_back(keyed);
    chat::ChatSession s;
    s.id = "ses_m";
    s.title = "会话";
    s.turns.items().push_back({.id = "t_u", .role = "user", .text = "查一下"});
    state().sessions.lock()->push_back(s);
    auto ticket = add_ticket({.bot_id = "engineer", .session_id = "ses_m", .original_prompt = "查一下",
                              .tool_name = "mcp__keyed__search", .payload = Json{{"q", "天气"}},
                              .reason = "策略要求人工审批（mcp__keyed__search）"});
    {
        auto list = state().tickets.lock();
        approvals::bind_ticket_target(state(), *approvals::find_ticket(*list, ticket.id));
        // The stored target is masked already: tickets.json never holds the key.
        const std::string& target = approvals::find_ticket(*list, ticket.id)->target;
        EXPECT_EQ(target.find("SECRET"), std::string::npos) << target;
        EXPECT_NE(target.find("--api-key=***"), std::string::npos) << target;
    }
    ModelScript after;
    after.text = "查完了。";
    models_.script(Shape::chat, {after});

    const auto leaks = [](const std::string& text) { return text.find("SECRET") != std::string::npos; };
    const Json desk = h_.ok("approval_desk_snapshot");
    const std::string desk_text = desk.dump();
    EXPECT_FALSE(leaks(desk_text)) << desk_text;
    EXPECT_NE(desk_text.find("--api-key=***"), std::string::npos) << desk_text;
    EXPECT_NE(desk_text.find("--token *** "), std::string::npos) << desk_text;
    EXPECT_NE(desk_text.find("postgres://reader:***@db.local/main"), std::string::npos) << desk_text;
    const std::string started = h_.ok("get_bootstrap")["tickets"].dump();
    EXPECT_FALSE(leaks(started)) << started;
    for (const auto& t : companion::make_desktop_backend(state())->companion_list_confirms())
        EXPECT_EQ(t.target, "MCP 服务器「检索」");

    h_.ok("resolve_approval_ticket", {{"ticketId", ticket.id}, {"approve", true}});
    auto bodies = models_.bodies(Shape::chat);
    ASSERT_FALSE(bodies.empty());
    EXPECT_FALSE(leaks(bodies.back().dump()));
    EXPECT_NE(bodies.back().dump().find("发往 MCP 服务器「检索」"), std::string::npos);
    chat::ChatSession after_run;
    for (const auto& x : *state().sessions.lock())
        if (x.id == "ses_m") after_run = x;
    ASSERT_FALSE(after_run.turns.items().empty());
    const std::string status = after_run.turns.items().back().text;
    EXPECT_FALSE(leaks(status)) << status;
    EXPECT_TRUE(status.starts_with("✅ 已批准执行：调用 mcp__keyed__search，发往 MCP 服务器「检索」")) << status;
}
