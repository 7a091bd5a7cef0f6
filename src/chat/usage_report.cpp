/*
 * Sums turns, tokens and estimated cost per model over the assistant turns of the sessions and
 * returns them as JSON with overall totals. Both other entry points end in the overload that takes
 * a walk, which sees one session at a time through a callback. Money is added up as whole
 * millionths of a dollar and becomes a floating-point dollar amount only in the output.
 */
#include "chat/usage_report.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {

namespace {

// 128 bits leave room for price times token count before the division; __extension__ keeps
// pedantic builds from warning about the type.
__extension__ typedef unsigned __int128 u128;
constexpr std::string_view kLocalEngineKey = "本地引擎";

struct ModelTotals {
    uint64_t turns = 0, prompt = 0, completion = 0, cached = 0;
    u128 cost = 0, saved = 0;  // millionths of a dollar
};

// A percentage with one decimal: 1 of 3 gives 333.3, rounded to 333, then 33.3. An empty whole
// gives 0 instead of dividing by zero.
double pct(uint64_t part, uint64_t whole) {
    if (whole == 0) return 0;
    return std::round(static_cast<double>(part) / static_cast<double>(whole) * 1000.0) / 10.0;
}

double usd(u128 millionths) { return static_cast<double>(millionths) / 1000000.0; }

// NaN, infinite and negative prices count as 0, which keeps them out of the later conversion to an
// unsigned integer.
double clean_price(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

}  // namespace

json::Json usage_cost_report(const std::vector<ChatSession>& sessions,
                             const std::vector<gateway::ModelProfile>& profiles) {
    return usage_cost_report(walk_of(sessions), profiles);
}

json::Json usage_cost_report(const SessionWalk& sessions,
                             const std::vector<gateway::ModelProfile>& profiles) {
    // Turns name their profile as "{name} ({model})", so that form is priced
    // too, besides the bare name and model.
    std::unordered_map<std::string, double> prices;
    for (const auto& p : profiles) {
        const double price = clean_price(p.cost_per_1k_usd);
        // Profiles that share a name or model share a key, and the last one in the list sets its
        // price.
        prices[p.name] = price;
        prices[p.model] = price;
        prices[p.name + " (" + p.model + ")"] = price;
    }
    // Millionths of a dollar per 1000 tokens: 0.002 becomes 2000. A key no profile matches costs
    // 0, yet its turns and tokens are still counted.
    auto integer_price = [&](const std::string& key) -> u128 {
        auto it = prices.find(key);
        if (it == prices.end()) return 0;
        return static_cast<u128>(std::round(it->second * 1000000.0));
    };

    std::map<std::string, ModelTotals> by_model;
    sessions([&](const ChatSession& session) {
        for (const auto& turn : session.turns.items()) {
            if (turn.role != "assistant") continue;
            const std::string key =
                util::trim(turn.model).empty() ? std::string(kLocalEngineKey) : turn.model;
            uint64_t prompt = 0, completion = 0, cached = 0;
            if (turn.usage) {
                prompt = turn.usage->prompt_tokens;
                completion = turn.usage->completion_tokens;
                cached = turn.usage->cached_tokens;
            } else {
                // Without recorded usage, half the text's characters stand in for both prompt and
                // completion: 100 characters count as 50 and 50, an empty text as 1 and 1.
                prompt = completion = std::max<uint64_t>(util::char_count(turn.text) / 2, 1);
            }
            const u128 p = integer_price(key);
            // The subtraction is unsigned and would wrap if cached exceeded prompt.
            const u128 uncached = prompt > cached ? prompt - cached : 0;
            // Cached tokens cost a tenth of the price. With p 2000, prompt 1000, cached 400 and
            // completion 500, this is (2000 * 1100 + 80000) / 1000 = 2280, or $0.00228. Fractions
            // of a millionth are dropped per turn.
            const u128 cost = (p * (uncached + completion) + p * cached / 10) / 1000;
            // The nine tenths not charged for cached tokens: in the same example 9 * 2000 * 400 /
            // 10000 = 720.
            const u128 saved = 9 * p * cached / 10000;
            auto& t = by_model[key];
            t.turns += 1;
            t.prompt += prompt;
            t.completion += completion;
            t.cached += cached;
            t.cost += cost;
            t.saved += saved;
        }
    });

    // The map yields rows in key order, and the stable sort keeps that order among models with
    // equally many turns.
    std::vector<std::pair<std::string, ModelTotals>> rows(by_model.begin(), by_model.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second.turns > b.second.turns; });

    // Totals are summed from the rows, so the overall hit rate comes from the summed tokens and is
    // not an average of the rows' percentages.
    ModelTotals all;
    json::Json by_model_json = json::Json::array();
    for (const auto& [key, t] : rows) {
        all.turns += t.turns;
        all.prompt += t.prompt;
        all.completion += t.completion;
        all.cached += t.cached;
        all.cost += t.cost;
        all.saved += t.saved;
        by_model_json.push_back(json::Json{{"model", key},
                                           {"turns", t.turns},
                                           {"promptTokens", t.prompt},
                                           {"completionTokens", t.completion},
                                           {"cachedTokens", t.cached},
                                           {"cacheHitPct", pct(t.cached, t.prompt)},
                                           {"estimatedUsd", usd(t.cost)},
                                           {"savedUsd", usd(t.saved)}});
    }
    return json::Json{{"totalTurns", all.turns},
                      {"totalPromptTokens", all.prompt},
                      {"totalCompletionTokens", all.completion},
                      {"totalCachedTokens", all.cached},
                      {"overallCacheHitPct", pct(all.cached, all.prompt)},
                      {"totalEstimatedUsd", usd(all.cost)},
                      {"totalSavedUsd", usd(all.saved)},
                      {"byModel", std::move(by_model_json)}};
}

json::Json usage_cost_report_cmd(core::AppState& state) {
    // Each list is copied under its own lock in a single statement, so neither lock is held while
    // the walk below reads turns from storage.
    std::vector<ChatSession> sessions = *state.sessions.lock();
    std::vector<gateway::ModelProfile> profiles = *state.models.lock();
    // Turns not in memory are read, counted and dropped one session at a time.
    return usage_cost_report(
        [&](const SessionVisitor& visit) { for_each_whole_session(state.data_dir, sessions, visit); },
        profiles);
}

}  // namespace tq::chat
