/*
 * Covers the token counts read from provider answers and the cost ledger fed by them.
 * parse_token_usage turns differing field names into one TokenUsage, cost_per_1k_of prices a
 * profile, and record_call_cost combines both into a ledger entry. The ledger tests depend on
 * their order, as entries pile up in one RouterLedger.
 */
#include "gateway/usage.hpp"

#include <gtest/gtest.h>

#include "gateway/model_select.hpp"
#include "util/json.hpp"

namespace {

using namespace tq::gateway;

TEST(TokenUsage, ParsesEveryShape) {
    struct Case {
        std::string body;
        // Initialisers run prompt, completion, cached, reasoning, total. Empty means that no
        // usable usage was found.
        std::optional<TokenUsage> want;
    };
    // A top-level usage key hides response.usage even when it is null. Negative counts read as 0,
    // so -3 and 4 with a total of -1 give 4, while a positive total of 50 is kept although the
    // parts sum to 15.
    const std::vector<Case> cases = {
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", TokenUsage{10, 5, 0, 0, 15}},
        {R"({"usage":{"input_tokens":100,"output_tokens":20,"cache_read_input_tokens":80}})",
         TokenUsage{100, 20, 80, 0, 120}},
        {R"({"type":"response.completed","response":{"usage":{"input_tokens":7,"output_tokens":3,
            "input_tokens_details":{"cached_tokens":2},"output_tokens_details":{"reasoning_tokens":1},
            "total_tokens":10}}})",
         TokenUsage{7, 3, 2, 1, 10}},
        {R"({"usage":null,"response":{"usage":{"input_tokens":7}}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":0}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":50}})",
         TokenUsage{10, 5, 0, 0, 50}},
        {R"({"usage":{"prompt_tokens":-3,"completion_tokens":4,"total_tokens":-1}})",
         TokenUsage{0, 4, 0, 0, 4}},
        // The first existing cached path decides, even when it is not a number.
        {R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":"x"},
            "prompt_cache_hit_tokens":4,"completion_tokens_details":{"reasoning_tokens":2}}})",
         TokenUsage{9, 1, 0, 2, 10}},
        {R"({"usage":{"prompt_tokens":9,"input_tokens":50,"completion_tokens":1,"prompt_cache_hit_tokens":4}})",
         TokenUsage{9, 1, 4, 0, 10}},
        {R"({"usage":"lots"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_token_usage(tq::json::parse(c.body).value());
        EXPECT_EQ(got, c.want) << c.body;
    }
}

TEST(TokenUsage, WritesCamelCaseRecord) {
    EXPECT_EQ(
        tq::json::write_compact(tq::json::Codec<TokenUsage>::write(TokenUsage{1, 2, 3, 4, 5})),
        R"({"promptTokens":1,"completionTokens":2,"cachedTokens":3,"reasoningTokens":4,"totalTokens":5})");
}

TEST(LedgerCost, PricePerEndpoint) {
    ModelProfile p;
    p.kind = "openai";
    p.model = "gpt-4o-mini";
    EXPECT_DOUBLE_EQ(cost_per_1k_of(p), 0.0004);
    p.model = "claude-sonnet";
    EXPECT_DOUBLE_EQ(cost_per_1k_of(p), 0.008);
    p.model = "qwen-max";
    EXPECT_DOUBLE_EQ(cost_per_1k_of(p), 0.0015);
    p.kind = "ollama";
    // The model is still qwen-max, so the kind alone makes it free.
    EXPECT_DOUBLE_EQ(cost_per_1k_of(p), 0.0);
    p.cost_per_1k_usd = 0.02;
    // An explicit price comes before everything else, even the zero of a local engine.
    EXPECT_DOUBLE_EQ(cost_per_1k_of(p), 0.02);
}

TEST(LedgerCost, RecordsCallsAndKeepsTheNewest300) {
    RouterLedger ledger;
    ModelProfile standard;
    standard.kind = "openai";
    standard.model = "qwen-max";
    record_call_cost(ledger, "standard", standard, TokenUsage{2000, 500, 0, 0, 2500}, 0, "");
    ASSERT_EQ(ledger.calls.size(), 1u);
    // 2500 tokens at 0.0015 per thousand give 0.00375. The strong figure prices the same tokens at
    // 0.008, which gives 0.02.
    EXPECT_DOUBLE_EQ(ledger.calls[0].actualUsd, 0.00375);
    EXPECT_DOUBLE_EQ(ledger.calls[0].strongUsd, 0.02);

    // Dearer than the strong price: strong is raised to the actual cost.
    ModelProfile dear = standard;
    dear.cost_per_1k_usd = 0.02;
    record_call_cost(ledger, "cheap", dear, std::nullopt, 992.0, "abc");  // 992 + 9 tokens
    EXPECT_DOUBLE_EQ(ledger.calls[1].actualUsd, 1.001 * 0.02);
    // At the strong price 1001 tokens would cost 0.008008, below the actual 0.02002, so the higher
    // figure is stored.
    EXPECT_DOUBLE_EQ(ledger.calls[1].strongUsd, ledger.calls[1].actualUsd);
    EXPECT_EQ(ledger.calls[1].tier, "cheap");

    record_ledger_call(ledger, "strong", std::nan(""), 0.5);
    // The NaN amount must not spread into strongUsd.
    EXPECT_DOUBLE_EQ(ledger.calls[2].strongUsd, 0.5);

    // Three entries exist already, so 303 are recorded and the three oldest drop out, leaving i =
    // 0 at the front.
    for (int i = 0; i < 300; ++i) record_ledger_call(ledger, "standard", i, i);
    ASSERT_EQ(ledger.calls.size(), kLedgerCallLimit);
    EXPECT_DOUBLE_EQ(ledger.calls.front().actualUsd, 0.0);
    EXPECT_DOUBLE_EQ(ledger.calls.back().actualUsd, 299.0);
}

}  // namespace
