/*
 * Checks two money summaries: the router ledger's status and the usage report by model. The ledger
 * tests record calls, failovers and cooldowns, take a snapshot and compare the totals, either on a
 * ledger of their own or through a harness that runs commands against shared application state.
 * The report tests build chat turns and priced profiles by hand, so the expected amounts can be
 * worked out from the inputs. Harness state is changed through a lock that is released before the
 * next command runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "chat/usage_report.hpp"
#include "core/app_state.hpp"
#include "gateway/ledger_status.hpp"
#include "gateway/sender.hpp"
#include "gateway/usage.hpp"
#include "support/command_harness.hpp"

namespace {

using namespace tq::gateway;
using tq::core::Json;
using tq::test::CommandHarness;
using Clock = std::chrono::steady_clock;

TEST(RouterLedgerStatus, EmptyLedgerAnswersZeros) {
    CommandHarness h;
    // Comparing the whole dump also pins the field order and the number types: the call count
    // prints as 0, the sums as 0.0.
    EXPECT_EQ(h.ok("router_ledger_status").dump(),
              R"({"totalCalls":0,"actualUsd":0.0,"allStrongUsd":0.0,"savedUsd":0.0,"savedPct":0.0,"byTier":{},"activeCooldowns":[],"recentSwitches":[]})");
}

TEST(RouterLedgerStatus, SumsRoundFromUnroundedTotals) {
    RouterLedger ledger;
    // Actual cost adds up to 0.0010 and the all-strong cost to 0.0030, so 0.0020 is saved, and
    // 0.0020 / 0.0030 gives 66.7 percent after rounding to one decimal.
    record_ledger_call(ledger, "strong", 0.0005, 0.0015);
    record_ledger_call(ledger, "cheap", 0.0003, 0.0008);
    record_ledger_call(ledger, "standard", 0.0002, 0.0007);
    const Json j = router_ledger_json(router_status_snapshot(ledger));
    EXPECT_EQ(j["actualUsd"], 0.001);
    EXPECT_EQ(j["allStrongUsd"], 0.003);
    EXPECT_EQ(j["savedUsd"], 0.002);
    EXPECT_EQ(j["savedPct"], 66.7);
    std::vector<std::string> tiers;
    for (auto it = j["byTier"].begin(); it != j["byTier"].end(); ++it) tiers.push_back(it.key());
    // The calls were recorded as strong, cheap, standard, so this order comes from sorting the
    // tier names and not from the order of recording.
    EXPECT_EQ(tiers, (std::vector<std::string>{"cheap", "standard", "strong"}));
    EXPECT_EQ(j["byTier"]["cheap"].dump(), R"({"calls":1,"actualUsd":0.0003,"strongUsd":0.0008})");

    EXPECT_EQ(round_to(0.00026, 4), 0.0003);
    EXPECT_EQ(round_to(0.00024, 4), 0.0002);
}

TEST(RouterLedgerStatus, KeepsNewestCallsAndSwitches) {
    RouterLedger ledger;
    // The five oldest calls cost 1.0 and the other 300 cost nothing. A total of 0.0 therefore
    // shows that the oldest entries were dropped and that dropped calls leave the sums too.
    for (int i = 0; i < 305; ++i) record_ledger_call(ledger, "cheap", i < 5 ? 1.0 : 0.0, i < 5 ? 1.0 : 0.0);
    // Thirty switches a0 to a29 go in; the snapshot lists the newest first and stops after twenty,
    // at a10.
    for (int i = 0; i < 30; ++i) record_failover(ledger, "a" + std::to_string(i), "b", "cheap");
    const RouterStatus st = router_status_snapshot(ledger);
    EXPECT_EQ(st.totalCalls, 300u);
    EXPECT_EQ(st.actualUsd, 0.0);
    ASSERT_EQ(st.recentSwitches.size(), 20u);
    EXPECT_EQ(st.recentSwitches.front().fromId, "a29");
    EXPECT_EQ(st.recentSwitches.back().fromId, "a10");
}

TEST(RouterLedgerStatus, EndedCooldownsAreSweptAndClearKeepsTheRest) {
    RouterLedger ledger;
    const auto now = Clock::now();
    // The snapshot gets this same time point, so the remaining times are exact. A cooldown ending
    // right now counts as over, 400 ms still counts as active with 0 whole seconds, and 90.5 s is
    // cut down to 90.
    ledger.cooldowns["ended"] = {"HTTP 429", "t0", now};
    ledger.cooldowns["fraction"] = {"HTTP 503", "t1", now + std::chrono::milliseconds(400)};
    ledger.cooldowns["long"] = {"HTTP 429", "t2", now + std::chrono::seconds(90) + std::chrono::milliseconds(500)};
    const RouterStatus st = router_status_snapshot(ledger, now);
    // Taking a snapshot changes the ledger: the ended entry is erased from the map, not just left
    // out of the result.
    EXPECT_EQ(ledger.cooldowns.count("ended"), 0u);
    ASSERT_EQ(st.activeCooldowns.size(), 2u);
    for (const auto& c : st.activeCooldowns) {
        EXPECT_EQ(c.remainingSecs, c.modelId == "fraction" ? 0u : 90u) << c.modelId;
    }

    CommandHarness h;
    {
        // The inner block ends the lock's life before the commands below work on the same ledger.
        auto l = h.state().router.lock();
        record_ledger_call(*l, "strong", 0.01, 0.01);
        record_failover(*l, "x", "y", "strong");
        mark_model_cooldown(*l, "x", "HTTP 429");
    }
    EXPECT_EQ(h.ok("router_ledger_status")["activeCooldowns"].size(), 1u);
    // The clear command answers with the status after clearing; the recorded call and the switch
    // must survive it.
    const Json cleared = h.ok("router_clear_cooldowns");
    EXPECT_TRUE(cleared["activeCooldowns"].empty());
    EXPECT_EQ(cleared["totalCalls"], 1);
    EXPECT_EQ(cleared["recentSwitches"].size(), 1u);
}

// ---- usage report

tq::chat::ChatTurn turn(std::string role, std::string model, std::string text,
                        std::optional<tq::chat::TokenUsage> usage = std::nullopt) {
    tq::chat::ChatTurn t;
    t.role = std::move(role);
    t.model = std::move(model);
    t.text = std::move(text);
    t.usage = usage;
    return t;
}

ModelProfile priced(std::string name, std::string model, double cost) {
    ModelProfile p;
    // The name has to be copied into the id before the next line moves it away.
    p.id = name;
    p.name = std::move(name);
    p.model = std::move(model);
    p.cost_per_1k_usd = cost;
    return p;
}

TEST(UsageReport, EmptyAnswersZeros) {
    CommandHarness h;
    // Drops whatever sessions the harness starts with, so the zeros depend on nothing else.
    h.state().sessions.lock()->clear();
    EXPECT_EQ(h.ok("usage_cost_report_cmd").dump(),
              R"({"totalTurns":0,"totalPromptTokens":0,"totalCompletionTokens":0,"totalCachedTokens":0,"overallCacheHitPct":0.0,"totalEstimatedUsd":0.0,"totalSavedUsd":0.0,"byModel":[]})");
}

TEST(UsageReport, PricesCachedTokensAndNamesTurnsTheWayTurnsDo) {
    tq::chat::ChatSession s;
    // Turns of an archived session still count towards the report.
    s.archived = true;
    s.turns = {
        turn("user", "DeepSeek (deepseek-chat)", "ignored", tq::chat::TokenUsage{999, 999, 0, 0, 0}),
        // Turns name their profile "{name} ({model})".
        turn("assistant", "DeepSeek (deepseek-chat)", "x", tq::chat::TokenUsage{1000, 500, 400, 0, 1500}),
        turn("assistant", " ", ""),
        turn("assistant", "", "123456789"),
        turn("assistant", "mystery", "", tq::chat::TokenUsage{10, 10, 0, 0, 20}),
        turn("assistant", "neg", "", tq::chat::TokenUsage{10, 10, 0, 0, 20}),
    };
    const std::vector<ModelProfile> profiles = {priced("DeepSeek", "deepseek-chat", 0.002), priced("neg", "neg", -1)};
    const Json r = tq::chat::usage_cost_report({s}, profiles);
    // Six turns go in, but the user turn is left out together with its 999 tokens.
    EXPECT_EQ(r["totalTurns"], 5);
    ASSERT_EQ(r["byModel"].size(), 4u);
    // Most turns first; equal counts in key byte order.
    EXPECT_EQ(r["byModel"][0]["model"], "本地引擎");
    EXPECT_EQ(r["byModel"][0]["turns"], 2);
    // Blank model names share one row. Without reported usage the tokens are estimated from the
    // text: 1 for the empty text and 4 for the nine characters.
    EXPECT_EQ(r["byModel"][0]["promptTokens"], 1 + 4);
    EXPECT_EQ(r["byModel"][1]["model"], "DeepSeek (deepseek-chat)");
    // Cached tokens cost a tenth: 600 uncached + 500 completion + 40 for the 400 cached make 1140
    // tokens, at 0.002 per 1000 that is 0.00228. The other 360 tokens are the 0.00072 saved.
    EXPECT_EQ(r["byModel"][1]["estimatedUsd"], 0.00228);
    EXPECT_EQ(r["byModel"][1]["savedUsd"], 0.00072);
    EXPECT_EQ(r["byModel"][1]["cacheHitPct"], 40.0);
    EXPECT_EQ(r["byModel"][2]["model"], "mystery");
    // A model without a profile costs 0.0 but keeps its row and turn count; the negative price of
    // the last row also ends up as 0.0, so it cannot lower the total.
    EXPECT_EQ(r["byModel"][2]["estimatedUsd"], 0.0);
    EXPECT_EQ(r["byModel"][3]["model"], "neg");
    EXPECT_EQ(r["byModel"][3]["estimatedUsd"], 0.0);
    EXPECT_EQ(r["totalEstimatedUsd"], 0.00228);
}

}  // namespace
