/*
 * Holds the list's lock across the edit and the disk write, so concurrent edits run one after
 * another and none overwrites another's result.
 */
#include "skills/skill_state.hpp"

#include "core/app_state.hpp"

namespace tq::skills {

Result<std::vector<InstalledSkill>> edit_installed_skills(
    core::AppState& state, const std::function<bool(std::vector<InstalledSkill>&)>& edit) {
    auto list = state.skills.lock();
    std::vector<InstalledSkill> next = *list;
    if (!edit(next)) return next;
    TRY_VOID(save_installed_skills(state.data_dir, next));
    *list = next;
    return next;
}

}  // namespace tq::skills
