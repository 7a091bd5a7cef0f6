/*
 * Drives skill distillation end to end: the commands turn steps or a recorded chat session into a
 * proposal, and a review either installs that proposal as a skill or rejects it. Tests usually
 * create a proposal, pass its id to a review, then look at the dashboard the review returns.
 * Effects are checked in two places that must agree, the skill list held in the application state
 * and the files under the data folder. The fixture builds a harness for each test, so proposals
 * and sessions do not carry over between tests.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "knowledge/distill.hpp"
#include "skills/installed_skills.hpp"
#include "support/command_harness.hpp"
#include "util/crypto.hpp"

namespace tq::knowledge {
namespace {

using core::Json;

struct Distill : ::testing::Test {
    test::CommandHarness h;
    Json distill(const Json& args) { return h.ok("rsi_distill_skill", args); }
    // Without shown the reviewedContent key is left out entirely, which is how a caller that never
    // displayed the text looks to the command.
    Json review(const std::string& id, bool approve, std::optional<std::string> shown = std::nullopt) {
        Json args = {{"proposalId", id}, {"approve", approve}};
        if (shown) args["reviewedContent"] = *shown;
        return h.ok("rsi_review_proposal", args);
    }
    // Each call becomes its own turn holding one trace item, numbered from 0, so a test can tell
    // from a name such as tool7 which calls were kept and in what order.
    void add_session(const std::string& id, int calls) {
        chat::ChatSession s;
        s.id = id;
        for (int i = 0; i < calls; ++i) {
            chat::ChatTurn t;
            chat::ToolTraceItem item;
            item.tool = fmt::format("tool{}", i);
            item.preview = fmt::format("result {}", i);
            t.tool_trace.push_back(item);
            s.turns.items().push_back(t);
        }
        h.state().sessions.lock()->push_back(s);
    }
    // Reads the list back from the data folder instead of the application state, so it shows what
    // an installation really wrote.
    std::vector<std::string> installed_ids() {
        std::vector<std::string> ids;
        for (const auto& s : skills::load_installed_skills(h.data_dir())) ids.push_back(s.id);
        return ids;
    }
};

TEST_F(Distill, StepsFromArgumentsSessionOrDefault) {
    // The spaces around the title and the second step must be gone from the stored proposal, and a
    // null session id is recorded as "manual".
    Json p = distill({{"sessionId", nullptr}, {"title", " Deploy "}, {"steps", {"a", " b "}}});
    EXPECT_EQ(p["name"], "Deploy");
    EXPECT_EQ(p["sourceSessionId"], "manual");
    EXPECT_EQ(p["status"], "pending_review");
    EXPECT_EQ(p["category"], "RSI 轨迹蒸馏");
    EXPECT_NE(p["content"].get<std::string>().find("## 标准执行步骤\n1. a\n2. b\n\n## 验证门禁"), std::string::npos);

    add_session("s1", 10);
    p = distill({{"sessionId", "s1"}, {"title", "Trace"}, {"steps", nullptr}});
    const std::string content = p["content"];
    // Of ten recorded calls only the first eight become steps. Steps count from 1 and tools from
    // 0, so step 8 is tool7 and tool8 must not appear.
    EXPECT_NE(content.find("8. 调用 tool7 → result 7"), std::string::npos);
    EXPECT_EQ(content.find("tool8"), std::string::npos);
    EXPECT_EQ(p["description"], "由实战会话 s1 沉淀的可复用工作流技能");

    // With neither steps nor a session, the proposal falls back to a built-in list of steps.
    p = distill({{"sessionId", nullptr}, {"title", "Plain"}, {"steps", nullptr}});
    EXPECT_NE(p["content"].get<std::string>().find("1. 先检索本机白盒记忆确认既有约束。"), std::string::npos);

    EXPECT_EQ(h.err("rsi_distill_skill", {{"sessionId", nullptr}, {"title", "  "}, {"steps", nullptr}}),
              "请填写蒸馏技能名称");
    // Three proposals were made above; the refused blank title must not have added a fourth.
    EXPECT_EQ(h.ok("rsi_get_dashboard")["pendingSkillProposals"], 3);
}

TEST_F(Distill, OnlyTheNewest40ProposalsStay) {
    std::string first;
    // 41 proposals, T0 to T40, go one past the limit of 40. The newest is listed first and T0,
    // whose id is kept in first, is the one dropped.
    for (int i = 0; i < 41; ++i) {
        Json p = distill({{"sessionId", nullptr}, {"title", fmt::format("T{}", i)}, {"steps", {"x"}}});
        if (i == 0) first = p["id"];
    }
    Json d = h.ok("rsi_get_dashboard");
    ASSERT_EQ(d["skillProposals"].size(), 40u);
    EXPECT_EQ(d["skillProposals"][0]["name"], "T40");
    for (const auto& p : d["skillProposals"]) EXPECT_NE(p["id"], first);
}

TEST_F(Distill, ApprovalInstallsOnceAndRefreshesTheList) {
    Json p = distill({{"sessionId", nullptr}, {"title", "Release Flow"}, {"steps", {"tag", "push"}}});
    Json d = review(p["id"], true);
    EXPECT_EQ(d["skillProposals"][0]["status"], "approved");
    EXPECT_EQ(installed_ids().front(), "release-flow");
    const std::string md = test::read_file(h.data_dir() / "skills" / "release-flow" / "SKILL.md");
    EXPECT_TRUE(md.starts_with("---\nname: Release Flow\ncategory: RSI 轨迹蒸馏\n")) << md;
    EXPECT_NE(md.find("source: rsi_distilled\n---\n\n# Release Flow"), std::string::npos);
    // The in-memory list must already hold the new skill after the approval, without a reload by
    // the caller.
    EXPECT_EQ(h.state().skills.lock()->at(0).id, "release-flow");
    const Json listed = h.ok("skills_list_installed")[0];
    EXPECT_EQ(listed["id"], "release-flow");
    EXPECT_EQ(listed["source"], "rsi_distilled");
    EXPECT_EQ(listed["useCount"], 0);

    // The same name again installs nothing more; an unknown id is no error.
    Json again = distill({{"sessionId", nullptr}, {"title", "Release Flow"}, {"steps", {"x"}}});
    review(again["id"], true);
    // Seven is the six skills present from the start plus one release-flow; the second approval
    // under the same name adds no entry.
    EXPECT_EQ(installed_ids().size(), 7u);
    EXPECT_EQ(review("rsi_nothing", true)["skillProposals"].size(), 2u);
}

TEST_F(Distill, CatchAllAndTakenIdsGetANameHash) {
    // Neither Chinese title yields a usable slug, so both fall back to "custom-skill". The first
    // eight hex digits of the title's SHA-256 keep the two ids apart.
    Json cn = distill({{"sessionId", nullptr}, {"title", "发布流程"}, {"steps", {"x"}}});
    Json cn2 = distill({{"sessionId", nullptr}, {"title", "回滚流程"}, {"steps", {"x"}}});
    review(cn["id"], true);
    review(cn2["id"], true);
    // "Debug!" slugs to the built-in "debug", which has another name.
    Json dbg = distill({{"sessionId", nullptr}, {"title", "Debug!"}, {"steps", {"x"}}});
    review(dbg["id"], true);
    const auto ids = installed_ids();
    auto has = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    EXPECT_TRUE(has("custom-skill-" + util::sha256_hex("发布流程").substr(0, 8)));
    EXPECT_TRUE(has("custom-skill-" + util::sha256_hex("回滚流程").substr(0, 8)));
    EXPECT_TRUE(has("debug-" + util::sha256_hex("Debug!").substr(0, 8)));
    // The built-in skill keeps its plain id; the newcomer is the one that takes the suffix.
    EXPECT_TRUE(has("debug"));
}

TEST_F(Distill, TraceProposalNeedsItsFullTextShownBeforeApproval) {
    add_session("s2", 2);
    // Null steps make the content come from the session's tool trace. Unlike the proposals with
    // typed steps, which are approved above without reviewedContent, this one must be shown first.
    Json p = distill({{"sessionId", "s2"}, {"title", "Traced"}, {"steps", nullptr}});
    const std::string err = h.err("rsi_review_proposal", {{"proposalId", p["id"]}, {"approve", true}});
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(h.ok("rsi_get_dashboard")["skillProposals"][0]["status"], "pending_review");
    // Sending some text is not enough: a fragment of the content is refused just like a missing
    // one, and only the exact content passes below.
    EXPECT_FALSE(h.call("rsi_review_proposal",
                        {{"proposalId", p["id"]}, {"approve", true}, {"reviewedContent", "# Traced"}})
                     .ok);
    Json d = review(p["id"], true, p["content"].get<std::string>());
    EXPECT_EQ(d["skillProposals"][0]["status"], "approved");
}

TEST_F(Distill, FailedInstallLeavesTheProposalPendingWithTheError) {
    Json p = distill({{"sessionId", nullptr}, {"title", "Blocked"}, {"steps", {"x"}}});
    // The file has to go first, because a directory cannot be created at a path a regular file
    // occupies.
    std::filesystem::remove(h.data_dir() / "skills_installed.json");
    std::filesystem::create_directories(h.data_dir() / "skills_installed.json");  // cannot be replaced
    const std::string err = h.err("rsi_review_proposal", {{"proposalId", p["id"]}, {"approve", true}});
    Json prop = h.ok("rsi_get_dashboard")["skillProposals"][0];
    EXPECT_EQ(prop["status"], "pending_review");
    // The error the caller received is also kept on the proposal, so the dashboard can show later
    // why it is still pending.
    EXPECT_EQ(prop["lastError"], err);

    // A rejection changes nothing of the installed list or its files.
    std::filesystem::remove(h.data_dir() / "skills_installed.json");
    Json d = review(p["id"], false);
    EXPECT_EQ(d["skillProposals"][0]["status"], "rejected");
    // Six is the starting count, so neither the failed approval nor the rejection left a skill in
    // memory.
    EXPECT_EQ(h.state().skills.lock()->size(), 6u);
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "skills_installed.json"));
}

}  // namespace
}  // namespace tq::knowledge
