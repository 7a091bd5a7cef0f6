#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "approvals/decision.hpp"
#include "chat/session_store.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace tq;
using approvals::ApprovalTicket;
using approvals::BotRunOutcome;
using json::Json;

namespace {

class Decision : public test::ApprovalTest {
  protected:
    // A tool runner that counts its runs and answers `result`.
    void install(Json result, std::function<BotRunOutcome(approvals::BotRunRequest&)> bot = {}) {
        approvals::AgentBridge b;
        // The result is captured by value, so each run answers the same JSON. `this` is captured
        // as well, so the callback may run only while the fixture is alive.
        b.execute_tool = [this, result](core::AppState&, const std::string& tool, const Json& args,
                                        const std::string& bot_id, const approvals::ToolRunContext& ctx) {
            // Only the counter is atomic. The last_* fields are written without a lock, which
            // relies on no two tool runs overlapping.
            ++tool_runs_;
            last_tool_ = tool;
            last_bot_ = bot_id;
            last_args_ = args;
            last_ctx_ = ctx;
            // The pause keeps the ticket in mid-execution long enough for competing decisions to
            // arrive.
            if (hold_tool_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return result;
        };
        // Without a bot callback run_bot stays empty, so tests that only look at the tool call
        // need not supply one.
        if (bot)
            b.run_bot = [this, bot](core::AppState&, approvals::BotRunRequest req) {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
                // The callback gets the stored request, not the local one, so a change it makes
                // would show up in requests_. The mutex stays locked while it runs.
                return bot(requests_.back());
            };
        b.direct_tools_bot = [] { return agents::BotProfile{.id = "__direct_tools__", .name = "直连工具"}; };
        approvals::install_agent_bridge(std::move(b));
    }

    // Turns alternate user and assistant, starting with user at 0, and carry their index in the
    // text so that a test can tell which ones reached the history. The returned reference is used
    // after the lock is gone, so it must not be kept across changes to the session list.
    chat::ChatSession& add_session(const std::string& id, int turns) {
        chat::ChatSession s;
        s.id = id;
        s.title = "会话";
        s.created_at = s.updated_at = "2026-01-01T00:00:00+00:00";
        for (int i = 0; i < turns; ++i)
            s.turns.items().push_back(chat::ChatTurn{.id = "t" + std::to_string(i),
                                             .role = i % 2 ? "assistant" : "user",
                                             .text = "turn " + std::to_string(i)});
        auto sessions = state().sessions.lock();
        sessions->insert(sessions->begin(), std::move(s));
        return sessions->front();
    }

    chat::ChatSession session(const std::string& id) {
        for (const auto& s : *state().sessions.lock())
            if (s.id == id) return s;
        // The ASSERT macros need a function returning void, so a missing session is recorded as a
        // failure and an empty session is returned.
        ADD_FAILURE() << "no session " << id;
        return {};
    }

    std::atomic<int> tool_runs_{0};
    std::string last_tool_;
    std::string last_bot_;
    Json last_args_;
    approvals::ToolRunContext last_ctx_;
    bool hold_tool_ = false;
    std::mutex mutex_;
    std::vector<approvals::BotRunRequest> requests_;
};

// The outcome brings one trace row of its own, which a resumed turn shows after the row for the
// approved call.
BotRunOutcome finished(std::string text) {
    BotRunOutcome o;
    o.kind = BotRunOutcome::Kind::finished;
    o.text = std::move(text);
    o.model = "stand-in-model";
    o.trace.push_back({"web.search", true, "OK", "…"});
    return o;
}

}  // namespace

TEST_F(Decision, RefusalsLeaveTheRightState) {
    install(Json{{"ok", true}});
    freeze_clock(1767225600);
    EXPECT_EQ(approvals::apply_approval_decision(state(), "tkt_none", true).error(), "审批单不存在");

    // Altered call: never approved, ticket stays pending.
    auto altered = add_ticket({});
    // The payload is changed after the ticket was made, so its stored hash no longer fits the
    // call.
    state().tickets.lock()->at(0).payload["command"] = "rm -rf ~";
    EXPECT_EQ(approvals::apply_approval_decision(state(), altered.id, true).error(), approvals::kHashMismatchText);
    EXPECT_EQ(stored(altered.id).status, "pending");

    // A ticket without a hash is never run.
    auto unhashed = add_ticket({});
    state().tickets.lock()->at(0).content_hash.clear();
    EXPECT_EQ(approvals::apply_approval_decision(state(), unhashed.id, true).error(),
              approvals::kHashMismatchText);

    // Past due wins over a bad hash.
    auto late = add_ticket({});
    // The ticket now has two defects: a changed payload and, 1800 seconds after creation, an
    // expiry time that has just been reached. The expiry error must win, and it does so for a
    // rejection too.
    state().tickets.lock()->at(0).payload = Json::object();
    freeze_clock(1767225600 + 1800);
    EXPECT_EQ(approvals::apply_approval_decision(state(), late.id, false).error(), approvals::kExpiredText);
    EXPECT_EQ(stored(late.id).status, "expired");
    EXPECT_TRUE(stored(late.id).resolved_at.has_value());
    // Expiry found during a decision is written to disk at once. The next decision then meets a
    // closed ticket and gets the not-pending error instead of the expiry one.
    EXPECT_EQ(approvals::load_ticket_store(state().data_dir).at(0).status, "expired");
    EXPECT_EQ(approvals::apply_approval_decision(state(), late.id, true).error(), approvals::kNotPendingText);

    auto stuck = add_ticket({});
    // A ticket marked as executing belongs to a decision already under way, so a second one must
    // not start the tool again.
    state().tickets.lock()->at(0).status = "executing";
    EXPECT_EQ(approvals::apply_approval_decision(state(), stuck.id, true).error(), approvals::kNotPendingText);
    EXPECT_EQ(tool_runs_, 0);
    // None of the refusals, including the one that expired a ticket, announces an update.
    EXPECT_TRUE(recorder_->named("approval:updated").empty());
}

// Rejecting runs nothing, so a ticket whose hash does not match, or that
// never got one, can still be rejected and leaves the queue.
TEST_F(Decision, BadHashTicketsCanBeRejected) {
    install(Json{{"ok", true}});
    auto altered = add_ticket({});
    state().tickets.lock()->at(0).payload["command"] = "rm -rf ~";
    auto unhashed = add_ticket({});
    state().tickets.lock()->at(0).content_hash.clear();
    for (const auto& id : {altered.id, unhashed.id}) {
        auto r = approvals::apply_approval_decision(state(), id, false);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["approved"], false);
        EXPECT_EQ(stored(id).status, "rejected");
        // The hash is still wrong, yet the not-pending error comes back, so the status is checked
        // before the hash.
        EXPECT_EQ(approvals::apply_approval_decision(state(), id, true).error(), approvals::kNotPendingText);
    }
    EXPECT_EQ(tool_runs_, 0);
    EXPECT_EQ(recorder_->named("approval:updated").size(), 2u);
}

// No bridge is installed here. The approval must fail without using up the ticket, so that it can
// be given again once a tool runner exists.
TEST_F(Decision, WithoutToolRunnerApprovalWaits) {
    auto t = add_ticket({});
    EXPECT_EQ(approvals::apply_approval_decision(state(), t.id, true).error(), approvals::kNoExecutorText);
    EXPECT_EQ(stored(t.id).status, "pending");
}

// Six threads decide on one ticket at the same moment, three approving and three rejecting.
// Whichever claims the ticket first wins, and the other five must be told that it is no longer
// pending.
TEST_F(Decision, RacingDecisionsRunTheToolOnce) {
    install(Json{{"ok", true}});
    hold_tool_ = true;
    auto t = add_ticket({});
    constexpr int kThreads = 6;
    std::atomic<int> won{0}, refused{0};
    // The barrier releases the threads together; otherwise the first could finish before the last
    // had started.
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto r = approvals::apply_approval_decision(state(), t.id, i % 2 == 0);
            if (r)
                ++won;
            else if (r.error() == approvals::kNotPendingText)
                ++refused;
        });
    // Destroying the jthreads joins them, so the counters are final when they are read.
    threads.clear();
    EXPECT_EQ(won, 1);
    EXPECT_EQ(refused, kThreads - 1);
    // The count is 0 when a rejecting thread wins and 1 when an approving one does.
    EXPECT_LE(tool_runs_, 1);
    EXPECT_EQ(recorder_->named("approval:updated").size(), 1u);
}

// The tool answers ok: false on purpose. The approval still counts as carried out, and the failure
// is passed on to the bot and shown in the trace.
TEST_F(Decision, ApprovalRunsTheStoredCallAndResumesTheSession) {
    install(Json{{"ok", false}, {"error", std::string(1000, 'e')}},
            [](approvals::BotRunRequest&) { return finished("改用只读方案完成。"); });
    add_session("ses_1", 40);
    auto t = add_ticket({.session_id = "ses_1", .original_prompt = "清理缓存"});

    auto reply = approvals::apply_approval_decision(state(), t.id, true);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(tool_runs_, 1);
    EXPECT_EQ(last_tool_, "sandbox.exec");
    EXPECT_EQ(last_args_, t.payload);
    EXPECT_EQ(last_bot_, "engineer");
    EXPECT_EQ(last_ctx_.workspace_root, state().settings.lock()->workspace_root);

    auto after = stored(t.id);
    EXPECT_EQ(after.status, "approved");
    // The tool's answer is over 1000 characters long, and the ticket keeps just the first 400 as a
    // preview.
    EXPECT_EQ(util::char_count(*after.result_preview), 400u);
    EXPECT_EQ(approvals::load_ticket_store(state().data_dir).at(0).status, "approved");

    ASSERT_EQ(requests_.size(), 1u);
    const auto& req = requests_[0];
    EXPECT_EQ(req.session_id, "ses_1");
    // Of the 40 turns, numbered 0 to 39, the last 16 are passed on, so the history starts at 40 -
    // 16 = 24.
    ASSERT_EQ(req.history.size(), 16u);
    EXPECT_EQ(req.history.front()["content"], "turn 24");
    // The bot continues from the original prompt followed by the decision and the tool's real
    // output, so it does not need to call the tool again.
    EXPECT_TRUE(req.user_text.starts_with("清理缓存\n\n【人工审批结果】\n✅ 用户已批准 `sandbox.exec` 执行（执行命令：echo hi），真实返回：\n{\"ok\":false,\"error\":\"eee"));

    auto s = session("ses_1");
    const auto& turn = s.turns.items().back();
    EXPECT_EQ(turn.text, "✅ 已批准执行：执行命令：echo hi\n\n改用只读方案完成。");
    EXPECT_EQ(turn.model, "stand-in-model");
    // Row 0 describes the approved call, and row 1 is the one supplied by finished().
    ASSERT_EQ(turn.tool_trace.size(), 2u);
    EXPECT_EQ(turn.tool_trace[0].status, "APPROVED_EXEC");
    EXPECT_FALSE(turn.tool_trace[0].ok);  // the tool said ok: false
    EXPECT_EQ(reply->at("resumedSession")["id"], "ses_1");
    EXPECT_TRUE(reply->at("resumedGroup").is_null());
    EXPECT_TRUE(reply->at("resumedIm").is_null());
    auto done = recorder_->named("chat:done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["runId"], "approval_resume");
    auto stored_session = chat::read_chat_session(test::read_file(chat::session_file_path(state().data_dir, "ses_1")));
    ASSERT_TRUE(stored_session);
    // Resuming adds one turn, the assistant's answer, to the 40. The text sent to the bot is not
    // stored as a user turn.
    EXPECT_EQ(stored_session->turns.items().size(), 41u);
}

// A resumed bot may itself hit a call that needs approval. Its ticket is only created in the
// callback, so the decision code has to put it in the list and mention its id in the session.
TEST_F(Decision, ResumedRunThatPausesAgainStoresTheNewTicket) {
    install(Json("plain text result"), [this](approvals::BotRunRequest& req) {
        BotRunOutcome o;
        o.kind = BotRunOutcome::Kind::paused;
        o.ticket = *approvals::make_ticket(state().secrets, {.bot_id = req.bot.id, .bot_name = req.bot.name,
                                                             .session_id = "ses_d", .tool_name = "gui.click",
                                                             .payload = Json{{"x", 1}, {"y", 2}}, .reason = "再审"});
        return o;
    });
    add_session("ses_d", 2);
    auto t = add_ticket({.bot_id = "", .bot_name = "直连", .session_id = "ses_d"});  // direct tools: empty bot id
    auto reply = approvals::apply_approval_decision(state(), t.id, true);
    ASSERT_TRUE(reply) << reply.error();
    // An empty bot id on the ticket selects the profile returned by direct_tools_bot.
    EXPECT_EQ(requests_.at(0).bot.id, "__direct_tools__");
    auto list = *state().tickets.lock();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].tool_name, "gui.click");
    EXPECT_EQ(list[0].status, "pending");
    const auto turn = session("ses_d").turns.items().back();
    // The paused outcome names no model, so the turn carries the bot's name instead.
    EXPECT_EQ(turn.model, "直连工具");
    EXPECT_TRUE(turn.tool_trace.at(0).ok);  // a result that is not an object counts as ok
    EXPECT_NE(turn.text.find(list[0].id), std::string::npos);
}

// The decision stands even though nobody is left to continue: the ticket is closed, no bot runs,
// and the session gets a system turn telling the user to start again.
TEST_F(Decision, DeletedBotLeavesANoticeInTheSession) {
    install(Json{{"ok", true}}, [](approvals::BotRunRequest&) { return finished("不该运行"); });
    add_session("ses_2", 2);
    auto t = add_ticket({.bot_id = "gone", .bot_name = "已删专岗", .session_id = "ses_2"});
    auto reply = approvals::apply_approval_decision(state(), t.id, false);
    ASSERT_TRUE(reply);
    // A rejection runs no tool, so the result in the reply is made up from the refusal itself.
    EXPECT_EQ(reply->at("result"),
              (Json{{"ok", false}, {"reason", "用户已驳回该高风险操作"}, {"rejected", true}}));
    EXPECT_TRUE(requests_.empty());
    EXPECT_TRUE(reply->at("resumedSession").is_null());
    const auto turn = session("ses_2").turns.items().back();
    EXPECT_EQ(turn.model, "系统");
    EXPECT_EQ(turn.text, "审批结果已记录，但专岗「已删专岗」已不存在，续跑无人接单；请在该会话里重新发起一次。");
    EXPECT_TRUE(recorder_->named("chat:done").empty());
    EXPECT_EQ(stored(t.id).status, "rejected");
}

// After the tool has run, a failed save must not turn into a second run.
TEST_F(Decision, SaveFailureAfterTheRunCanBeRetried) {
    install(Json{{"ok", true}, {"stdout", "done"}});
    auto t = add_ticket({});
    const fs::path file = state().data_dir / "tickets.json";
    // Adding the ticket has already written this file. Putting a directory in its place lets the
    // tool run but makes the save that follows fail.
    fs::remove(file);
    fs::create_directory(file);  // the atomic rename onto it fails
    auto first = approvals::apply_approval_decision(state(), t.id, true);
    ASSERT_FALSE(first);
    EXPECT_EQ(tool_runs_, 1);
    EXPECT_TRUE(recorder_->named("approval:updated").empty());
    // The tool has already run, so the decision can no longer be turned into a rejection.
    EXPECT_EQ(approvals::apply_approval_decision(state(), t.id, false).error(), approvals::kNotPendingText);

    fs::remove(file);
    // Repeating the approval only finishes the save. The result kept from the first run is
    // returned, as the unchanged run count and the same stdout show.
    auto retry = approvals::apply_approval_decision(state(), t.id, true);
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(tool_runs_, 1);
    EXPECT_EQ(retry->at("result")["stdout"], "done");
    EXPECT_EQ(approvals::load_ticket_store(state().data_dir).at(0).status, "approved");
    EXPECT_EQ(recorder_->named("approval:updated").size(), 1u);
    EXPECT_EQ(approvals::apply_approval_decision(state(), t.id, true).error(), approvals::kNotPendingText);
}

// Two tickets name the same group, but only one is recorded as the group's pending approval.
// Deciding the other must not restart the group's work.
TEST_F(Decision, GroupPathOnlyForTheGroupsOwnPendingTicket) {
    std::atomic<int> group_runs{0};
    approvals::AgentBridge b;
    b.execute_tool = [](core::AppState&, const std::string&, const Json&, const std::string&,
                        const approvals::ToolRunContext&) {
        return Json{{"ok", true}};
    };
    // The request is passed by reference, so the status set here is what the caller saves and
    // returns. Before the call the pending approval has been cleared and a message about the
    // decision added. Returning nullopt means that the group did not stop at another ticket.
    b.run_group = [&](core::AppState&, approvals::GroupRunRequest& req) -> std::optional<ApprovalTicket> {
        ++group_runs;
        // The interrupted bot comes first, with the decision added to its instruction, and the
        // saved queue with analyst follows, which makes two entries.
        EXPECT_EQ(req.queue.size(), 2u);
        EXPECT_EQ(req.queue[0].bot_id, "engineer");
        EXPECT_TRUE(req.queue[0].instruction.starts_with("写脚本\n\n【人工审批结果】\n❌ 用户已驳回"));
        EXPECT_FALSE(req.queue[0].requested_by);
        EXPECT_EQ(req.carry_context, "ctx");
        EXPECT_FALSE(req.outside_data);
        EXPECT_FALSE(req.group.pending_approval);
        EXPECT_EQ(req.group.messages.back().status, "REJECTED");
        EXPECT_EQ(req.group.messages.back().author_name, "人工审批");
        req.group.status = "done";
        return std::nullopt;
    };
    b.run_bot = [](core::AppState&, approvals::BotRunRequest) { return finished("x"); };
    approvals::install_agent_bridge(b);

    auto other = add_ticket({.group_id = "grp_1", .session_id = "ses_x"});
    auto mine = add_ticket({.group_id = "grp_1"});
    agents::GroupConversation g;
    g.id = "grp_1";
    g.title = "T";
    g.goal = "G";
    g.status = "pending_approval";
    g.updated_at = "u";
    g.pending_approval = agents::GroupPendingApproval{
        mine.id, "engineer", "工程师", "sandbox.exec", "r", "写脚本", "G", "ctx", {}, {{"analyst", "复核", std::nullopt}}, "p",
        false};
    *state().groups.lock() = {g};
    // The run table gets a copy of the handle, and both share one cancel state, so cancelling the
    // stored copy can be seen through `live`.
    util::CancelHandle live;
    state().active_runs.lock()->emplace("grp:grp_1", core::ActiveRun{"grun_old", live});

    auto r1 = approvals::apply_approval_decision(state(), other.id, true);
    ASSERT_TRUE(r1);
    EXPECT_EQ(group_runs, 0);
    EXPECT_TRUE(r1->at("resumedGroup").is_null());
    EXPECT_TRUE(r1->at("resumedSession").is_null());  // no fallback to the session

    auto r2 = approvals::apply_approval_decision(state(), mine.id, false);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(group_runs, 1);
    EXPECT_EQ(r2->at("resumedGroup")["status"], "done");
    EXPECT_TRUE(live.is_cancelled());  // the replaced live run was stopped
    // Neither the replaced run nor the resumed one may stay registered after the decision returns.
    EXPECT_TRUE(state().active_runs.lock()->empty());
    EXPECT_EQ(agents::load_groups(state().data_dir).at(0).status, "done");
    // The reply holds a short summary of the group, without its messages.
    EXPECT_EQ(json::write_compact(r2->at("resumedGroup")),
              R"({"goal":"G","id":"grp_1","status":"done","title":"T","updatedAt":"u"})");
}

// A ticket that came from an IM channel gets its answer through send_im_text, recorded here as
// channel/chat:text. No run_bot is installed, so a rejection must be answered without a bot.
TEST_F(Decision, ImChannelPathAndCutApprovalsOverIm) {
    std::vector<std::string> sent;
    approvals::AgentBridge b;
    b.execute_tool = [](core::AppState&, const std::string&, const Json&, const std::string&,
                        const approvals::ToolRunContext&) {
        return Json{{"ok", true}};
    };
    b.send_im_text = [&](core::AppState&, const Json& channel, const std::string& chat, const std::string& text) -> Status {
        sent.push_back(channel["id"].get<std::string>() + "/" + chat + ":" + text);
        return ok();
    };
    approvals::install_agent_bridge(b);
    *state().im_channels.lock() = Json::array({Json{{"id", "ch1"}}});

    auto t = add_ticket({.channel_id = "ch1", .chat_id = "c9"});
    auto reply = approvals::run_im_approval_decision(state(), t.id, false);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "ch1/c9:❌ 已驳回 `sandbox.exec`，本次不执行。你可以让我换个方案。");
    EXPECT_NE(reply->find("\"resumedIm\":{\"channelId\":\"ch1\""), std::string::npos);

    // The channel no longer exists. The approval itself still succeeds, and both resume fields are
    // null.
    auto gone = add_ticket({.session_id = "ses_none", .channel_id = "deleted"});
    auto r = approvals::apply_approval_decision(state(), gone.id, true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->at("resumedIm").is_null());
    EXPECT_TRUE(r->at("resumedSession").is_null());

    // A command of 300 characters is too long to be approved through the IM entry point. The
    // refusal leaves the ticket pending, so it can still be decided elsewhere or rejected over IM.
    auto long_cmd = add_ticket({.payload = Json{{"command", std::string(300, 'x')}}, .channel_id = "ch1"});
    EXPECT_EQ(approvals::run_im_approval_decision(state(), long_cmd.id, true).error(), approvals::kCutOverImText);
    EXPECT_EQ(stored(long_cmd.id).status, "pending");
    EXPECT_TRUE(approvals::run_im_approval_decision(state(), long_cmd.id, false));  // rejecting is fine
}

TEST_F(Decision, PendingConfirmationsForThePhone) {
    auto a = add_ticket({});
    auto b = add_ticket({});
    // Index 1 is the older ticket, `a`, because `b` was put in front of it.
    state().tickets.lock()->at(1).status = "rejected";
    auto list = approvals::pending_confirmations(state());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, b.id);
    (void)a;
}
