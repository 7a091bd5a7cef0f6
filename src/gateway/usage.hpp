#pragma once
// Token usage as providers report it, the price of an endpoint, and the
// routing ledger: call costs, model switches and cooldowns, in memory only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/records.hpp"
#include "util/json.hpp"

namespace tq::gateway {

using Json = nlohmann::ordered_json;

struct ModelProfile;

// One usage record for the gateway and the chat records.
using chat::TokenUsage;

struct LedgerCall {
    std::string tier;
    double actualUsd = 0.0;
    double strongUsd = 0.0;
};
const json::Record<LedgerCall>& json_record(const LedgerCall*);

struct SwitchEntry {
    std::string at;
    std::string fromId;
    std::string toId;
    std::string reason;
    std::string tier;
};
const json::Record<SwitchEntry>& json_record(const SwitchEntry*);

struct ModelCooldown {
    std::string reason;
    std::string at;                               // RFC 3339 UTC
    std::chrono::steady_clock::time_point until;  // in force while in the future
};

// Lives in the application state behind one lock; empty at every start.
struct RouterLedger {
    std::deque<LedgerCall> calls;      // oldest first, newest 300
    std::deque<SwitchEntry> switches;  // oldest first, newest 100
    std::map<std::string, ModelCooldown> cooldowns;
};

inline constexpr size_t kLedgerCallLimit = 300;
inline constexpr size_t kLedgerSwitchLimit = 100;

inline constexpr double kStrongPricePer1k = 0.008;
inline constexpr double kStandardPricePer1k = 0.0015;
inline constexpr double kCheapPricePer1k = 0.0004;

// Reads "usage", else "/response/usage", in any of the three answer shapes.
std::optional<TokenUsage> parse_token_usage(const Json& body);
double cost_per_1k_of(const ModelProfile& profile);
// Called with the ledger locked.
void record_ledger_call(RouterLedger& ledger, std::string_view tier, double actual_usd,
                        double strong_usd);
// The cost entry of one finished call: the reported total, else the prompt
// estimate plus the answer's estimate, priced at the serving profile's rate.
void record_call_cost(RouterLedger& ledger, std::string_view tier, const ModelProfile& serving,
                      const std::optional<TokenUsage>& usage, double prompt_estimate,
                      std::string_view answer_text);

}  // namespace tq::gateway
