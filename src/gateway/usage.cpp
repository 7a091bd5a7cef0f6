/*
 * Reads token counts from a provider's answer and turns finished calls into cost entries of the
 * routing ledger. parse_token_usage gives the counts or nothing; record_call_cost takes them, or
 * an estimate in their place, prices them through cost_per_1k_of and appends the entry through
 * record_ledger_call, which drops the oldest entries beyond the limit. No function here takes a
 * lock, so the caller must hold the ledger's lock while recording.
 */
#include "gateway/usage.hpp"

#include <cmath>

#include "gateway/model_select.hpp"

namespace tq::gateway {

// The pointer argument is not read; its type alone selects the overload.
const json::Record<LedgerCall>& json_record(const LedgerCall*) {
    static const json::Record<LedgerCall> r(
        "LedgerCall", {
                          json::defaulted("tier", &LedgerCall::tier),
                          json::defaulted("actualUsd", &LedgerCall::actualUsd),
                          json::defaulted("strongUsd", &LedgerCall::strongUsd),
                      });
    return r;
}

const json::Record<SwitchEntry>& json_record(const SwitchEntry*) {
    static const json::Record<SwitchEntry> r("SwitchEntry",
                                             {
                                                 json::defaulted("at", &SwitchEntry::at),
                                                 json::defaulted("fromId", &SwitchEntry::fromId),
                                                 json::defaulted("toId", &SwitchEntry::toId),
                                                 json::defaulted("reason", &SwitchEntry::reason),
                                                 json::defaulted("tier", &SwitchEntry::tier),
                                             });
    return r;
}

namespace {

// A JSON number holding a non-negative integer; anything else counts 0.
uint64_t count_of(const Json& v) {
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and one
    // above the int64_t range would not survive the signed read below. A float such as 12.0 counts
    // 0.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        return i < 0 ? 0 : static_cast<uint64_t>(i);
    }
    return 0;
}

uint64_t count_member(const Json& u, std::string_view key) {
    auto it = u.find(key);
    return it == u.end() ? 0 : count_of(*it);
}

// The first path or member that exists decides, whatever its value.
uint64_t first_existing(const Json& u, std::initializer_list<const char*> pointers) {
    // With a cached_tokens of 0 under prompt_tokens_details and a cache_read_input_tokens of 50,
    // the result is 0, because the search stops at the first hit.
    for (const char* p : pointers) {
        Json::json_pointer ptr(p);
        if (u.contains(ptr)) return count_of(u.at(ptr));
    }
    return 0;
}

// Tells a real 0 from an unreadable value, which count_of maps to 0 as well.
bool is_count(const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

}  // namespace

std::optional<TokenUsage> parse_token_usage(const Json& body) {
    const Json* u = nullptr;
    // A "usage" member decides by being there: if it is null, the nested place is not tried and
    // the result is empty.
    if (body.is_object() && body.contains("usage")) {
        u = &body["usage"];
    } else {
        static const Json::json_pointer kResponseUsage("/response/usage");
        if (body.is_object() && body.contains(kResponseUsage)) u = &body.at(kResponseUsage);
    }
    if (!u || !u->is_object()) return std::nullopt;

    TokenUsage t;
    // The name that exists wins here too, so a null prompt_tokens counts 0 even beside a valid
    // input_tokens.
    t.prompt_tokens = u->contains("prompt_tokens") ? count_member(*u, "prompt_tokens")
                                                   : count_member(*u, "input_tokens");
    t.completion_tokens = u->contains("completion_tokens") ? count_member(*u, "completion_tokens")
                                                           : count_member(*u, "output_tokens");
    t.cached_tokens = first_existing(
        *u, {"/prompt_tokens_details/cached_tokens", "/input_tokens_details/cached_tokens",
             "/prompt_cache_hit_tokens", "/cache_read_input_tokens"});
    t.reasoning_tokens =
        first_existing(*u, {"/completion_tokens_details/reasoning_tokens",
                            "/output_tokens_details/reasoning_tokens", "/reasoning_tokens"});
    // The sum stands unless a valid total is reported: 120 and 30 give 150, but a reported 180
    // replaces it. Cached and reasoning tokens are not added.
    t.total_tokens = t.prompt_tokens + t.completion_tokens;
    if (auto it = u->find("total_tokens"); it != u->end() && is_count(*it))
        t.total_tokens = count_of(*it);
    // All zeros count as no usage, which makes record_call_cost fall back to its estimate.
    if (t.prompt_tokens == 0 && t.completion_tokens == 0 && t.total_tokens == 0)
        return std::nullopt;
    return t;
}

// A positive price in the profile wins over everything, even for ollama, which otherwise costs
// nothing. Then the tier decides, and a tier that is neither cheap nor strong gets the standard
// price.
double cost_per_1k_of(const ModelProfile& profile) {
    if (profile.cost_per_1k_usd > 0) return profile.cost_per_1k_usd;
    if (profile.kind == "ollama") return 0.0;
    std::string tier = model_tier_of(profile);
    if (tier == kTierCheap) return kCheapPricePer1k;
    if (tier == kTierStrong) return kStrongPricePer1k;
    return kStandardPricePer1k;
}

void record_ledger_call(RouterLedger& ledger, std::string_view tier, double actual_usd,
                        double strong_usd) {
    // The strong price is raised to the actual one when the endpoint costs more: 2,000 tokens at
    // 0.01 per 1k cost 0.02 against 0.016, so 0.02 is stored for both. A NaN cost leaves the
    // strong price as given.
    double strong = std::isnan(actual_usd) ? strong_usd : std::max(strong_usd, actual_usd);
    ledger.calls.push_back(LedgerCall{std::string(tier), actual_usd, strong});
    while (ledger.calls.size() > kLedgerCallLimit) ledger.calls.pop_front();
}

void record_call_cost(RouterLedger& ledger, std::string_view tier, const ModelProfile& serving,
                      const std::optional<TokenUsage>& usage, double prompt_estimate,
                      std::string_view answer_text) {
    double tokens = usage ? static_cast<double>(usage->total_tokens)
                          : prompt_estimate + static_cast<double>(estimate_tokens(answer_text));
    // 1,500 tokens at the standard price give k = 1.5, an actual cost of 0.00225 and a strong cost
    // of 0.012.
    double k = tokens / 1000.0;
    record_ledger_call(ledger, tier, k * cost_per_1k_of(serving), k * kStrongPricePer1k);
}

}  // namespace tq::gateway
