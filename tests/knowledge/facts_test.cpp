/*
 * Checks how free text becomes stored facts: it is split into sentences, each is classified by
 * keywords, and its head serves as the key under which facts merge. The first tests call these
 * pure functions directly. The later ones go through the commands and the database, where the same
 * head with new wording updates a fact instead of adding one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "knowledge/facts.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace tq::knowledge {
namespace {

using core::Json;

TEST(Facts, ClassifiesByFirstMatchingKeywordList) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"我喜欢喝咖啡", "preference"},
        {"I always use tabs", "preference"},
        {"tabs, always", ""},
        {"use tabs always", ""},
        {"Never push to main", "constraint"},
        {"I prefer this but must not do that", "preference"},
        {"项目使用 SQLite", "project"},
        {"我是后端工程师", "profile"},
        {"The weather is nice", ""},
    };
    for (const auto& [sentence, want] : cases)
        EXPECT_EQ(classify_fact(sentence).value_or(""), want) << sentence;
}

TEST(Facts, SentencesLoseBulletsAndListNumbers) {
    // Line breaks and both the ASCII and the full-width semicolon end a sentence. Stacked markers
    // such as "* >" are stripped together, a lone "-" or blank line yields nothing, and repeated
    // sentences are kept.
    EXPECT_EQ(fact_sentences("- 我喜欢喝咖啡\r\n* > 我喜欢喝咖啡\n-\n   \n1. 项目使用 SQLite；2) 禁止提交密钥;3、我是后端工程师"),
              (std::vector<std::string>{"我喜欢喝咖啡", "我喜欢喝咖啡", "项目使用 SQLite", "禁止提交密钥",
                                        "我是后端工程师"}));
    // A decimal number is text, not a list number.
    EXPECT_EQ(fact_sentences("1.5 版本决定采用新架构"), (std::vector<std::string>{"1.5 版本决定采用新架构"}));
    // Numbered items keep distinct heads and so distinct facts.
    EXPECT_NE(fact_head(fact_sentences("1. 我喜欢咖啡")[0]), fact_head(fact_sentences("2. 我喜欢茶")[0]));
    // The head stops at the first comma, so a statement can change its details and still be the
    // same fact.
    EXPECT_EQ(fact_head("我喜欢咖啡，尤其是拿铁"), "我喜欢咖啡");
    // Spaces are dropped and the head is cut at 18 characters, here a to r.
    EXPECT_EQ(fact_head("a b c d e f g h i j k l m n o p q r s t"), "abcdefghijklmnopqr");
}

TEST(Facts, ADamagedKnowledgeDatabaseNeverBlocksTheCommands) {
    test::CommandHarness h;
    test::write_file(h.data_dir() / "knowledge.db", std::string(4096, 'x'));
    Json r = h.ok("mem_facts_extract", {{"rawText", "我喜欢咖啡，尤其是拿铁\nPrefer tabs."}});
    EXPECT_EQ(r["added"], 2) << r.dump();
    EXPECT_EQ(h.ok("mem_facts_list").size(), 2u);
}

TEST(Facts, ExtractMergesByHeadThroughTheCommands) {
    test::CommandHarness h;
    Json r = h.ok("mem_facts_extract", {{"rawText", "我喜欢咖啡，尤其是拿铁\n我喜欢咖啡\nPrefer tabs.\nprefer tabs."}});
    // The two "tabs" lines differ only in case and count as separate facts, so four lines minus
    // the short one give three.
    EXPECT_EQ(r["added"], 3);  // "我喜欢咖啡" has 5 characters and is skipped
    EXPECT_EQ(r["facts"].size(), 3u);
    const Json first = r["facts"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    // Compares the order of the keys too, not just which ones are present.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "factKey", "category", "statement", "source", "updatedAt"}));
    EXPECT_EQ(first["source"], "manual");
    EXPECT_TRUE(first["id"].get<std::string>().starts_with("fct_"));
    // The "fct_" prefix plus eight more characters.
    EXPECT_EQ(first["id"].get<std::string>().size(), 12u);

    Json again = h.ok("mem_facts_extract", {{"rawText", "我喜欢咖啡，尤其是拿铁\nPrefer tabs."}});
    EXPECT_EQ(again["unchanged"], 2);
    EXPECT_EQ(again["added"], 0);

    // The text before the comma equals that of the stored coffee fact, so statement and source are
    // replaced and the total stays at three.
    Json upd = h.ok("mem_facts_extract", {{"rawText", "我喜欢咖啡，但不加糖"}, {"source", "session:s1"}});
    EXPECT_EQ(upd["updated"], 1);
    EXPECT_EQ(upd["facts"].size(), 3u);
    EXPECT_EQ(upd["facts"][0]["statement"], "我喜欢咖啡，但不加糖");
    EXPECT_EQ(upd["facts"][0]["source"], "session:s1");

    Json none = h.ok("mem_facts_extract", {{"rawText", "nothing to see here"}});
    EXPECT_EQ(none["added"], 0);
    EXPECT_EQ(none["updated"], 0);
    EXPECT_EQ(none["unchanged"], 0);

    const std::string id = upd["facts"][0]["id"];
    Json left = h.ok("mem_facts_delete", {{"id", id}});
    EXPECT_EQ(left.size(), 2u);
    // Deleting an unknown id succeeds and returns the unchanged list.
    EXPECT_EQ(h.ok("mem_facts_delete", {{"id", "fct_missing"}}).size(), 2u);
    EXPECT_EQ(h.ok("mem_facts_list"), left);
    EXPECT_FALSE(h.call("mem_facts_extract", Json::object()).ok);
}

TEST(Facts, ListShowsTheNewest200) {
    test::CommandHarness h;
    std::string text;
    // The number falls inside the head, so all 205 lines are distinct facts; only the returned
    // list is capped at 200.
    for (int i = 0; i < 205; ++i) text += fmt::format("我喜欢编号{}的方案\n", i);
    Json r = h.ok("mem_facts_extract", {{"rawText", text}});
    EXPECT_EQ(r["added"], 205);
    EXPECT_EQ(r["facts"].size(), 200u);
}

}  // namespace
}  // namespace tq::knowledge
