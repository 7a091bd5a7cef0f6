// The curated catalogue compiled into the program.
#include <gtest/gtest.h>

#include <set>

#include "skills/curated_skills.hpp"
#include "skills/installed_skills.hpp"
#include "util/text.hpp"

namespace tq::skills {
namespace {

// Comparing whole vectors pins the order as well as the membership, so a catalogue row added,
// dropped or moved fails here until want changes with it.
TEST(CuratedData, IdsInOrderAndReadableRows) {
    const std::vector<std::string> want = {
        "code-review", "debug", "tech-design", "refactor", "unit-test", "git-commit", "unslop", "mcp-builder",
        "desktop-automation", "webapp-testing", "work-report", "meeting-minutes", "contract-drafting", "ppt-outline",
        "translation-polish", "proofread-qc", "academic-paper", "ad-copy", "bid-tender", "book-notes", "brand-naming",
        "business-email", "business-plan", "campaign-plan", "code-explain", "content-seo", "cover-copy",
        "ecommerce-copy", "ehs-capa-audit", "emergency-drill", "finance-explainer", "health-explainer",
        "hook-opening", "howto-tutorial", "humanize-polish", "intel-briefing", "interview-article",
        "investment-research", "legal-explainer", "multi-channel-dispatch", "official-document", "parenting-edu",
        "patent-disclosure", "perf-self-review", "private-domain", "resume-cv", "retention-structure",
        "safety-rectification", "short-video-script", "site-penalty-notice", "speech-script", "story-writing",
        "tech-review", "topic-planning", "transcript-rewrite", "travel-food", "viral-headline", "wechat-article",
        "weibo-topic", "xhs-note", "zhihu-answer", "cinema-6role-director", "video-reverse-breakdown",
        "frontend-editorial-design", "goldfish-blind-review", "zir-aravadoz-wrapper"};
    const auto& seeds = read_curated_skill_seeds();
    std::vector<std::string> ids;
    for (const auto& s : seeds) ids.push_back(s.id);
    ASSERT_EQ(ids, want);

    const std::set<std::string> categories = {"编程开发", "内容创作", "商务办公", "科普解读",
                                              "知识研究", "安全工程", "职场办公", "短剧影视"};
    for (const auto& s : seeds) {
        // An id must come through skill_slug unchanged. Something like "Code Review" would become
        // "code-review", and the id would no longer match the folder named from it.
        EXPECT_EQ(skill_slug(s.id), s.id);
        EXPECT_FALSE(util::trim(s.name).empty()) << s.id;
        EXPECT_FALSE(util::trim(s.description).empty()) << s.id;
        EXPECT_TRUE(categories.count(s.category)) << s.id << ": " << s.category;
        // Length is counted in characters, not bytes: 300 Chinese characters take 900 bytes in
        // UTF-8 and still sit exactly on the lower bound. Both bounds are inclusive.
        const size_t chars = util::char_count(s.content);
        EXPECT_GE(chars, 300u) << s.id;
        EXPECT_LE(chars, 1900u) << s.id;
        // The content has to open with a level-one Markdown heading, with no blank or byte order
        // mark ahead of it.
        EXPECT_TRUE(s.content.starts_with("# ")) << s.id;
    }
}

// Id, name and category are held against literal rows in order, while content and description are
// held against the catalogue seed with the same id.
TEST(CuratedData, BuiltInsAreTheSixRowsAsListed) {
    struct Row {
        const char *id, *name, *category;
    };
    const Row rows[] = {
        {"code-review", "代码审查", "编程开发"},
        {"debug", "调试排错", "编程开发"},
        {"tech-design", "技术方案设计", "编程开发"},
        {"unslop", "Unslop 去AI塑料感 (代码/UI/文案)", "编程开发"},
        {"mcp-builder", "mcp-builder", "编程开发"},
        {"desktop-automation", "脚本操作电脑与软件", "编程开发"},
    };
    const auto builtins = builtin_skills("2026-01-01T00:00:00+00:00");
    // The sizes must agree before the loop, because i indexes rows as well as builtins.
    ASSERT_EQ(builtins.size(), std::size(rows));
    for (size_t i = 0; i < builtins.size(); ++i) {
        const auto& b = builtins[i];
        EXPECT_EQ(b.id, rows[i].id);
        EXPECT_EQ(b.name, rows[i].name);
        EXPECT_EQ(b.category, rows[i].category);
        EXPECT_EQ(b.source, "curated_offline");
        // begin() and end() come from separate calls, so this search depends on
        // read_curated_skill_seeds() handing back the same container each time.
        auto seed = std::find_if(read_curated_skill_seeds().begin(), read_curated_skill_seeds().end(),
                                 [&](const auto& s) { return s.id == b.id; });
        // Stops before seed is dereferenced when no catalogue row has the id.
        ASSERT_NE(seed, read_curated_skill_seeds().end());
        EXPECT_EQ(b.content, seed->content);
        EXPECT_EQ(b.description, seed->description);
    }
}

}  // namespace
}  // namespace tq::skills
