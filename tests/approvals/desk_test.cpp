/*
 * Checks the desk that gathers approval tickets for an operator: the snapshot with its counts and
 * order, the closing of overdue tickets, the notice for a ticket that ran out, and decisions on
 * several tickets at once. Tests create tickets of a chosen age by moving a frozen clock, call the
 * desk through its commands or directly, and compare the reply with the stored tickets and
 * recorded events. A ticket is valid for 1800 seconds, so its age at the fixed present decides
 * whether it is due. The list is ordered by insertion, newest first, whatever age a ticket was
 * given.
 */
#include <gtest/gtest.h>

#include "approvals/approval_desk.hpp"
#include "approvals/decision.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tq;
using approvals::ApprovalTicket;
using json::Json;

namespace {

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

class Desk : public test::ApprovalTest {
  protected:
    // The base fixture is set up first, and then the clock is fixed so that ages come out exact.
    void SetUp() override {
        ApprovalTest::SetUp();
        freeze_clock(kNow);
    }
    // A pending ticket created `age` seconds ago with the usual validity.
    ApprovalTicket waiting(int64_t age, std::string bot_id = "engineer", std::string bot_name = "工程师") {
        // Creation and expiry times are both taken from the clock, so it is set back while the
        // ticket is made and then returned to the present. An age of 1800 or more gives a ticket
        // that is already due.
        freeze_clock(kNow - age);
        auto t = add_ticket({.bot_id = std::move(bot_id), .bot_name = std::move(bot_name)});
        freeze_clock(kNow);
        return t;
    }
    // Approving needs a tool runner; rejecting does not, so only tests that approve call this.
    void approve_with_stub() {
        approvals::AgentBridge b;
        b.execute_tool = [](core::AppState&, const std::string&, const Json&, const std::string&,
                            const approvals::ToolRunContext&) {
            return Json{{"ok", true}};
        };
        approvals::install_agent_bridge(std::move(b));
    }
};

}  // namespace

TEST_F(Desk, EmptySnapshot) {
    auto snap = h_.ok("approval_desk_snapshot");
    for (const char* k : {"pendingCount", "expiredCount", "resolvedCount", "oldestWaitSeconds"})
        EXPECT_EQ(snap[k], 0) << k;
    // With no tickets the groupings must still be an empty object or array, not null.
    EXPECT_EQ(snap["byBot"], Json::object());
    EXPECT_EQ(snap["byRisk"], Json::object());
    EXPECT_EQ(snap["tickets"], Json::array());
    ASSERT_EQ(snap["bots"].size(), state().bots.lock()->size());
    // Bots without tickets are listed too, with a count of zero.
    for (const auto& b : snap["bots"]) EXPECT_EQ(b["pending"], 0);
    EXPECT_EQ(snap["capability"]["toolCount"], 46);
}

// Every waiting ticket is counted and listed, oldest and past-due first.
TEST_F(Desk, SnapshotListsEveryPendingTicketOldestAndDueFirst) {
    // Ticket i is 30 * i seconds old and ends up at index 99 - i. Those with i from 60 to 99 have
    // reached 1800 seconds, which makes 40.
    for (int i = 0; i < 100; ++i) waiting(i * 30);  // ages 0..2970 s; 40 of them past 1800 s
    {
        auto list = state().tickets.lock();
        // The list is newest first: the youngest tickets sit at the end.
        list->at(99).created_at = "not a time";
        list->at(99).expires_at = "";
        list->at(98).bot_name = "已改名";
        list->at(97).tool_name = "mcp__fs__write";
        list->at(96).status = "approved";
        list->at(95).status = "expired";
    }
    auto snap = approvals::approval_desk_snapshot(state());
    // Two of the 100 tickets were closed by hand. The approved one is the single resolved ticket,
    // and the one with status expired appears in neither figure: expiredCount stays at 40 because
    // it counts pending tickets that are past due.
    EXPECT_EQ(snap["pendingCount"], 98);
    EXPECT_EQ(snap["resolvedCount"], 1);
    EXPECT_EQ(snap["expiredCount"], 40);
    EXPECT_EQ(snap["oldestWaitSeconds"], 2970);
    EXPECT_EQ(snap["byBot"]["已改名"], 1);
    EXPECT_EQ(snap["byRisk"]["write"], 1);
    ASSERT_EQ(snap["tickets"].size(), 98u);
    EXPECT_EQ(snap["tickets"][97]["createdAt"], "not a time");
    EXPECT_EQ(snap["tickets"][0]["ageSeconds"], 2970);
    EXPECT_EQ(snap["tickets"][0]["expired"], true);
    EXPECT_EQ(snap["tickets"][39]["expired"], true);
    // Position 40 holds ticket i = 59, aged 59 * 30 = 1770 seconds and so the oldest that is not
    // yet due.
    EXPECT_EQ(snap["tickets"][40]["expired"], false);
    EXPECT_EQ(snap["tickets"][40]["ageSeconds"], 1770);
    const auto& first = snap["tickets"][0];
    EXPECT_EQ(first["risk"], "exec");
    EXPECT_EQ(first["riskLabel"], "本机执行");
    EXPECT_EQ(first["action"], "执行命令：echo hi");
    // The hash is kept out of what the desk shows.
    EXPECT_FALSE(first.contains("contentHash"));

    // The undated ticket sorts last among the not-due ones and reads age 0.
    std::vector<Json> views;
    // The views are built in list order here, so the order checked below comes from the sort
    // alone.
    for (const auto& t : *state().tickets.lock())
        if (t.status == "pending") views.push_back(approvals::desk_ticket_json(t));
    approvals::sort_desk_tickets(views);
    EXPECT_EQ(views.back()["createdAt"], "not a time");
    EXPECT_EQ(views.back()["ageSeconds"], 0);
}

// The tickets carry ids that differ from those of the bots, and only the names agree. With two
// bots of the same name, both tickets are counted on each line, so the lines can add up to more
// than the pending total.
TEST_F(Desk, BotLinesMatchTicketsByName) {
    waiting(10, "x1", "同名");
    waiting(20, "x2", "同名");
    {
        auto bots = state().bots.lock();
        bots->at(0).name = "同名";
        bots->at(1).name = "同名";
    }
    auto snap = approvals::approval_desk_snapshot(state());
    EXPECT_EQ(snap["bots"][0]["pending"], 2);
    EXPECT_EQ(snap["bots"][1]["pending"], 2);
    EXPECT_EQ(snap["bots"][2]["pending"], 0);
}

TEST_F(Desk, SweepClosesDueTicketsOnceAndWritesOnlyThen) {
    auto due = waiting(1800);
    auto fresh = waiting(60);
    auto undated = waiting(5000);
    // An empty expiry time means the ticket never falls due, even at an age of 5000 seconds: the
    // sweep goes by expires_at and not by age.
    state().tickets.lock()->at(0).expires_at = "";  // `undated`
    auto reply = h_.ok("approval_desk_sweep");
    EXPECT_EQ(reply["expiredClosed"], 1);
    EXPECT_EQ(stored(due.id).status, "expired");
    EXPECT_EQ(stored(due.id).result_preview, std::string(approvals::kSweepPreview));
    EXPECT_EQ(stored(fresh.id).status, "pending");
    EXPECT_EQ(stored(undated.id).status, "pending");
    auto on_disk = approvals::load_ticket_store(state().data_dir);
    // `due` was added first, so it is the last of the three in the saved list.
    EXPECT_EQ(on_disk[2].status, "expired");

    // With the file removed, a sweep that closes nothing must not bring it back, which shows that
    // saving is skipped when there is no change.
    std::filesystem::remove(state().data_dir / "tickets.json");
    EXPECT_EQ(h_.ok("approval_desk_sweep")["expiredClosed"], 0);
    EXPECT_FALSE(std::filesystem::exists(state().data_dir / "tickets.json"));
}

// Asking for the notice also closes an overdue ticket, since no sweep has run before it. For a
// ticket still pending or already decided, the message is empty and only the status is returned.
TEST_F(Desk, ExpiredNoticeOnlyForTicketsThatRanOut) {
    auto due = waiting(1900);
    auto fresh = waiting(10);
    EXPECT_EQ(h_.err("approval_desk_expired_notice", {{"ticketId", "tkt_none"}}), "审批单不存在");

    auto reply = h_.ok("approval_desk_expired_notice", {{"ticketId", due.id}});
    EXPECT_EQ(reply["status"], "expired");
    EXPECT_EQ(reply["message"],
              "⏰ 这张审批单已过期，未执行：执行命令：echo hi（sandbox.exec）。如仍需执行，请让「工程师」重新发起一次，我会重新生成审批单。");
    EXPECT_EQ(stored(due.id).result_preview, std::string(approvals::kNoticePreview));

    reply = h_.ok("approval_desk_expired_notice", {{"ticketId", fresh.id}});
    EXPECT_EQ(reply["status"], "pending");
    EXPECT_EQ(reply["message"], "");

    approve_with_stub();
    ASSERT_TRUE(approvals::apply_approval_decision(state(), fresh.id, true));
    reply = h_.ok("approval_desk_expired_notice", {{"ticketId", fresh.id}});
    EXPECT_EQ(reply["status"], "approved");
    EXPECT_EQ(reply["message"], "");
}

// The missing id comes first in the list, so the good ticket is reached only if the batch carries
// on after a failure. A single failure is enough to make ok false.
TEST_F(Desk, BatchKeepsGoingPastFailuresAndAnnouncesOnce) {
    auto good = waiting(10);
    auto reply = h_.ok("approval_desk_decide",
                       {{"ticketIds", {"tkt_missing", good.id}}, {"approve", false}, {"note", "   "}});
    EXPECT_EQ(reply["ok"], false);
    ASSERT_EQ(reply["failed"].size(), 1u);
    EXPECT_EQ(reply["failed"][0]["id"], "tkt_missing");
    EXPECT_EQ(reply["failed"][0]["error"], "审批单不存在");
    ASSERT_EQ(reply["done"].size(), 1u);
    EXPECT_EQ(reply["done"][0]["result"]["approved"], false);
    EXPECT_EQ(stored(good.id).status, "rejected");
    auto batches = recorder_->named("approval:updated");
    ASSERT_EQ(batches.size(), 2u);  // the ticket's own, then the batch
    // The count covers the tickets that were decided, 1 of the 2 ids given.
    EXPECT_EQ(batches[1].payload, (Json{{"approved", false}, {"batch", true}, {"count", 1}}));

    // An empty batch succeeds and is still announced, with a count of 0.
    reply = h_.ok("approval_desk_decide", {{"ticketIds", Json::array()}, {"approve", true}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(recorder_->named("approval:updated").back().payload["count"], 0);
}

// An overdue ticket does not count as work for the bot: the command decides nothing, says so in a
// message and, unlike the empty batch above, sends no event.
TEST_F(Desk, PerBotDecisionLeavesDueTicketsAlone) {
    waiting(1900, "analyst", "分析师");
    auto reply = h_.ok("approval_desk_decide_bot", {{"botId", "analyst"}, {"approve", true}});
    EXPECT_EQ(reply["message"], "该岗位当前没有可处理的待批工单");
    EXPECT_TRUE(recorder_->named("approval:updated").empty());

    auto a = waiting(5, "analyst", "分析师");
    auto b = waiting(6, "analyst", "分析师");
    waiting(7, "engineer", "工程师");
    reply = h_.ok("approval_desk_decide_bot", {{"botId", "analyst"}, {"approve", false}, {"note", "换个办法"}});
    ASSERT_EQ(reply["done"].size(), 2u);
    // `b` was given the greater age, yet it comes first because it was added later.
    EXPECT_EQ(reply["done"][0]["id"], b.id);  // list order: newest first
    EXPECT_EQ(reply["done"][1]["id"], a.id);
    EXPECT_FALSE(reply.contains("message"));
}
