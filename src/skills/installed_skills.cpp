/*
 * Keeps the list of installed skills on disk: one JSON file that is read back, and a Markdown copy
 * of each skill that this code only writes. Loading either reads the file or, when there is none,
 * builds a starting list from the curated rows and stores it. Saving writes the JSON first and the
 * Markdown copies after it. Slugs tie the parts together, as they form both the ids and the folder
 * names.
 */
#include "skills/installed_skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/store_files.hpp"
#include "skills/curated_skills.hpp"
#include "util/private_files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::skills {

// A stored row without an id, a name or an install time does not fit the record; the other fields
// fall back, and a missing "enabled" reads as true.
const json::Record<InstalledSkill>& json_record(const InstalledSkill*) {
    static const json::Record<InstalledSkill> r("InstalledSkill",
                                                {
                                                    json::required("id", &InstalledSkill::id),
                                                    json::required("name", &InstalledSkill::name),
                                                    json::defaulted("category", &InstalledSkill::category),
                                                    json::defaulted("description", &InstalledSkill::description),
                                                    json::defaulted("source", &InstalledSkill::source),
                                                    json::defaulted("repoUrl", &InstalledSkill::repo_url),
                                                    json::defaulted("content", &InstalledSkill::content),
                                                    json::defaulted("enabled", &InstalledSkill::enabled, true),
                                                    json::defaulted("useCount", &InstalledSkill::use_count),
                                                    json::required("installedAt", &InstalledSkill::installed_at),
                                                });
    return r;
}

namespace {

constexpr size_t kSlugChars = 60;

std::filesystem::path store_path(const std::filesystem::path& data_dir) {
    return data_dir / "skills_installed.json";
}

// A line break inside a value would end its front matter line early and let the rest pass for
// another key.
std::string one_line(std::string_view s) { return util::replace_all(s, "\n", " "); }

// The curated rows a fresh data folder starts with, in catalogue order.
constexpr std::string_view kBuiltinIds[] = {"code-review", "debug",       "tech-design",
                                            "unslop",      "mcp-builder", "desktop-automation"};

}  // namespace

// Works byte by byte on the lower-cased name. "Code Review!" becomes "code-review-" and then
// "code-review". Inner runs are not merged, so "a & b" gives "a---b".
std::string skill_slug(std::string_view name) {
    const std::string lower = util::to_lower_unicode(util::trim(name));
    std::string out;
    for (size_t i = 0; i < lower.size();) {
        const unsigned char c = static_cast<unsigned char>(lower[i]);
        if (c < 0x80) {
            out.push_back(std::isalnum(c) || c == '_' ? static_cast<char>(c) : '-');
            ++i;
            continue;
        }
        // One "-" for each non-ASCII character, whatever its length in bytes.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        out.push_back('-');
        // A character cut short at the end can push the index past the size, which simply ends the
        // loop.
        i += len;
    }
    const size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return std::string(kDefaultSkillId);
    out = out.substr(b, out.find_last_not_of('-') - b + 1);
    // By now the text is pure ASCII, so a cut by bytes cannot split a character.
    if (out.size() > kSlugChars) out.resize(kSlugChars);
    return out;
}

std::vector<InstalledSkill> builtin_skills(std::string_view installed_at) {
    std::vector<InstalledSkill> out;
    for (const CuratedSkillSeed& s : read_curated_skill_seeds()) {
        if (std::find(std::begin(kBuiltinIds), std::end(kBuiltinIds), s.id) == std::end(kBuiltinIds)) continue;
        // The values follow the field order of InstalledSkill: the empty string is the repository
        // link, then come the content, the enabled flag and a use count of zero.
        out.push_back({skill_slug(s.id), s.name, s.category, s.description, "curated_offline", "", s.content, true, 0,
                       std::string(installed_at)});
    }
    return out;
}

std::vector<InstalledSkill> load_installed_skills(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = store_path(data_dir);
    std::error_code ec;
    // Seeds only when the file is known to be missing. If the check itself fails, the list is
    // loaded instead, so the built-in skills do not replace a file that may exist.
    if (!std::filesystem::exists(path, ec) && !ec) {
        std::vector<InstalledSkill> seeded = builtin_skills(util::now_rfc3339());
        (void)core::write_json_atomic(path, seeded);
        return seeded;
    }
    return core::load_json_with_backup<std::vector<InstalledSkill>>(path);
}

std::string skill_markdown(const InstalledSkill& skill) {
    return fmt::format("---\nname: {}\ncategory: {}\ndescription: {}\nsource: {}\n---\n\n{}\n", one_line(skill.name),
                       one_line(skill.category), one_line(skill.description), one_line(skill.source),
                       util::trim(skill.content));
}

Status save_installed_skills(const std::filesystem::path& data_dir, const std::vector<InstalledSkill>& skills) {
    // A failed store write returns here, before any Markdown copy is touched.
    TRY_VOID(core::write_json_atomic(store_path(data_dir), skills));
    // The skills' texts are the user's own: private like the rest of the folder.
    util::make_private_dir(data_dir / "skills");
    for (const InstalledSkill& s : skills)
        (void)core::write_file_atomic(data_dir / "skills" / skill_slug(s.id) / "SKILL.md", skill_markdown(s));
    return ok();
}

void insert_installed_skill_first(std::vector<InstalledSkill>& skills, InstalledSkill skill) {
    skills.insert(skills.begin(), std::move(skill));
}

json::Json skills_to_json(const std::vector<InstalledSkill>& skills) { return json::write_value(skills); }

}  // namespace tq::skills
