/*
 * Checks how skill names become ids and how the installed-skills store is read and written, with
 * each store test in its own temporary folder. Loading depends on skills_installed.json: absent
 * gives the built-ins, readable gives its rows, damaged gives an empty list and a backup. Saving
 * writes that file and a SKILL.md per skill, and a later load takes its values from the JSON.
 */
#include <gtest/gtest.h>

#include "skills/installed_skills.hpp"
#include "support/temp_dir.hpp"

namespace tq::skills {
namespace {

// Letters are lowered, other characters become hyphens and hyphens at the ends go: "Ünïcode x"
// loses its Ü and ends as "n-code-x". Nothing left gives "custom-skill", and 70 letters are cut to
// 60.
TEST(Skills, SlugRule) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Code Review ", "code-review"}, {"发布流程", "custom-skill"}, {"--x__y--", "x__y"},
        {"A/B c", "a-b-c"},               {"", "custom-skill"},          {std::string(70, 'a'), std::string(60, 'a')},
        {"Ünïcode x", "n-code-x"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(skill_slug(name), want) << name;
}

TEST(Skills, FreshFolderGetsTheBuiltInsAndFileOnly) {
    test::TempDir tmp;
    auto list = load_installed_skills(tmp.path());
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"code-review", "debug", "tech-design", "unslop", "mcp-builder",
                                             "desktop-automation"}));
    for (const auto& s : list) {
        EXPECT_EQ(s.installed_at, list[0].installed_at);
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.source, "curated_offline");
    }
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "skills_installed.json"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "skills"));
    // The second load reads the file the first one wrote and must not add the built-ins again.
    EXPECT_EQ(load_installed_skills(tmp.path()).size(), 6u);
}

TEST(Skills, StoreReadingAndDamage) {
    test::TempDir tmp;
    const auto path = tmp.path() / "skills_installed.json";
    test::write_file(path, "[]");
    // An existing empty array is a valid store, so removing every skill does not bring the
    // built-ins back.
    EXPECT_TRUE(load_installed_skills(tmp.path()).empty());

    // A leading byte order mark and an unknown key are accepted, and missing fields take their
    // defaults.
    test::write_file(path, "\xEF\xBB\xBF[{\"id\":\"x\",\"name\":\"X\",\"installedAt\":\"t\",\"extra\":1}]");
    auto list = load_installed_skills(tmp.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].enabled);
    EXPECT_EQ(list[0].use_count, 0u);

    // Each of these is set aside whole and the list starts empty (no built-ins).
    const std::string damaged[] = {
        R"([{"id":"x","name":"X"}])",                        // no installedAt
        "",                                                  // empty file
        R"([{"id":"x","name":"X","installedAt":"t"}] [])",  // text after the array
        R"([{"id":"x","name":"X","installedAt":"t","useCount":-1}])",
        R"({"id":"x"})",
        "[\"\xFF\"]",  // not UTF-8
    };
    for (const std::string& text : damaged) {
        // Paths are gathered first so the folder does not change while it is being iterated.
        // Emptying it makes exactly one backup the right count for each case.
        std::vector<std::filesystem::path> old;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) old.push_back(e.path());
        for (const auto& p : old) std::filesystem::remove_all(p);
        test::write_file(path, text);
        EXPECT_TRUE(load_installed_skills(tmp.path()).empty()) << text;
        size_t backups = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("skills_installed.json.corrupt.") && name.ends_with(".bak")) {
                ++backups;
                EXPECT_EQ(test::read_file(e.path()), text);
            }
        }
        EXPECT_EQ(backups, 1u) << text;
    }
}

TEST(Skills, SaveWritesEverySkillFileWithOneLineHeaders) {
    test::TempDir tmp;
    InstalledSkill s{"two-words", "Two\nWords", "cat", "d\r\nx", "custom", "", "  body text \n", false, 3, "t"};
    ASSERT_TRUE(save_installed_skills(tmp.path(), {s}));
    // A line feed in a header value turns into a blank while "\r" stays, so "d\r\nx" is written as
    // "d\r x". The body is trimmed and ends in one newline.
    EXPECT_EQ(test::read_file(tmp.path() / "skills" / "two-words" / "SKILL.md"),
              "---\nname: Two Words\ncategory: cat\ndescription: d\r x\nsource: custom\n---\n\nbody text\n");
    auto back = load_installed_skills(tmp.path());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name, "Two\nWords");
    EXPECT_FALSE(back[0].enabled);
    EXPECT_EQ(back[0].use_count, 3u);
}

}  // namespace
}  // namespace tq::skills
