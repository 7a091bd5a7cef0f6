#include "chat/skills_use.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/store_files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {

namespace {

json::Json* find_enabled(json::Json& skills, std::string_view id) {
    if (!skills.is_array() || id.empty()) return nullptr;
    for (auto& s : skills) {
        if (!s.is_object()) continue;
        auto en = s.find("enabled");
        auto sid = s.find("id");
        if (en == s.end() || !en->is_boolean() || !en->get<bool>()) continue;
        if (sid == s.end() || !sid->is_string() || sid->get_ref<const std::string&>() != id) continue;
        return &s;
    }
    return nullptr;
}

std::string text_member(const json::Json& s, const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string activate_skill(core::AppState& state, const std::optional<std::string>& skill_id,
                           std::string_view message_text) {
    auto skills = state.skills.lock();
    json::Json* skill = nullptr;
    if (skill_id) skill = find_enabled(*skills, util::trim(*skill_id));
    if (!skill && message_text.starts_with("/")) {
        // The first word runs up to the first white-space character.
        std::string_view rest = message_text.substr(1);
        size_t pos = 0;
        while (pos < rest.size()) {
            size_t len = util::decode_utf8(rest, pos).length;
            if (len == 0 || util::trim_view(rest.substr(pos, len)).empty()) break;
            pos += len;
        }
        skill = find_enabled(*skills, util::to_lower_unicode(rest.substr(0, pos)));
    }
    if (!skill) return {};

    auto count = skill->find("useCount");
    uint64_t used = count != skill->end() && count->is_number_unsigned() ? count->get<uint64_t>() : 0;
    (*skill)["useCount"] = used + 1;
    std::string block = fmt::format("\n\n【已激活专业技能：{} (`{}`)】\n{}\n", text_member(*skill, "name"),
                                    text_member(*skill, "id"),
                                    util::take_chars(text_member(*skill, "content"), kSkillContentChars));
    // A failed write keeps the raised count in memory only.
    (void)core::write_json_atomic(state.data_dir / kSkillsFileName, *skills);
    return block;
}

}  // namespace tq::chat
