#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_state.hpp"
#include "gateway/arena.hpp"
#include "gateway/eval_suites.hpp"
#include "support/command_harness.hpp"
#include "support/model_standins.hpp"

namespace {

using namespace tq::gateway;
using tq::core::Json;
using tq::test::CommandHarness;

ModelProfile prof(std::string id, bool active = false) {
    return {id, "name-" + id, "ollama", "http://127.0.0.1:9/v1", "m", 0.3f, active, false, "", 0};
}

std::vector<std::string> entry_ids(const ArenaReport& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.modelId);
    return out;
}

// Answers "{id}: {user text}"; "slow" takes longer, "bad" fails, "quiet" reports no usage.
OneProfileCall fake_call(std::vector<std::vector<Json>>* seen = nullptr, std::mutex* m = nullptr) {
    return [seen, m](const ModelProfile& p, const std::vector<Json>& messages,
                     std::string_view) -> tq::Result<OneProfileAnswer> {
        if (seen) {
            std::lock_guard g(*m);
            seen->push_back(messages);
        }
        if (p.id == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (p.id == "bad") return tq::fail("[name-bad] HTTP 500: boom");
        OneProfileAnswer a{p.id + ": " + messages.back()["content"].get<std::string>(), std::nullopt};
        if (p.id != "quiet") a.usage = TokenUsage{7, 3, 2, 0, 10};
        return a;
    };
}

TEST(ModelArena, Selection) {
    const std::vector<ModelProfile> five = {prof("a"), prof("b"), prof("c"), prof("d"), prof("e", true)};
    auto ids = [](const std::vector<ModelProfile>& v) {
        std::vector<std::string> out;
        for (const auto& p : v) out.push_back(p.id);
        return out;
    };
    EXPECT_EQ(ids(arena_selection(five, {"a", "b", "c", "d", "e", "a"})), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ids(arena_selection(five, {"b", "x", "a"})), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ids(arena_selection(five, {"c", "c"})), (std::vector<std::string>{"c", "c"}));
    EXPECT_EQ(ids(arena_selection(five, {})), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ids(arena_selection({prof("a"), prof("b")}, {})), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(arena_selection(five, {"A"}).empty());
}

TEST(ModelArena, EntriesKeepSelectionOrderAndCarryFailures) {
    std::vector<std::vector<Json>> seen;
    std::mutex m;
    const std::vector<ModelProfile> list = {prof("slow"), prof("fast"), prof("bad"), prof("quiet")};
    auto r = arena_compare(list, {"slow", "fast", "bad", "quiet"}, "  问题 \n", fake_call(&seen, &m));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prompt, "问题");
    EXPECT_EQ(entry_ids(*r), (std::vector<std::string>{"slow", "fast", "bad", "quiet"}));
    const auto& slow = r->entries[0];
    EXPECT_TRUE(slow.ok);
    EXPECT_EQ(slow.output, "slow: 问题");
    EXPECT_EQ(slow.promptTokens, 7u);
    EXPECT_EQ(slow.cachedTokens, 2u);
    EXPECT_GE(slow.durationMs, 150u);
    const auto& bad = r->entries[2];
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.output, "");
    EXPECT_EQ(bad.error, "[name-bad] HTTP 500: boom");
    EXPECT_EQ(bad.promptTokens + bad.completionTokens + bad.cachedTokens, 0u);
    EXPECT_TRUE(r->entries[3].ok);
    EXPECT_EQ(r->entries[3].completionTokens, 0u);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0][0].dump(), R"({"role":"system","content":"请精准、结构化地直接回答用户问题。"})");
}

TEST(ModelArena, CommandRefusalsAndARealEndpoint) {
    CommandHarness h;
    h.state().models.lock()->clear();
    EXPECT_EQ(h.err("arena_compare_cmd", Json{{"modelIds", Json::array()}, {"prompt", " \n "}}), "擂台测试问题不能为空");
    EXPECT_EQ(h.err("arena_compare_cmd", Json{{"modelIds", Json::array()}, {"prompt", "hi"}}), "未找到可用的对比模型");

    tq::test::ModelStandin standin;
    standin.script(tq::test::Shape::chat, {{.text = "你好", .prompt_tokens = 12, .completion_tokens = 4}});
    ModelProfile local = prof("local");
    local.base_url = standin.base_url();
    h.state().models.lock()->push_back(local);
    const Json r = h.ok("arena_compare_cmd", Json{{"modelIds", {"local"}}, {"prompt", " hi "}});
    ASSERT_EQ(r["entries"].size(), 1u);
    const Json& e = r["entries"][0];
    EXPECT_EQ(e["ok"], true) << r.dump();
    EXPECT_EQ(e["output"], "你好");
    EXPECT_EQ(e["promptTokens"], 12);
    EXPECT_EQ(e["error"], "");
    const auto bodies = standin.bodies(tq::test::Shape::chat);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["messages"][1]["content"], "hi");
}

// ---- evaluation suites

EvalCaseInput eval_case(std::string name, std::vector<std::string> expect = {}, std::vector<std::string> forbid = {},
                        std::string prompt = "q") {
    return {std::move(name), std::move(prompt), std::move(expect), std::move(forbid)};
}

TEST(EvalSuites, Judging) {
    struct Case {
        EvalCaseInput c;
        std::string answer;
        bool call_failed;
        bool passed;
    };
    const std::vector<Case> cases = {
        {eval_case("case", {"Paris"}), "the capital is PARIS", false, true},
        {eval_case("forbid", {"paris"}, {"London"}), "Paris, not london", false, false},
        {eval_case("empty-forbid", {}, {""}), "anything", false, true},
        {eval_case("blank"), " \n\t", false, false},
        {eval_case("any"), "x", false, true},
        {eval_case("unicode", {"ÄBC"}), "xäbcx", false, true},
        // A failed call never passes, even when its error text holds the word.
        {eval_case("failed"), "[ERROR] boom", true, false},
        {eval_case("failed-match", {"boom"}), "[ERROR] boom", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_eval_case(c.c, c.answer, c.call_failed).passed, c.passed) << c.c.name;

    const auto r = judge_eval_case(eval_case("lists", {"Paris", "Rome"}, {"london", "", "paris"}), "Paris and London",
                                   false);
    EXPECT_EQ(r.matched, (std::vector<std::string>{"Paris"}));
    EXPECT_EQ(r.missed, (std::vector<std::string>{"Rome"}));
    EXPECT_EQ(r.violated, (std::vector<std::string>{"london", "paris"}));

    const std::string long_answer = std::string(239, 'a') + "é" + std::string(260, 'b');
    EXPECT_EQ(judge_eval_case(eval_case("p"), long_answer, false).outputPreview, std::string(239, 'a') + "é");
}

TEST(EvalSuites, SuiteChoosesModelAndBotAndScores) {
    const std::vector<ModelProfile> profiles = {prof("one"), prof("two"), prof("three", true)};
    tq::agents::BotProfile bot;
    bot.id = "bot-1";
    bot.name = "会计";
    bot.domain = "财务";
    bot.soul = "严谨";
    std::vector<std::vector<Json>> seen;
    std::mutex m;

    std::vector<EvalCaseInput> three = {eval_case("a", {"three"}), eval_case("b", {"nope"}), eval_case("c", {"zzz"})};
    auto r = run_eval_suite({bot}, profiles, " ", std::string("missing"), three, fake_call(&seen, &m));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->modelName, "name-three");
    EXPECT_EQ(r->botName, "直聊通用助手");
    EXPECT_EQ(r->passed, 1u);
    EXPECT_DOUBLE_EQ(r->scorePct, 33.3);
    EXPECT_EQ(seen[0][0]["content"], "你是Tavro本地优先 AI 工作站助手，回答准确、简洁、不虚构。");

    three[1].expectContains = {"THREE"};
    seen.clear();
    r = run_eval_suite({bot}, profiles, std::string("bot-1"), std::string("one"), three, fake_call(&seen, &m));
    EXPECT_EQ(r->botName, "会计");
    EXPECT_EQ(r->modelName, "name-one");
    EXPECT_EQ(seen[0][0]["content"], "你是专岗「会计」（财务）。\n严谨");

    std::vector<EvalCaseInput> many;
    for (int i = 0; i < 15; ++i) many.push_back(eval_case("c" + std::to_string(i)));
    r = run_eval_suite({}, profiles, std::nullopt, std::nullopt, many, fake_call());
    EXPECT_EQ(r->total, 12u);
    EXPECT_DOUBLE_EQ(r->scorePct, 100.0);

    r = run_eval_suite({}, {prof("bad")}, std::nullopt, std::nullopt, {eval_case("x")}, fake_call());
    EXPECT_EQ(r->results[0].outputPreview, "[ERROR] [name-bad] HTTP 500: boom");
    EXPECT_FALSE(r->results[0].passed);

    EXPECT_EQ(run_eval_suite({}, {}, std::nullopt, std::nullopt, {}, fake_call()).error(), "未配置可用模型");
    EXPECT_EQ(run_eval_suite({}, profiles, std::nullopt, std::nullopt, {}, fake_call()).error(), "评测用例集不能为空");
}

TEST(EvalSuites, CommandReadsCasesStrictly) {
    CommandHarness h;
    const std::string missing = h.err("eval_run_suite_cmd", Json{{"botId", nullptr}, {"cases", {{{"name", "x"}}}}});
    EXPECT_NE(missing.find("missing field `prompt`"), std::string::npos) << missing;

    tq::test::ModelStandin standin;
    standin.script(tq::test::Shape::chat, {{.text = "The capital is PARIS"}, {.status = 500}});
    {
        auto models = h.state().models.lock();
        models->clear();
        ModelProfile p = prof("local", true);
        p.base_url = standin.base_url();
        models->push_back(p);
    }
    const Json r = h.ok("eval_run_suite_cmd",
                        Json{{"botId", nullptr},
                             {"modelId", nullptr},
                             {"cases",
                              {{{"name", "capital"}, {"prompt", "Capital?"}, {"expectContains", {"Paris"}}, {"x", 1}},
                               {{"name", "fails"}, {"prompt", ""}}}}});
    EXPECT_EQ(r["total"], 2);
    EXPECT_EQ(r["passed"], 1);
    EXPECT_EQ(r["scorePct"], 50.0);
    EXPECT_EQ(r["results"][0]["matched"], Json({"Paris"}));
    EXPECT_TRUE(r["results"][1]["outputPreview"].get<std::string>().starts_with("[ERROR] ")) << r.dump();
}

}  // namespace
