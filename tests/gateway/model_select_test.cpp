/*
 * Checks how a chat request finds its model and how its history is fitted to a budget. The
 * request's last user text gives a task tier, each profile has a tier of its own, and
 * route_model_by_tier combines both with keys, a possible binding and the cooldown ledger into an
 * ordered list of candidates plus a notice. The order is the result that matters, since later
 * candidates are there for when earlier ones fail. The remaining tests cover the temperature for
 * exact tasks, token estimates and the cutting of old messages.
 */
#include "gateway/model_select.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "gateway/sender.hpp"
#include "gateway/usage.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using namespace tq::gateway;

std::vector<Json> list(std::string_view text) {
    std::vector<Json> out;
    // The parsed array needs a name of its own: looping over value() of a temporary could leave
    // the loop reading a destroyed object.
    const Json all = tq::json::parse(text).value();
    for (const Json& m : all) out.push_back(m);
    return out;
}

TEST(ModelSelect, LastUserText) {
    EXPECT_EQ(last_user_text(
                  list(R"([{"role":"user","content":"old"},{"role":"assistant","content":"x"}])")),
              "old");
    // An empty string is still an answer: the newest user message wins with "" and the older text
    // is not used.
    EXPECT_EQ(
        last_user_text(list(R"([{"role":"user","content":"old"},{"role":"user","content":""}])")),
        "");
    // In array content a part counts when it has text, whatever its type says. If no part has any,
    // as in the next case, the search goes back to an older user message, and an item that is no
    // object is skipped.
    EXPECT_EQ(
        last_user_text(list(
            R"([{"role":"user","content":"old"},{"role":"user","content":[{"type":"image_url"},{"type":"x","text":"part"}]}])")),
        "part");
    EXPECT_EQ(
        last_user_text(list(
            R"([{"role":"user","content":"old"},{"role":"user","content":[{"type":"image_url"}]},5])")),
        "old");
    EXPECT_EQ(last_user_text({}), "");
}

TEST(ModelSelect, TaskTierFromWeightedWords) {
    struct Case {
        std::string text, tier, reason;
    };
    // Strong words win over light ones, and the reason then names the strong ones alone. The words
    // are listed in a fixed order, not that of the text: "Roadmap 和权衡" reports 权衡 first. Letter
    // case is ignored, but full-width letters do not match.
    const std::vector<Case> cases = {
        {"帮我润色一下", "cheap", "命中轻任务信号（润色、润色一下）"},
        {"给出系统设计的架构方案", "strong", "命中强任务信号（方案、架构、系统设计）"},
        {"翻译这段话", "standard", "常规任务走标准模型"},
        {"Roadmap 和权衡", "strong", "命中强任务信号（权衡、roadmap）"},
        {"ｒｏａｄｍａｐ", "standard", "常规任务走标准模型"},
        {"规划并润色", "strong", "命中强任务信号（规划）"},
    };
    for (const auto& c : cases) {
        TaskTier t = classify_task_tier(c.text);
        EXPECT_EQ(t.tier, c.tier) << c.text;
        EXPECT_EQ(t.reason, c.reason) << c.text;
    }
}

TEST(ModelSelect, ModelTierOfProfile) {
    struct Case {
        std::string kind, model, tier, want;
    };
    // A tier set on the profile is returned untouched, spaces included, while a blank one counts
    // as unset. Otherwise kind and model name decide: ollama is cheap even for "llama3-pro", and
    // "GPT-5-mini" is strong in spite of its "mini".
    const std::vector<Case> cases = {
        {"openai", "gemini-1.5", "", "cheap"},      {"openai", "deepseek-r1", "", "strong"},
        {"openai", "GPT-5-mini", "", "strong"},     {"openai", "qwen-turbo", "", "standard"},
        {"ollama", "llama3-pro", "", "cheap"},      {"openai", "x", " custom ", " custom "},
        {"openai", "claude-haiku", "  ", "strong"},
    };
    for (const auto& c : cases) {
        ModelProfile p;
        p.kind = c.kind;
        p.model = c.model;
        p.tier = c.tier;
        EXPECT_EQ(model_tier_of(p), c.want) << c.model;
    }
}

// The tier stays unset, so routing has to derive it from kind and model. The name "N-" plus id
// lets notices be told apart from ids.
ModelProfile select_profile(std::string id, std::string kind, std::string model, bool active = false) {
    ModelProfile p;
    p.id = id;
    p.name = "N-" + id;
    p.kind = std::move(kind);
    p.model = std::move(model);
    p.active = active;
    return p;
}

std::vector<std::string> ids(const RoutePlan& plan) {
    std::vector<std::string> out;
    for (const auto& c : plan.candidates) out.push_back(c.id);
    return out;
}

struct RoutingFixture : ::testing::Test {
    std::map<std::string, std::string> keys;
    // Looks keys up at each call through this, so a test can change the map between two routings.
    // A blank key is handed on as it is, which leaves it to the router to treat it as missing.
    ModelKeyReader reader = [this](const ModelProfile& p) -> std::optional<std::string> {
        auto it = keys.find(p.id);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    };
    // The test framework builds a new fixture for each test, so cooldowns do not carry over.
    tq::Guarded<RouterLedger> ledger;
};

TEST_F(RoutingFixture, CandidateGroupsAndNotices) {
    keys = {{"a", "k"}, {"b", "k"}, {"c", "k"}, {"blank", "  "}};
    std::vector<ModelProfile> profiles = {
        select_profile("a", "openai", "qwen-turbo", true), select_profile("b", "openai", "gpt-4o-mini", true),
        select_profile("c", "openai", "o-lite", true),     select_profile("nokey", "openai", "x", true),
        select_profile("blank", "openai", "x", true),      select_profile("local", "ollama", "llama3"),
        select_profile("comfy", "comfyui", "sdxl"),
    };
    // Smart routing, cheap task: the later active cheap profile comes first.
    RoutePlan plan = route_model_by_tier(profiles, reader, std::nullopt, "润色一下", true, &ledger);
    // The cheap ones lead, active before inactive: c and b, then local, which needs no key. Then
    // comes a, active but of the standard tier. nokey and blank lack a usable key, and comfy is
    // left out because nothing binds it.
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"c", "b", "local", "a"}));
    EXPECT_EQ(plan.tier, "cheap");
    EXPECT_EQ(plan.notice,
              "⚡ 智能分级路由（cheap 档）：命中轻任务信号（润色、润色一下） → 选中「N-c」");
    ASSERT_TRUE(plan.candidates[0].api_key);

    // A bound ComfyUI profile is a candidate; smart routing off keeps only it.
    plan = route_model_by_tier(profiles, reader, std::string("comfy"), "画一只猫", false, nullptr);
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"comfy"}));
    EXPECT_EQ(plan.notice, "⚡ 专岗模型绑定：优先路由至「N-comfy · sdxl」");

    // Off, no active profile: only the first usable inactive one.
    for (auto& p : profiles) p.active = false;
    // A binding made of spaces counts as no binding, hence no notice.
    plan = route_model_by_tier(profiles, reader, std::string(" "), "hi", false, nullptr);
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(plan.notice);
    EXPECT_EQ(plan.tier, "standard");

    // The only profile has no key, so the plan is empty; callers must check before taking the
    // first candidate.
    plan = route_model_by_tier({select_profile("x", "openai", "m", true)}, reader, std::nullopt, "", true,
                               nullptr);
    EXPECT_TRUE(plan.candidates.empty());
}

TEST_F(RoutingFixture, CoolingModelsComeLastAndExpire) {
    keys = {{"bound", "k"}, {"other", "k"}};
    std::vector<ModelProfile> profiles = {select_profile("bound", "openai", "m1", true),
                                          select_profile("other", "openai", "m2", false)};
    {
        // The inner block releases the lock before route_model_by_tier works on the same ledger.
        auto l = ledger.lock();
        mark_model_cooldown(*l, "bound", "HTTP 503");
    }
    RoutePlan plan =
        route_model_by_tier(profiles, reader, std::string("bound"), "hi", true, &ledger);
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"other", "bound"}));
    // Nothing is preferred while it cools down: the tier notice, not the binding one.
    EXPECT_EQ(plan.notice, "⚡ 智能分级路由（standard 档）：常规任务走标准模型 → 选中「N-other」");

    // Cooling moves a model back but does not remove it: when it is the only one, it is still
    // tried.
    plan = route_model_by_tier({profiles[0]}, reader, std::nullopt, "hi", false, &ledger);
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"bound"}));

    // An expired entry is removed the first time its model is routed.
    ledger.lock()->cooldowns["bound"].until =
        std::chrono::steady_clock::now() - std::chrono::seconds(1);
    plan = route_model_by_tier(profiles, reader, std::string("bound"), "hi", true, &ledger);
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"bound", "other"}));
    EXPECT_TRUE(ledger.lock()->cooldowns.empty());
}

TEST_F(RoutingFixture, AChosenProfileLeftOutForWantOfAKeyIsNamed) {
    keys = {{"keyed", "k"}};
    std::vector<ModelProfile> profiles = {select_profile("cloud", "openai", "gpt-x", true),
                                          select_profile("local", "ollama", "llama3"),
                                          select_profile("keyed", "openai", "m")};
    // With the choice skipped every usable profile follows in turn, so an
    // offline local engine first does not leave the keyed one untried.
    RoutePlan plan = route_model_by_tier(profiles, reader, std::nullopt, "hi", false, nullptr);
    // Compare the earlier case with no active profile, where only the first usable one is
    // returned. Here a choice was made and skipped, which widens the plan to both usable profiles.
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"local", "keyed"}));
    EXPECT_EQ(plan.skipped_choice, "N-cloud");
    // Said of the one that answered, not of the plan's first: the keyed one
    // answering after the local engine failed is named by the failover notice.
    EXPECT_EQ(skipped_choice_notice(plan, plan.candidates[0], false),
              "⚠️ 所选模型「N-cloud」尚未配置 API 密钥，已跳过；本轮由「N-local · llama3」回答");
    // With true as the last argument the notice stops after the skipping and does not say who
    // answered.
    EXPECT_EQ(skipped_choice_notice(plan, plan.candidates[1], true),
              "⚠️ 所选模型「N-cloud」尚未配置 API 密钥，已跳过");
    // A bot bound to it: the binding is the choice, whatever is active.
    profiles[0].active = false;
    // Now another profile is active, so it alone stands in for the skipped binding, and the usable
    // local one is not added.
    profiles[2].active = true;
    plan = route_model_by_tier(profiles, reader, std::string("cloud"), "hi", false, nullptr);
    EXPECT_EQ(ids(plan), (std::vector<std::string>{"keyed"}));
    EXPECT_EQ(skipped_choice_notice(plan, plan.candidates[0], false),
              "⚠️ 所选模型「N-cloud」尚未配置 API 密钥，已跳过；本轮由「N-keyed · m」回答");
    // Nothing to say when another chosen profile answers or the choice has its key.
    profiles[0].active = true;
    // Both cloud and keyed are active here. As keyed is itself one of the chosen, its answer is no
    // surprise to the user and no notice is due.
    plan = route_model_by_tier(profiles, reader, std::nullopt, "hi", true, nullptr);
    EXPECT_EQ(ids(plan).front(), "keyed");
    EXPECT_FALSE(skipped_choice_notice(plan, plan.candidates[0], false));
    // The reader sees the new key at once, so the bound profile is now usable and nothing is
    // skipped.
    keys["cloud"] = "k";
    plan = route_model_by_tier(profiles, reader, std::string("cloud"), "hi", false, nullptr);
    EXPECT_FALSE(skipped_choice_notice(plan, plan.candidates[0], false));
}

TEST(ModelSelect, KeysComeFromTheSecretStore) {
    tq::test::TempDir dir;
    tq::core::SecretStore secrets(dir / "secrets.json",
                                  tq::platform::DataProtection(dir / "user.key"));
    // The two profiles differ in nothing but id and name, yet the key stored for a must not serve
    // b, which drops out. The spaces around the stored key are gone by the time it reaches the
    // candidate.
    std::vector<ModelProfile> profiles = {select_profile("a", "openai", "m", true),
                                          select_profile("b", "openai", "m", true)};
    ASSERT_TRUE(tq::core::store_key(secrets, tq::core::model_key_slot(profiles[0]), " sk-a "));
    RoutePlan plan = route_model_by_tier(profiles, secrets, std::nullopt, "hi", false, nullptr);
    ASSERT_EQ(ids(plan), (std::vector<std::string>{"a"}));
    EXPECT_EQ(plan.candidates[0].api_key, "sk-a");
}

TEST(ModelSelect, PreciseTaskTemperature) {
    // For a text that asks for exact work, 0.24, 0.3 and 0.45 are lowered to 0.1 while 0.7 is
    // kept. Other texts change nothing.
    EXPECT_FLOAT_EQ(precise_task_temperature("run this SQL", 0.3f), 0.1f);
    EXPECT_FLOAT_EQ(precise_task_temperature("run this SQL", 0.7f), 0.7f);
    EXPECT_FLOAT_EQ(precise_task_temperature("a selection", 0.3f), 0.3f);
    EXPECT_FLOAT_EQ(precise_task_temperature("核对发票", 0.24f), 0.1f);
    EXPECT_FLOAT_EQ(precise_task_temperature("核对发票", 0.45f), 0.1f);
    // NaN never equals itself, so this needs isnan instead of a float comparison.
    EXPECT_TRUE(std::isnan(precise_task_temperature("sql", std::nanf(""))));
}

TEST(ModelSelect, TokenEstimates) {
    // An estimate is 8 plus the weighted characters rounded up, at 0.28 for an ASCII character and
    // 0.75 for a CJK one. "abc" is 0.84, so 1 + 8 = 9; "abc你好abc" is 1.68 + 1.5 = 3.18, so 4 + 8 =
    // 12.
    EXPECT_EQ(estimate_tokens(""), 8u);
    EXPECT_EQ(estimate_tokens("abc"), 9u);
    EXPECT_EQ(estimate_tokens("你好"), 10u);
    // ASCII, a CJK character and a stray byte in one text: 0.28 × 2 + 0.75.
    EXPECT_EQ(estimate_tokens("a你\xff"), 10u);
    EXPECT_EQ(estimate_tokens("abc你好abc"), 12u);
    // A message that is no object, or has no content, costs a flat 16.
    EXPECT_EQ(message_tokens(Json(5)), 16u);
    EXPECT_EQ(message_tokens(Json{{"role", "user"}}), 16u);
    EXPECT_EQ(message_tokens(Json{{"content", "abc"}}), 9u);
    EXPECT_EQ(message_tokens(Json{{"content", Json::array()}}), 12u);
    // Array content starts at 12 and adds up its parts: 512 for the image, 9 for "abc" and 8 for
    // the bare 7, which is counted rather than rejected.
    EXPECT_EQ(
        message_tokens(
            tq::json::parse(R"({"content":[{"type":"image_url"},{"type":"text","text":"abc"},7]})")
                .value()),
        12u + 512u + 9u + 8u);
}

TEST(ModelSelect, TruncatesHistoryInsideTheBudget) {
    const std::string huge(30000 * 4, 'a');  // ~33600 tokens
    const std::string long_text(9000 * 4, 'b');
    std::vector<Json> msgs = {
        Json{{"role", "user"}, {"content", "oldest"}},
        Json{{"role", "system"}, {"content", "sys"}},
        Json{{"role", "user"},
             {"content", Json::array({Json{{"type", "text"}, {"text", long_text}}})}},
        Json{{"role", "assistant"}, {"content", long_text}},
        Json{{"role", "user"}, {"content", huge}},
    };
    std::vector<Json> out = truncate_history(msgs);
    // The newest goes out whole even over budget; the next older one then
    // exceeds the budget, so it and everything older are dropped.
    ASSERT_EQ(out.size(), 2u);
    // The system message is older than the one that broke the budget and is kept all the same.
    EXPECT_EQ(out[0]["role"], "system");
    EXPECT_EQ(out[1]["content"], huge);

    // The same list is used again, so this relies on truncate_history leaving its argument
    // unchanged. With a short newest message, all five fit.
    msgs.back()["content"] = "short";
    out = truncate_history(msgs);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0]["content"], "sys");  // system messages move to the front
    EXPECT_EQ(out[1]["content"], "oldest");
    // The 9000-token array content is not cut; the text one is.
    EXPECT_EQ(out[2]["content"][0]["text"], long_text);
    const std::string cut = out[3]["content"];
    // The 36000 characters are cut to their first 4000 before being counted, about 1120 tokens
    // instead of 10080, which is what lets older messages fit.
    EXPECT_EQ(cut, std::string(4000, 'b') + "\n…（历史消息过长已自动摘要截断）");
    EXPECT_EQ(out[4]["content"], "short");
    EXPECT_TRUE(truncate_history({}).empty());
}

// The counted form keeps the same messages and counts exactly what is sent:
// the cut text at its cut length, and not the message that broke the budget.
TEST(ModelSelect, CountsTheTokensOfTheKeptHistory) {
    const std::string huge(30000 * 4, 'a');
    const std::string long_text(9000 * 4, 'b');
    // Runs once with a newest message that is over the budget by itself and once with a small one,
    // so the count is checked both with and without dropped messages.
    for (const std::string& newest : {huge, std::string("short")}) {
        const std::vector<Json> msgs = {
            Json{{"role", "system"}, {"content", "sys"}},
            Json{{"role", "user"}, {"content", "oldest"}},
            Json{{"role", "assistant"}, {"content", long_text}},
            Json{{"role", "user"}, {"content", newest}},
        };
        const SentHistory counted = truncate_history_counted(msgs);
        EXPECT_EQ(counted.messages, truncate_history(msgs));
        uint64_t sum = 0;
        // Adding up the returned messages, the system one included, is an independent count: a
        // total taken before cutting or dropping would be larger.
        for (const Json& m : counted.messages) sum += message_tokens(m);
        EXPECT_EQ(counted.tokens, sum) << newest.size();
    }
    // An empty history costs nothing; there is no fixed charge for the conversation itself.
    EXPECT_EQ(truncate_history_counted({}).tokens, 0u);
}

}  // namespace
