/*
 * Condenses the routing ledger into a RouterStatus and renders that as JSON. The snapshot both
 * reads and prunes: expired cooldowns are erased from the ledger itself, which is why it takes a
 * mutable reference. Costs are summed at full precision and rounded at the end, after which
 * router_ledger_json works on the snapshot alone and needs no ledger.
 */
#include "gateway/ledger_status.hpp"

#include <cmath>

namespace tq::gateway {

namespace {
constexpr size_t kRecentSwitches = 20;
}

// Scales, rounds and scales back: 1.23456 with 4 decimals becomes 12346, then 1.2346.
double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

RouterStatus router_status_snapshot(RouterLedger& ledger, std::chrono::steady_clock::time_point now) {
    RouterStatus st;
    // Must come before the loop below, which reports whatever is still in the map as active.
    std::erase_if(ledger.cooldowns, [&](const auto& kv) { return kv.second.until <= now; });
    for (const auto& [id, cd] : ledger.cooldowns) {
        // Whole seconds, cut off rather than rounded: 1.9 s left shows as 1, and a cooldown in its
        // last second shows as 0 though still in force.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(cd.until - now).count();
        st.activeCooldowns.push_back({id, left > 0 ? static_cast<uint64_t>(left) : 0, cd.reason, cd.at});
    }

    double actual = 0, strong = 0;
    for (const auto& call : ledger.calls) {
        // Indexing creates the tier with zero totals on its first call.
        auto& tier = st.byTier[call.tier];
        tier.calls += 1;
        tier.actualUsd += call.actualUsd;
        tier.strongUsd += call.strongUsd;
        actual += call.actualUsd;
        strong += call.strongUsd;
    }
    for (auto& [_, tier] : st.byTier) {
        tier.actualUsd = round_to(tier.actualUsd, 4);
        tier.strongUsd = round_to(tier.strongUsd, 4);
    }
    // Savings never go below zero, even when the actual cost exceeds the strong one; the negated
    // test also catches NaN. With strong 3 and actual 2, saved is 1 and savedPct is 33.3. No
    // strong cost gives 0, avoiding a division by zero.
    double saved = strong - actual;
    if (!(saved > 0)) saved = 0;
    st.savedPct = strong > 0 ? std::round(saved / strong * 1000.0) / 10.0 : 0;

    // Walks backwards from the latest entry and stops at twenty, leaving the ledger's own list
    // untouched.
    for (auto it = ledger.switches.rbegin();
         it != ledger.switches.rend() && st.recentSwitches.size() < kRecentSwitches; ++it) {
        st.recentSwitches.push_back(*it);
    }
    st.totalCalls = ledger.calls.size();
    st.actualUsd = round_to(actual, 4);
    st.allStrongUsd = round_to(strong, 4);
    st.savedUsd = round_to(saved, 4);
    return st;
}

RouterStatus router_status_snapshot(RouterLedger& ledger) {
    return router_status_snapshot(ledger, std::chrono::steady_clock::now());
}

Json router_ledger_json(const RouterStatus& st) {
    // Starting from an explicit object or array keeps empty sections as {} and [] in the output.
    Json by_tier = Json::object();
    for (const auto& [name, t] : st.byTier) {
        by_tier[name] = Json{{"calls", t.calls}, {"actualUsd", t.actualUsd}, {"strongUsd", t.strongUsd}};
    }
    Json cooldowns = Json::array();
    for (const auto& c : st.activeCooldowns) {
        cooldowns.push_back(
            Json{{"modelId", c.modelId}, {"remainingSecs", c.remainingSecs}, {"reason", c.reason}, {"at", c.at}});
    }
    Json switches = Json::array();
    for (const auto& s : st.recentSwitches) {
        switches.push_back(Json{{"at", s.at},
                                {"fromId", s.fromId},
                                {"toId", s.toId},
                                {"reason", s.reason},
                                {"tier", s.tier}});
    }
    return Json{{"totalCalls", st.totalCalls},     {"actualUsd", st.actualUsd},
                {"allStrongUsd", st.allStrongUsd}, {"savedUsd", st.savedUsd},
                {"savedPct", st.savedPct},         {"byTier", std::move(by_tier)},
                {"activeCooldowns", std::move(cooldowns)}, {"recentSwitches", std::move(switches)}};
}

}  // namespace tq::gateway
