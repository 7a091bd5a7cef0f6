#pragma once
// Skill proposals distilled from a session's tool calls or typed steps, and
// their review: an approved proposal becomes an installed skill.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/rsi_ledger.hpp"
#include "skills/installed_skills.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::knowledge {

inline constexpr size_t kMaxTraceSteps = 8;
inline constexpr std::string_view kDistilledSource = "rsi_distilled";

// "1. a\n2. b", or the default three steps when there are none.
std::string playbook_steps(const std::vector<std::string>& steps);
std::string playbook_content(std::string_view title, const std::vector<std::string>& steps);

Result<DraftSkillProposal> distill_skill_proposal(core::AppState& state, const std::optional<std::string>& session_id,
                                                  std::string_view title,
                                                  const std::optional<std::vector<std::string>>& steps);

// The id an approved proposal installs under: the name's slug, made unique
// by a short name hash when the slug is the catch-all or another skill has it.
std::string proposal_skill_id(std::string_view name, const std::vector<skills::InstalledSkill>& installed);

// Approving a proposal whose steps came from a tool trace needs
// `reviewed_content` equal to its full text.
Result<json::Json> review_skill_proposal(core::AppState& state, std::string_view proposal_id, bool approve,
                                         const std::optional<std::string>& reviewed_content);

}  // namespace tq::knowledge
