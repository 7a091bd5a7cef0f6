/*
 * Finds one enabled skill, by explicit id first and otherwise by the first word of a message that
 * starts with "/", and returns its content as a block of text. The skill list's lock is held from
 * the lookup through the save, since the found pointer points into that list.
 */
#include "chat/skills_use.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_state.hpp"
#include "skills/installed_skills.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {

namespace {

skills::InstalledSkill* find_enabled(std::vector<skills::InstalledSkill>& list, std::string_view id) {
    if (id.empty()) return nullptr;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const skills::InstalledSkill& s) { return s.enabled && s.id == id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::string activate_skill(core::AppState& state, const std::optional<std::string>& skill_id,
                           std::string_view message_text) {
    auto list = state.skills.lock();
    skills::InstalledSkill* skill = nullptr;
    if (skill_id) skill = find_enabled(*list, util::trim(*skill_id));
    if (!skill && message_text.starts_with("/")) {
        // The first word runs up to the first white-space character.
        std::string_view rest = message_text.substr(1);
        size_t pos = 0;
        while (pos < rest.size()) {
            size_t len = util::decode_utf8(rest, pos).length;
            // A character that trims to nothing is white space and ends the word.
            if (len == 0 || util::trim_view(rest.substr(pos, len)).empty()) break;
            pos += len;
        }
        // "/Foo bar" looks up "foo"; a lone "/" leaves an empty word, which find_enabled turns
        // down.
        skill = find_enabled(*list, util::to_lower_unicode(rest.substr(0, pos)));
    }
    if (!skill) return {};

    ++skill->use_count;
    // The content is cut to kSkillContentChars characters, while name and id go in whole.
    std::string block = fmt::format("\n\n【已激活专业技能：{} (`{}`)】\n{}\n", skill->name, skill->id,
                                    util::take_chars(skill->content, kSkillContentChars));
    // A failed save keeps the raised count in memory; the next save writes it.
    (void)skills::save_installed_skills(state.data_dir, *list);
    return block;
}

}  // namespace tq::chat
