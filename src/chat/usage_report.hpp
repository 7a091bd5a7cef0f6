#pragma once
// Token usage and estimated cost of every stored assistant answer, overall
// and per model, priced from the model profiles only.
#include <vector>

#include "chat/records.hpp"
#include "gateway/model_profile.hpp"
#include "util/json.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::chat {

json::Json usage_cost_report(const SessionWalk& sessions,
                             const std::vector<gateway::ModelProfile>& profiles);
json::Json usage_cost_report(const std::vector<ChatSession>& sessions,
                             const std::vector<gateway::ModelProfile>& profiles);
// Copies the session list, then the profile list, never holding both locks.
json::Json usage_cost_report_cmd(core::AppState& state);

}  // namespace tq::chat
