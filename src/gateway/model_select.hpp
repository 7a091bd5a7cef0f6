#pragma once
// Choosing the endpoints of one model call: the last user text, the task
// tier from weighted keywords, the tier of each profile, the ordered
// candidates with their keys and cooldowns, the precision temperature rule,
// history truncation and the token estimate it rests on.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/model_profile.hpp"
#include "util/guarded.hpp"

namespace tq::gateway {

using Json = nlohmann::ordered_json;

struct RouterLedger;
}  // namespace tq::gateway

namespace tq::core {
class SecretStore;
}

namespace tq::gateway {

// One endpoint a call may try: its profile and the key read for this routing.
struct RouteCandidate : ModelProfile {
    std::optional<std::string> api_key;  // none when missing, blank or unreadable
};

struct RoutePlan {
    std::vector<RouteCandidate> candidates;
    std::string tier;  // "strong", "cheap" or "standard"
    std::optional<std::string> notice;
    // The name of the profile the user chose (the bound one, else the
    // active one) when it was left out for want of a key.
    std::optional<std::string> skipped_choice;
    // Candidates the user chose as well (another active profile): one of
    // them answering is no stand-in that needs naming.
    std::vector<std::string> chosen_ids;
};

// The word on a skipped choice, said once `serving` has answered: the
// choice and the model that answered instead. With `failover_follows` the
// failover notice after it names that model, so this one does not.
std::optional<std::string> skipped_choice_notice(const RoutePlan& plan,
                                                 const RouteCandidate& serving,
                                                 bool failover_follows);

// The failure of a plan none of whose candidates answered (`failures`, one
// line each); a chosen profile left out for want of a key is named first.
// A plan of one candidate (the locked default, a bot's bound model) says so
// rather than claiming every model failed.
inline constexpr std::string_view kAllCandidatesFailed = "全部候选模型均不可用：";
inline constexpr std::string_view kOnlyCandidateFailed = "本轮只有一个候选模型，它不可用：";
std::string all_candidates_failed(const RoutePlan& plan, const std::vector<std::string>& failures);

struct TaskTier {
    std::string tier;
    std::string reason;
};

// The profile's key when one was stored for its identity; none otherwise.
using ModelKeyReader = std::function<std::optional<std::string>(const ModelProfile& profile)>;

inline constexpr std::string_view kTierStrong = "strong";
inline constexpr std::string_view kTierCheap = "cheap";
inline constexpr std::string_view kTierStandard = "standard";

std::string last_user_text(const std::vector<Json>& messages);
TaskTier classify_task_tier(std::string_view text);
std::string model_tier_of(const ModelProfile& profile);

// `ledger` may be null (arena, evaluation, GUI vision); expired cooldowns met
// on the way are removed from it.
RoutePlan route_model_by_tier(const std::vector<ModelProfile>& profiles,
                              const ModelKeyReader& read_key,
                              const std::optional<std::string>& preferred_id,
                              std::string_view last_user_text, bool smart_routing,
                              Guarded<RouterLedger>* ledger);
// The same, with keys read afresh from the secret store.
RoutePlan route_model_by_tier(const std::vector<ModelProfile>& profiles, core::SecretStore& secrets,
                              const std::optional<std::string>& preferred_id,
                              std::string_view last_user_text, bool smart_routing,
                              Guarded<RouterLedger>* ledger);

float precise_task_temperature(std::string_view last_user_text, float temperature);
std::vector<Json> truncate_history(const std::vector<Json>& messages);
// What truncate_history keeps, with its estimated prompt tokens (the sum of
// message_tokens over the kept messages), counted once on the way.
struct SentHistory {
    std::vector<Json> messages;
    uint64_t tokens = 0;
};
SentHistory truncate_history_counted(const std::vector<Json>& messages);
// The same, taking the kept messages over instead of copying them.
SentHistory truncate_history_counted(std::vector<Json>&& messages);
uint64_t estimate_tokens(std::string_view text);
uint64_t message_tokens(const Json& message);

}  // namespace tq::gateway
