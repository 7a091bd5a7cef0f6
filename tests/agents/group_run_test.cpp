// The group engine over a scripted gateway: hand-offs, the deadlock guard,
// blind review, questions, failures and stops at every point of a run.
#include <gtest/gtest.h>

#include <mutex>

#include "agents/group_commands.hpp"
#include "agents/group_run.hpp"
#include "support/temp_dir.hpp"

using namespace tq;
using namespace tq::agents;
using json::Json;

namespace {

// Scripted replies address a bot by id, while carried context shows its name, so the two differ:
// bot("aa") is reached as "@aa" and appears as "[名aa]".
BotProfile bot(std::string id) {
    BotProfile b;
    b.id = id;
    b.name = "名" + id;
    b.domain = "d";
    b.policy = default_bot_policy();
    return b;
}

// Answers each model call with the next scripted text (or "ok"), records the
// user prompt of every call and may act during a chosen call.
struct ScriptedGateway {
    // Guards prompts and the lookup in replies while a call is being recorded. Tests touch both
    // fields only between runs.
    std::mutex mutex;
    // Indexed by the number of prompts recorded so far, so clearing prompts restarts the script at
    // replies[0]. Calls past the end get "ok".
    std::vector<std::string> replies;
    std::vector<std::string> prompts;
    // Runs after the prompt is recorded and before the reply is returned, which lets a test cancel
    // a run in the middle of a model call.
    std::function<void(size_t call)> during;

    // The callback captures this, so the gateway must outlive the context. The fixture holds it as
    // a member for that reason.
    BotRunContext context(const std::filesystem::path& data) {
        BotRunContext ctx;
        ctx.data_dir = data;
        ctx.gateway.complete = [this](const ModelCallInput& in) -> Result<ModelReply> {
            size_t n;
            std::string text = "ok";
            {
                std::lock_guard lock(mutex);
                // Taken before the push, so the first call is number 0 and matches replies[0].
                n = prompts.size();
                prompts.push_back(in.messages->back()["content"].get<std::string>());
                if (n < replies.size()) text = replies[n];
            }
            // Called outside the lock: std::mutex is not recursive, so a callback that took it
            // again would hang.
            if (during) during(n);
            // Turns a scripted text into a gateway error: "FAIL:上游 500" loses its five-character
            // prefix and fails with "上游 500".
            if (text.starts_with("FAIL:")) return fail(text.substr(5));
            ModelReply r;
            r.text = text;
            return r;
        };
        return ctx;
    }
};

// Assigning a fresh one to the fixture's task drops the messages, status and pending question of
// an earlier run in the same test.
GroupConversation new_task() {
    GroupConversation t;
    t.id = "grp_test";
    t.title = "T";
    t.goal = "目标";
    t.status = "running";
    return t;
}

// Each entry carries the same text as the goal in new_task() and no requester, unlike entries that
// a hand-off adds.
std::vector<GroupAssignment> initial(std::vector<std::string> ids) {
    std::vector<GroupAssignment> q;
    for (auto& id : ids) q.push_back({id, "目标", std::nullopt});
    return q;
}

// Gives "aa:DONE" style entries in message order, so one comparison checks who spoke, in what
// order and how it ended. A message without a status gives "aa:".
std::vector<std::string> authors(const GroupConversation& t) {
    std::vector<std::string> out;
    for (const auto& m : t.messages) out.push_back(m.author_id + ":" + m.status.value_or(""));
    return out;
}

// GoogleTest builds a new fixture for each test, but several run() calls inside one test share all
// of it, so such tests reset task, and prompts where call numbers matter.
struct GroupRunFixture : ::testing::Test {
    test::TempDir dir;
    ScriptedGateway gw;
    std::vector<BotProfile> bots{bot("aa"), bot("bb"), bot("cc")};
    std::vector<Json> sent;
    GroupConversation task = new_task();

    // The handle is passed by value, yet tests cancel their own one later and expect the run to
    // see it, so copies must share one stop state.
    std::optional<approvals::ApprovalTicket> run(GroupRunStart start, util::CancelHandle stop = {}) {
        BotRunContext ctx = gw.context(dir.path());
        ctx.stop = stop;
        ctx.on_group_message = [this](const Json& m) { sent.push_back(m); };
        return run_group_orchestration(std::move(start), ctx, bots, task);
    }
};

}  // namespace

// Expected precedence: an everyone mention, then exact mentions, then the given ids, then the
// first two known bots. A null or empty list falls through to that default, but a list of unknown
// ids gives nobody. Duplicates in the given list stay.
TEST(GroupParticipants, RulesInOrder) {
    const std::vector<std::string> known{"chief", "engineer", "analyst"};
    using Ids = std::optional<std::vector<std::string>>;
    struct Case {
        std::string goal;
        Ids given;
        std::vector<std::string> expected;
    } cases[] = {
        {"大家 @everyone 来", Ids({"analyst"}), known},
        {"@全员 开工", std::nullopt, known},
        {"请 @analyst 看看 @Chief", Ids({"engineer"}), {"analyst"}},
        {"没有点名", std::nullopt, {"chief", "engineer"}},
        {"没有点名", Ids(std::vector<std::string>{}), {"chief", "engineer"}},
        {"没有点名", Ids({"nobody", "analyst", "analyst"}), {"analyst", "analyst"}},
        {"没有点名", Ids({"nobody"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.goal);
        EXPECT_EQ(choose_participants(c.goal, known, c.given), c.expected);
    }
    EXPECT_TRUE(choose_participants("x", {}, std::nullopt).empty());
}

// Ids come back in order of first mention. "@Engineer" differs in case and "@a" is only a prefix
// of "ab", so neither adds an id.
TEST(GroupMentions, ExactIdsOncePerRun) {
    const std::vector<std::string> known{"ab", "engineer", std::string(40, 'x')};
    EXPECT_EQ(extract_mentions("@engineer @ab @engineer @Engineer @a mail@ab.com", known),
              (std::vector<std::string>{"engineer", "ab"}));
    // A run of 45 characters still yields the 40-character id, so a long mention is cut at 40 and
    // not rejected.
    EXPECT_EQ(extract_mentions("@" + std::string(45, 'x'), known), (std::vector<std::string>{std::string(40, 'x')}));
}

// Blank lines at the end are skipped before the last line is chosen. The prefix is case-sensitive
// and takes either colon width; the rest is trimmed, ideographic spaces included. An empty
// question, "无" or "none" in any case asks nothing.
TEST(GroupQuestions, OnlyTheLastLineWithAPrefixAsks) {
    struct Case {
        std::string reply;
        std::optional<std::string> question;
    } cases[] = {
        {"结论\nNEEDS INPUT: 预算多少？", "预算多少？"},
        {"NEEDS INPUT：  要哪种格式\n\n  \r\n", "要哪种格式"},
        {"需要输入: 哪个城市", "哪个城市"},
        {"需要输入：\u3000截止日期\u3000", "截止日期"},
        {"NEEDS INPUT: 问题\n还有一行", std::nullopt},
        {"needs input: 小写", std::nullopt},
        {"NEEDS INPUT: 无", std::nullopt},
        {"NEEDS INPUT: NoNe", std::nullopt},
        {"NEEDS INPUT:", std::nullopt},
        {"short", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(find_group_question(c.reply), c.question);
    }
}

TEST_F(GroupRunFixture, HandOffsStopAtSixAndCarryTheReply) {
    for (int i = 0; i < 8; ++i) bots.push_back(bot("b" + std::to_string(i)));
    // The first reply names nine bots. The mention of aa itself adds nothing and uses no slot, b0
    // to b5 take the six slots, and b6 and b7 are dropped. The cap covers the whole run, so the
    // later "@cc" finds no slot either.
    gw.replies = {"交给 @b0 @b1 @aa @b2 @b3 @b4 @b5 @b6 @b7", "@cc 也来"};
    run({initial({"aa"}), "", {}, false});
    EXPECT_EQ(authors(task), (std::vector<std::string>{"aa:DONE", "b0:DONE", "b1:DONE", "b2:DONE", "b3:DONE",
                                                       "b4:DONE", "b5:DONE"}));
    EXPECT_EQ(task.status, "done");
    // The second bot got the hand-off text and the carried context.
    EXPECT_NE(gw.prompts[1].find("同事 @aa 在群聊中点名请你协助完成目标「目标」：\n交给 @b0"), std::string::npos) << gw.prompts[1];
    EXPECT_NE(gw.prompts[1].find("\n\n【前序同事交付上下文】\n\n[名aa]: 交给 @b0"), std::string::npos);
    // Each message stored in the task must also have been announced once through on_group_message.
    EXPECT_EQ(sent.size(), task.messages.size());
    EXPECT_EQ(sent[0]["id"], task.messages[0].id);
}

TEST_F(GroupRunFixture, AHandOffBackToAnAncestorIsRefused) {
    // aa hands to bb, which makes aa an ancestor of bb, so the mention of aa in bb's reply would
    // close a loop.
    gw.replies = {"@bb 请继续", "@aa 你来收尾"};
    run({initial({"aa"}), "", {}, false});
    ASSERT_EQ(task.messages.size(), 3u);
    EXPECT_EQ(task.messages[2].text,
              "DEADLOCK_PREVENTED(ANCESTOR): @bb 试图回呼祖先节点 @aa，已自动拦截防止循环死锁。");
    EXPECT_EQ(task.messages[2].author_id, "coordinator");
    EXPECT_EQ(task.status, "done");
    // The refused hand-off costs no model call and does not fail the task; it only leaves the
    // coordinator's message.
    EXPECT_EQ(gw.prompts.size(), 2u);
}

TEST_F(GroupRunFixture, BlindReviewGoesToWhoeverIsLastWhenTheyStart) {
    gw.replies = {"初稿", "二稿", "三稿"};
    run({initial({"aa", "bb", "cc"}), "", {}, true});
    ASSERT_EQ(gw.prompts.size(), 3u);
    EXPECT_EQ(gw.prompts[1].find("金鱼"), std::string::npos);
    // The reviewer gets the goal and only the latest reply: "二稿" follows the heading directly,
    // without "初稿".
    EXPECT_NE(gw.prompts[2].find("【金鱼独立盲审模式（零历史上下文）】\n原始目标：目标\n\n待审最终产物：\n二稿\n\n请以完全陌生"), std::string::npos);

    // A hand-off queued behind the third moves the review to it.
    task = new_task();
    gw.prompts.clear();
    // bb's mention queues cc behind dd. When dd starts, cc is still waiting, so dd gets a normal
    // prompt and cc reviews dd's "三".
    gw.replies = {"一", "二 @cc", "三", "四"};
    bots.push_back(bot("dd"));
    run({initial({"aa", "bb", "dd"}), "", {}, true});
    ASSERT_EQ(gw.prompts.size(), 4u);
    EXPECT_EQ(gw.prompts[2].find("金鱼"), std::string::npos);
    EXPECT_NE(gw.prompts[3].find("【金鱼独立盲审模式"), std::string::npos);
    EXPECT_NE(gw.prompts[3].find("待审最终产物：\n三"), std::string::npos);
}

TEST_F(GroupRunFixture, AQuestionPausesWithEverythingToResume) {
    // aa's mention puts cc behind bb, so cc is still queued when bb asks and must be saved with
    // the question.
    gw.replies = {"做完了 @cc", "还差一点\nNEEDS INPUT: 预算多少？"};
    run({initial({"aa", "bb"}), "", {}, false});
    EXPECT_EQ(task.status, "waiting_input");
    ASSERT_TRUE(task.pending_question);
    const auto& q = *task.pending_question;
    EXPECT_EQ(q.bot_id, "bb");
    EXPECT_EQ(q.question, "预算多少？");
    EXPECT_EQ(q.original_instruction, "目标");
    // bb came from the initial queue and not from aa, yet the chain lists aa, which ran before it.
    EXPECT_EQ(q.ancestor_chain, (std::vector<std::string>{"aa"}));
    ASSERT_EQ(q.remaining_assignments.size(), 1u);
    EXPECT_EQ(q.remaining_assignments[0].bot_id, "cc");
    EXPECT_EQ(q.remaining_assignments[0].requested_by, "aa");
    EXPECT_EQ(task.messages.back().status, "WAITING_INPUT");
    EXPECT_FALSE(q.outside_data);
}

TEST_F(GroupRunFixture, AFailedRunEndsTheTaskAndDropsTheQueue) {
    gw.replies = {"FAIL:上游 500"};
    run({initial({"aa", "bb"}), "", {}, false});
    EXPECT_EQ(task.status, "failed");
    // bb is still queued when aa fails and leaves no message at all.
    EXPECT_EQ(authors(task), (std::vector<std::string>{"aa:FAILED"}));
    EXPECT_EQ(task.messages[0].text, "执行失败：上游 500");
}

TEST_F(GroupRunFixture, StopsBeforeDuringAndAfterTheLastAssignment) {
    // Before anything runs.
    util::CancelHandle before;
    before.cancel();
    run({initial({"aa", "bb"}), "", {}, false}, before);
    EXPECT_EQ(task.status, "cancelled");
    EXPECT_EQ(authors(task), (std::vector<std::string>{"coordinator:CANCELLED"}));
    // A stop that is already set must be seen before the first model call.
    EXPECT_TRUE(gw.prompts.empty());

    // During the first of two: its reply stands, then the task stops.
    task = new_task();
    util::CancelHandle first;
    // No prompts need clearing here, because the run above made no call and the count still starts
    // at 0.
    gw.during = [&](size_t n) {
        if (n == 0) first.cancel();
    };
    run({initial({"aa", "bb"}), "", {}, false}, first);
    EXPECT_EQ(task.status, "cancelled");
    EXPECT_EQ(authors(task), (std::vector<std::string>{"aa:DONE", "coordinator:CANCELLED"}));

    // During the last one: still a stop, never "done".
    task = new_task();
    // The previous run left one prompt. Without this the next call would be number 1 and the
    // callback would never cancel.
    gw.prompts.clear();
    util::CancelHandle last;
    gw.during = [&](size_t n) {
        if (n == 0) last.cancel();
    };
    run({initial({"aa"}), "", {}, false}, last);
    EXPECT_EQ(task.status, "cancelled");
    EXPECT_EQ(authors(task), (std::vector<std::string>{"aa:DONE", "coordinator:CANCELLED"}));

    // After the run: nothing left to stop.
    task = new_task();
    gw.during = nullptr;
    util::CancelHandle after;
    run({initial({"aa"}), "", {}, false}, after);
    // The run has already returned, so a late cancel must not change the finished status.
    after.cancel();
    EXPECT_EQ(task.status, "done");
    EXPECT_FALSE(task.pending_question || task.pending_approval);
}

// An id with no matching profile makes no call, writes no message and does not fail the task.
TEST_F(GroupRunFixture, MissingBotsAreSkippedSilently) {
    run({initial({"ghost"}), "", {}, false});
    EXPECT_EQ(task.status, "done");
    EXPECT_TRUE(task.messages.empty());
    EXPECT_TRUE(gw.prompts.empty());
}
