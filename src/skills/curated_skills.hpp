#pragma once
// The curated skills catalogue carried inside the program: the offline rows
// of the skills market and the source of the built-in installed skills.
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tq::skills {

struct CuratedSkillSeed {
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::string content;
};
const json::Record<CuratedSkillSeed>& json_record(const CuratedSkillSeed*);

// The embedded JSON document as compiled in.
std::string_view curated_skills_document();

// The rows, parsed once per process; empty when the document does not parse.
const std::vector<CuratedSkillSeed>& read_curated_skill_seeds();

}  // namespace tq::skills
