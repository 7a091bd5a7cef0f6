#include "skills/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "backup/record_rules.hpp"
#include "core/app_state.hpp"
#include "skills/installed_skills.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_state.hpp"
#include "skills/skills_market.hpp"
#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::skills {
namespace {

using core::AppState;
using core::Args;
using core::Json;

constexpr std::string_view kEmptyCustomText = "技能名称与指令正文不能为空";
constexpr std::string_view kCustomCategory = "自定义";
constexpr std::string_view kCustomSource = "custom";

constexpr size_t kSuffixHexDigits = 8;
constexpr size_t kSkillIdChars = 60;  // what skill_slug keeps of a name

template <class List>
auto find_skill(List& list, std::string_view id) -> decltype(&*list.begin()) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const InstalledSkill& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
}

bool id_taken(const std::vector<InstalledSkill>& list, std::string_view id) {
    return find_skill(list, id) != nullptr;
}

// The stem of `slug` with a suffix of 8 hex digits, within the slug length so
// the folder name is the id itself.
std::string suffixed_id(std::string_view slug, std::string_view suffix) {
    const std::string stem = skill_slug(slug.substr(0, kSkillIdChars - kSuffixHexDigits - 1));
    return fmt::format("{}-{}", stem, suffix.substr(0, kSuffixHexDigits));
}

// A skill saved without an id never replaces another: when its name slugs to
// an id in use (every name without ASCII letters or digits slugs to
// "custom-skill") it gets a hash suffix.
std::string new_custom_skill_id(std::string_view name, const std::vector<InstalledSkill>& list) {
    const std::string slug = skill_slug(name);
    if (slug != kDefaultSkillId && !id_taken(list, slug)) return slug;
    std::string id = suffixed_id(slug, util::sha256_hex(name));
    while (id_taken(list, id))
        id = suffixed_id(slug, util::make_id("", kSuffixHexDigits, util::IdForm::Simple));
    return id;
}

// An explicit id names the user's own skill. Text that is not its own slug
// (non-ASCII text slugs to dashes, so "技能甲" and "技能乙" would meet; so
// would "Skill-A", "skill a" and "skill-a", or "a.b" and "a b") gets a suffix
// from its own hash, so the same text keeps reaching the same skill and
// different texts never meet. An id held by a skill the user did not write
// (a built-in, a market install; an entry without a source is taken as the
// user's) is left to it: the save goes to the same suffixed id instead.
std::string explicit_custom_skill_id(std::string_view wished,
                                     const std::vector<InstalledSkill>& list) {
    const std::string text = util::trim(wished);
    const std::string slug = skill_slug(text);
    const bool lossy = slug != text;
    auto not_own = [&](std::string_view id) {
        const InstalledSkill* s = find_skill(list, id);
        return s && !s->source.empty() && s->source != kCustomSource;
    };
    std::string id = lossy || not_own(slug) ? suffixed_id(slug, util::sha256_hex(text)) : slug;
    while (not_own(id))
        id = suffixed_id(slug, util::make_id("", kSuffixHexDigits, util::IdForm::Simple));
    return id;
}

Result<Json> list_cmd(AppState& state, const Args&) { return skills_to_json(*state.skills.lock()); }

Result<Json> save_custom_cmd(AppState& state, const Args& args) {
    const auto wished_id = TRY(args.opt_text("id"));
    const std::string name = TRY(args.text("name"));
    const auto category = TRY(args.opt_text("category"));
    const auto description = TRY(args.opt_text("description"));
    const std::string content = TRY(args.text("content"));
    const auto enabled = TRY(args.opt_bool("enabled"));
    if (util::trim_view(name).empty() || util::trim_view(content).empty()) return fail(std::string(kEmptyCustomText));
    auto list = state.skills.lock();
    // Only an explicit id edits an existing skill, and only one of the user's own.
    const std::string id = wished_id && !util::trim_view(*wished_id).empty()
                               ? explicit_custom_skill_id(*wished_id, *list)
                               : new_custom_skill_id(name, *list);
    if (InstalledSkill* it = find_skill(*list, id)) {
        it->name = util::trim(name);
        it->category = category.value_or(std::string(kCustomCategory));
        it->description = description.value_or("");
        it->content = content;
        if (enabled) it->enabled = *enabled;
    } else {
        insert_installed_skill_first(*list, {id, util::trim(name), category.value_or(std::string(kCustomCategory)),
                                             description.value_or(""), std::string(kCustomSource), "", content,
                                             enabled.value_or(true), 0, util::now_rfc3339()});
    }
    // A failed save keeps the edit in memory; the next save writes it.
    TRY_VOID(save_installed_skills(state.data_dir, *list));
    return skills_to_json(*list);
}

Result<Json> delete_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("id"));
    auto list = state.skills.lock();
    const size_t removed = std::erase_if(*list, [&](const InstalledSkill& s) { return s.id == id; });
    TRY_VOID(save_installed_skills(state.data_dir, *list));
    // The folder goes only with the skill it belonged to: another id (or a
    // remaining duplicate) may map to the same folder name.
    const std::string folder = skill_slug(id);
    const bool still_used =
        std::any_of(list->begin(), list->end(), [&](const InstalledSkill& s) { return skill_slug(s.id) == folder; });
    if (removed > 0 && !still_used) {
        std::error_code ec;
        std::filesystem::remove_all(state.data_dir / "skills" / folder, ec);
    }
    return skills_to_json(*list);
}

Result<Json> install_cmd(AppState& state, const Args& args) {
    TRY(backup::import_rule("skillsMarketplace", "installedSkills"));
    const auto item = TRY(args.record<SkillMarketItem>("item"));
    // The download runs without any lock.
    std::string content = market_item_content(*state.http, item);
    const std::string now = util::now_rfc3339();
    auto apply = [&](std::vector<InstalledSkill>& skills) {
        apply_market_item(skills, item, std::move(content), now);
        return true;
    };
    return skills_to_json(TRY(edit_installed_skills(state, apply)));
}

Result<Json> search_cmd(AppState& state, const Args& args) {
    SkillSearchInput in;
    in.query = TRY(args.opt_text("query"));
    in.online = TRY(args.opt_bool("online"));
    in.source = TRY(args.opt_text("source"));
    in.page = TRY(args.opt_u64("page"));
    in.limit = TRY(args.opt_u64("limit"));
    return skills_marketplace_search(*state.http, in);
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("skills_list_installed", list_cmd);
    table.add("skills_save_custom", save_custom_cmd);
    table.add("skills_delete_installed", delete_cmd);
    table.add("skills_marketplace_install", install_cmd);
    table.add("skills_marketplace_search", search_cmd);
}

}  // namespace tq::skills
