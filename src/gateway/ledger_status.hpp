#pragma once
// The routing ledger as the page reads it: totals and savings against always
// using a strong model, per-tier sums, cooldowns still in force and the
// newest model switches.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gateway/usage.hpp"

namespace tq::gateway {

struct TierTotals {
    uint64_t calls = 0;
    double actualUsd = 0;
    double strongUsd = 0;
};

struct ActiveCooldown {
    std::string modelId;
    uint64_t remainingSecs = 0;
    std::string reason;
    std::string at;
};

struct RouterStatus {
    uint64_t totalCalls = 0;
    double actualUsd = 0;
    double allStrongUsd = 0;
    double savedUsd = 0;
    double savedPct = 0;
    std::map<std::string, TierTotals> byTier;  // byte order of the tier text
    std::vector<ActiveCooldown> activeCooldowns;
    std::vector<SwitchEntry> recentSwitches;  // newest first
};

// Halves away from zero.
double round_to(double value, int decimals);

// Called with the ledger locked: drops cooldowns that ended at or before
// `now`, then takes the snapshot.
RouterStatus router_status_snapshot(RouterLedger& ledger,
                                    std::chrono::steady_clock::time_point now);
RouterStatus router_status_snapshot(RouterLedger& ledger);
Json router_ledger_json(const RouterStatus& status);

}  // namespace tq::gateway
