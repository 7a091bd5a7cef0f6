#pragma once
// The installed list in AppState.skills as the commands, the chat turn and
// the proposal review share it.
#include <functional>
#include <vector>

#include "skills/installed_skills.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::skills {

// Edits a copy of the list under its lock, saves it and puts it in place
// only when the save succeeded, so a failed save changes nothing. `edit`
// answers false when it changed nothing (then nothing is saved). Answers the
// list as it stands afterwards.
Result<std::vector<InstalledSkill>> edit_installed_skills(
    core::AppState& state, const std::function<bool(std::vector<InstalledSkill>&)>& edit);

}  // namespace tq::skills
