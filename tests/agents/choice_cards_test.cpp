/*
 * Checks how present_choices turns loosely typed arguments into a card or refuses them with an
 * error text. Arguments, the texts read so far and an output list go in; a success adds a card and
 * returns a summary, a refusal leaves the list empty. Clarification cards are merely tidied, while
 * comparison cards must quote the read texts. That matching ignores case and the kind and length
 * of white space, which the last checks pin down.
 */
#include <gtest/gtest.h>

#include "agents/choice_cards.hpp"

using namespace tq;
using namespace tq::agents;
using json::Json;

namespace {

Json opts(int n) {
    // Starting from an explicit array makes opts(0) an empty array and not null, so the count
    // check is what refuses it.
    Json a = Json::array();
    for (int i = 0; i < n; ++i) a.push_back({{"label", "L" + std::to_string(i)}});
    return a;
}

std::string error_of(const Json& args, const std::vector<std::string>& read = {}) {
    std::vector<chat::ChoiceCardData> cards;
    auto r = present_choices(args, read, cards);
    // Every refusal tested through this helper is thereby also checked to leave no half-built card
    // behind.
    EXPECT_TRUE(cards.empty());
    // A success has no error member and yields an empty string, which fails the caller's
    // comparison.
    return r.value("error", "");
}

}  // namespace

TEST(ChoiceCards, Refusals) {
    EXPECT_TRUE(error_of({{"options", opts(1)}}).starts_with("present_choices 缺少 title"));
    EXPECT_EQ(error_of({{"title", "t"}, {"control", "compare"}, {"options", opts(1)}}),
              R"(control 仅支持 "clarification" 或 "comparison"，示例："control": "clarification")");
    EXPECT_TRUE(error_of({{"title", "t"}, {"options", "x"}}).starts_with("options 必须为数组"));
    // 13 and 0 lie just outside the allowed range of 1 to 12.
    EXPECT_EQ(error_of({{"title", "t"}, {"options", opts(13)}}), "options 数量须在 1 到 12 之间。");
    EXPECT_EQ(error_of({{"title", "t"}, {"options", opts(0)}}), "options 数量须在 1 到 12 之间。");
    // A label of one space counts as empty, and the index in the message is zero-based: the second
    // option is options[1].
    EXPECT_EQ(error_of({{"title", "t"}, {"options", {{{"label", "a"}}, {{"label", " "}}}}}),
              "options[1] 缺少非空 label 字段");
    // Nothing read yet: refused before any option is looked at.
    EXPECT_TRUE(error_of({{"title", "t"}, {"control", "Comparison"}, {"options", {{{"x", 1}}}}})
                    .starts_with("依据校验拦截：展示对比卡"));
}

TEST(ChoiceCards, ClarificationCardTakesItsOptionsAsGiven) {
    std::vector<chat::ChoiceCardData> cards;
    Json args = {{"title", "  选方案 "},
                 {"promptContext", 5},
                 {"options",
                  {{{"label", "A"}, {"id", " a "}},
                   {{"label", "B"}, {"details", {" d ", "", 3}}},
                   {{"label", "C"}, {"sources", {{{"title", "T"}}, {{"title", "T2"}, {"url", " u "}}}}}}}};
    auto r = present_choices(args, {}, cards);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["grounded"], false);
    EXPECT_EQ(r["optionCount"], 3);
    EXPECT_EQ(r["card"], cards[0].id);
    const auto& c = cards[0];
    EXPECT_TRUE(c.id.starts_with("chc_"));
    EXPECT_EQ(c.title, "选方案");
    EXPECT_EQ(c.control, "clarification");
    // The prompt context was the number 5; a value of the wrong type is dropped without refusing
    // the card.
    EXPECT_EQ(c.prompt_context, "");
    EXPECT_EQ(c.options[0].id, "a");
    // An option without an id is named by its one-based position, so the third becomes opt_3.
    EXPECT_EQ(c.options[2].id, "opt_3");
    // Of " d ", an empty string and 3, just the trimmed text remains.
    EXPECT_EQ(c.options[1].details, std::vector<std::string>{"d"});
    // The source without a url is dropped, which leaves T2.
    ASSERT_EQ(c.options[2].sources.size(), 1u);
    EXPECT_EQ(c.options[2].sources[0].url, "u");
}

TEST(ChoiceCards, ComparisonMustQuoteWhatWasRead) {
    std::vector<std::string> read = {"Plan Alpha costs 10 yuan per month.\nSource: Price   Table"};
    auto option = [](std::string label, std::string detail, std::string source) {
        return Json{{"label", label},
                    {"details", Json::array({detail})},
                    {"sources", {{{"title", source}, {"url", "https://x"}}}}};
    };
    Json base = {{"title", "t"}, {"control", "comparison"}};
    auto with = [&](Json o) {
        Json a = base;
        a["options"] = Json::array({o});
        return a;
    };
    std::vector<chat::ChoiceCardData> cards;
    // Differs from the read text in case and spacing alone, so it still counts as a quotation.
    auto ok = present_choices(with(option("PLAN  alpha", "10 yuan", "price table")), read, cards);
    EXPECT_EQ(ok["grounded"], true) << ok.dump();
    // From here each case spoils one part of a good option, so the message shows which check
    // refused it.
    EXPECT_EQ(error_of(with(option("Plan Beta", "10 yuan", "price table")), read),
              "依据校验拦截：对比项 label「Plan Beta」未在本轮已读取原文中出现，请逐字引用已读内容。");
    EXPECT_EQ(error_of(with(option("Plan Alpha", "20 yuan", "price table")), read),
              "依据校验拦截：对比细节「20 yuan」未在本轮已读取原文中出现，严禁编造细节。");
    EXPECT_EQ(error_of(with(option("Plan Alpha", "10 yuan", "Other")), read),
              "依据校验拦截：来源标题「Other」未在已读原文中出现。");
    EXPECT_EQ(error_of(with(Json{{"label", "Plan Alpha"}}), read),
              "依据校验拦截：对比选项「Plan Alpha」至少需要 1 条摘自原文的 details 细节。");
    // Ideographic and no-break space runs in the page match one plain space.
    const std::vector<std::string> page = {"套餐　　甲\u00a0\u00a0月费 10\u3000元\n来源：价格\u00a0表"};
    cards.clear();
    auto grounded = present_choices(with(option("套餐 甲", "月费 10 元", "价格 表")), page, cards);
    EXPECT_EQ(grounded["grounded"], true) << grounded.dump();
    // Outer white space goes, inner runs become one plain space and letters are lowered.
    EXPECT_EQ(choice_match_key(" \u3000A\u00a0\u2003b\t C\u3000"), "a b c");
}
