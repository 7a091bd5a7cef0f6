/*
 * Checks the save_bot, delete_bot and undo_last_action commands through a CommandHarness that
 * starts with three bots: chief, engineer and analyst. Each change must show in the returned list,
 * in the state held in memory and in bots.json, so tests compare whichever of these a mistake
 * could leave behind. Undo works on the latest recorded action, so a test calls it directly after
 * the command it reverses.
 */
#include <gtest/gtest.h>

#include "agents/bot_profile.hpp"
#include "support/command_harness.hpp"
#include "core/app_state.hpp"

using namespace tq;
using json::Json;

namespace {

std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b["id"].get<std::string>());
    return out;
}

Json bot_args(Json extra = Json::object()) {
    // The values are padded with spaces so that trimming shows in the result. Entries in extra
    // replace these or are added to them.
    Json a = {{"name", " 销售 "}, {"domain", " 外联 "}, {"soul", " 你是销售 "}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

}  // namespace

TEST(SaveBot, MakesOrSanitisesTheId) {
    test::CommandHarness h;
    // Null, empty, blank, and a name with no character that an id may keep: each one leads to a
    // generated id.
    for (Json id : {Json(), Json(""), Json("   "), Json("专岗")}) {
        Json args = bot_args();
        args["id"] = id;
        auto list = h.ok("save_bot", args);
        auto made = list.back()["id"].get<std::string>();
        // "bot_" is four characters, followed by six generated ones.
        EXPECT_TRUE(made.starts_with("bot_") && made.size() == 10) << made;
    }
    auto list = h.ok("save_bot", bot_args({{"id", "  Sales Bot-2!  "}}));
    const auto& bot = list.back();
    // Spaces and "!" are dropped, while capitals, digits and the hyphen stay.
    EXPECT_EQ(bot["id"], "SalesBot-2");
    EXPECT_EQ(bot["name"], "销售");
    EXPECT_EQ(bot["soul"], "你是销售");
    // Leaving the policy out gives the default one. An empty policy object is a different case and
    // gives empty lists.
    EXPECT_EQ(bot["policy"], json::write_value(agents::default_bot_policy()));
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "bots.json"));
}

TEST(SaveBot, ReadsPolicyModelAndAllowedTools) {
    test::CommandHarness h;
    auto list = h.ok("save_bot", bot_args({{"policy", Json::object()},
                                           {"modelId", "  gpt  "},
                                           {"allowedTools", {"  web.*  ", "", "   "}}}));
    const auto& bot = list.back();
    // Marked as saved by this version: the start-up upgrade passes it by.
    EXPECT_EQ(
        bot["policy"],
        Json::parse(
            R"({"allowAuto":[],"autoReview":[],"requireApproval":[],"deny":[],"asSaved":true,"toolBindings":{}})"));
    EXPECT_EQ(bot["modelId"], "gpt");
    EXPECT_EQ(bot["allowedTools"], Json::array({"web.*"}));
}

TEST(SaveBot, BlankNameChangesNothing) {
    test::CommandHarness h;
    // Compared as a whole, so a refused save may not even rewrite the file differently. It may not
    // leave an undo entry either.
    auto before = test::read_file(h.data_dir() / "bots.json");
    EXPECT_EQ(h.err("save_bot", {{"name", "  "}, {"domain", ""}, {"soul", ""}}), "专岗名称不能为空");
    EXPECT_EQ(test::read_file(h.data_dir() / "bots.json"), before);
    EXPECT_EQ(h.state().bots.lock()->size(), 3u);
    EXPECT_EQ(h.state().undo.lock()->size(), 0u);
}

TEST(SaveBot, ReplacingInPlaceIsUndoneToTheOldVersion) {
    test::CommandHarness h;
    // A copy taken before the save. Undo has to bring back this exact value at the same index, in
    // memory and on disk.
    auto old = h.state().bots.lock()->at(1);
    auto list = h.ok("save_bot", bot_args({{"id", "engineer"}}));
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"chief", "engineer", "analyst"}));
    EXPECT_EQ(list[1]["name"], "销售");
    h.ok("undo_last_action");
    EXPECT_EQ(h.state().bots.lock()->at(1), old);
    EXPECT_EQ(agents::load_bots(h.data_dir() / "bots.json").at(1), old);
}

TEST(SaveBot, UndoOfANewBotRemovesIt) {
    test::CommandHarness h;
    h.ok("save_bot", bot_args({{"id", "new1"}}));
    ASSERT_EQ(h.state().bots.lock()->size(), 4u);
    h.ok("undo_last_action");
    EXPECT_EQ(h.state().bots.lock()->size(), 3u);
    EXPECT_EQ(agents::load_bots(h.data_dir() / "bots.json").size(), 3u);
}

TEST(DeleteBot, RefusalsInTheirOrder) {
    test::CommandHarness h;
    EXPECT_EQ(h.err("delete_bot", {{"id", "nobody"}}), "找不到要删除的专岗");
    // The id is matched as given: the leading space is not trimmed, so this finds no bot.
    EXPECT_EQ(h.err("delete_bot", {{"id", " chief"}}), "找不到要删除的专岗");
    h.ok("delete_bot", {{"id", "chief"}});
    h.ok("delete_bot", {{"id", "engineer"}});
    EXPECT_EQ(h.err("delete_bot", {{"id", "analyst"}}), "至少需保留 1 个专岗智能体");
    // With one bot left, the minimum is checked before the id is looked up, so even an unknown id
    // gets this message.
    EXPECT_EQ(h.err("delete_bot", {{"id", "nobody"}}), "至少需保留 1 个专岗智能体");
}

TEST(DeleteBot, RemovesEveryCopyAndUndoAppendsTheFirst) {
    test::CommandHarness h;
    {
        // The inner block gives the lock back before delete_bot runs, since the command works on
        // the same list.
        auto bots = h.state().bots.lock();
        auto twin = bots->at(0);
        // Same id, different name, so the test can tell which of the two copies undo restores.
        twin.name = "twin";
        bots->push_back(twin);
    }
    std::filesystem::create_directories(h.data_dir() / "bots" / "chief");
    auto list = h.ok("delete_bot", {{"id", "chief"}});
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"engineer", "analyst"}));
    // Deleting a bot leaves its private folder on disk.
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "bots" / "chief"));
    auto label = h.state().undo.with([](auto& r) { return r.back().label; });
    EXPECT_EQ(label, "删除专岗「总编统筹」");
    h.ok("undo_last_action");
    // Both copies went, but only the first returns, and at the end instead of its old place: two
    // remaining bots plus one make three.
    auto bots = *h.state().bots.lock();
    ASSERT_EQ(bots.size(), 3u);
    EXPECT_EQ(bots.back().id, "chief");
    EXPECT_EQ(bots.back().name, "总编统筹");
}

TEST(BotCommands, RefuseWrongArgumentTypes) {
    test::CommandHarness h;
    // A number for the name, a string where the policy needs a list, and a missing id: each must
    // be refused.
    EXPECT_FALSE(h.call("save_bot", {{"name", 5}, {"domain", ""}, {"soul", ""}}).ok);
    EXPECT_FALSE(h.call("save_bot", bot_args({{"policy", {{"deny", "x"}}}})).ok);
    EXPECT_FALSE(h.call("delete_bot", Json::object()).ok);
}
