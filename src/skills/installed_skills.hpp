#pragma once
// The user's installed skills: skills_installed.json in the data folder and
// one exported skills/{id}/SKILL.md per skill.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::skills {

struct InstalledSkill {
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::string source;
    std::string repo_url;
    std::string content;
    bool enabled = true;
    uint64_t use_count = 0;
    std::string installed_at;
};
const json::Record<InstalledSkill>& json_record(const InstalledSkill*);

inline constexpr std::string_view kDefaultSkillId = "custom-skill";

// Trimmed, lower-cased, every character but ASCII letters, digits and "_"
// turned into "-", outer "-" removed, cut to 60; "custom-skill" when empty.
std::string skill_slug(std::string_view name);

// The six skills a fresh data folder starts with.
std::vector<InstalledSkill> builtin_skills(std::string_view installed_at);

// Never fails: a missing file is created with the built-in skills, a damaged
// one is set aside and the list starts empty.
std::vector<InstalledSkill> load_installed_skills(const std::filesystem::path& data_dir);
// Writes the store file, then every skill's SKILL.md (their failures ignored).
Status save_installed_skills(const std::filesystem::path& data_dir, const std::vector<InstalledSkill>& skills);
void insert_installed_skill_first(std::vector<InstalledSkill>& skills, InstalledSkill skill);

std::string skill_markdown(const InstalledSkill& skill);
json::Json skills_to_json(const std::vector<InstalledSkill>& skills);

}  // namespace tq::skills
