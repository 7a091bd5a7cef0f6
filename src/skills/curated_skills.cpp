/*
 * Places a JSON file in the program's read-only data when the source is assembled, and turns it
 * into a shared list of rows. Two labels mark the ends of the bytes, a string view is cut between
 * them, and the JSON reader fills the rows through the field table below. The first request for
 * the rows does the parsing; later ones get a reference to the same constant list.
 */
#include "skills/curated_skills.hpp"

// The document's bytes, assembled from src/skills/data/curated_skills.json.
__asm__(".section .rodata\n"
        ".balign 16\n"
        "tq_curated_skills_begin:\n"
        ".incbin \"" TQ_CURATED_SKILLS_PATH "\"\n"
        "tq_curated_skills_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char tq_curated_skills_begin[] __asm__("tq_curated_skills_begin");
extern "C" const char tq_curated_skills_end[] __asm__("tq_curated_skills_end");

namespace tq::skills {

const json::Record<CuratedSkillSeed>& json_record(const CuratedSkillSeed*) {
    static const json::Record<CuratedSkillSeed> r("CuratedSkillSeed",
                                                  {
                                                      json::required("id", &CuratedSkillSeed::id),
                                                      json::required("name", &CuratedSkillSeed::name),
                                                      json::defaulted("category", &CuratedSkillSeed::category),
                                                      json::defaulted("description", &CuratedSkillSeed::description),
                                                      json::defaulted("content", &CuratedSkillSeed::content),
                                                  });
    return r;
}

std::string_view curated_skills_document() {
    // The length is the distance between the labels, so the zero byte placed after the end label
    // is not part of the text.
    return {tq_curated_skills_begin, static_cast<size_t>(tq_curated_skills_end - tq_curated_skills_begin)};
}

const std::vector<CuratedSkillSeed>& read_curated_skill_seeds() {
    static const std::vector<CuratedSkillSeed> seeds = [] {
        auto read = json::read_text<std::vector<CuratedSkillSeed>>(curated_skills_document());
        return read ? std::move(*read) : std::vector<CuratedSkillSeed>{};
    }();
    return seeds;
}

}  // namespace tq::skills
