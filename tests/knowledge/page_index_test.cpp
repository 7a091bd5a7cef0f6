/*
 * Tests the page index, which cuts a document into sections by its headings, or into fixed blocks
 * of lines when it has none, and picks one section as the excerpt. Some tests write a file into
 * the workspace and inspect it through the command, which adds path checks and file reading;
 * others hand text straight to index_text. Office files reach the same indexing through a
 * replaceable document reader, which the last test swaps and then sets again.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "knowledge/commands.hpp"
#include "knowledge/page_index.hpp"
#include "office/document_text.hpp"
#include "support/command_harness.hpp"
#include "workspace/register.hpp"

namespace tq::knowledge {
namespace {

using core::Json;

std::string lines(size_t n, std::string_view prefix = "line") {
    std::string out;
    for (size_t i = 1; i <= n; ++i) out += fmt::format("{} {}\n", prefix, i);
    return out;
}

struct PageIndex : ::testing::Test {
    test::CommandHarness h;
    // Must stay declared after h, since members are initialised in declaration order and this one
    // reads the harness state.
    std::filesystem::path root = workspace::workspace_root(h.state());
    void put(const std::string& rel, std::string_view text) {
        std::filesystem::create_directories((root / rel).parent_path());
        test::write_file(root / rel, text);
    }
};

TEST_F(PageIndex, HeadingsMakeSectionsWithRangesAndSummaries) {
    put("doc.md", "# A\n\n#### Notes\nfirst\n#Title\nsecond\n## B\nb1\nb2\nb3\n");
    Json r = h.ok("pageindex_inspect", {{"relPath", "doc.md"}});
    EXPECT_EQ(r["relPath"], "doc.md");
    EXPECT_EQ(r["totalLines"], 10);
    ASSERT_EQ(r["totalNodes"], 2);
    const Json& a = r["nodes"][0];
    EXPECT_EQ(a["nodeId"], "sec_1");
    EXPECT_EQ(a["title"], "A");
    EXPECT_EQ(a["level"], 1);
    EXPECT_EQ(a["startLine"], 1);
    EXPECT_EQ(a["endLine"], 6);
    EXPECT_EQ(a["summary"], "first second");
    EXPECT_EQ(r["nodes"][1]["startLine"], 7);
    EXPECT_EQ(r["nodes"][1]["endLine"], 10);
    EXPECT_EQ(r["nodes"][1]["level"], 2);
    // Without a focus query the excerpt is the first section.
    EXPECT_EQ(r["matchedExcerpt"], "# A\n\n#### Notes\nfirst\n#Title\nsecond");
}

TEST_F(PageIndex, HeadingRules) {
    // 49 characters with the brackets, too long to pass as a bracketed heading like
    // "[Introduction]".
    const std::string bracket_long = "[" + std::string(47, 'x') + "]";
    const std::vector<std::pair<std::string, int>> cases{
        {"### Three", 3}, {"## Two", 2},  {"# One", 1},      {"第一章 总则", 2}, {"第一次", 0},
        {"[Introduction]", 2}, {bracket_long, 0}, {"#### Four", 0}, {"#Title", 0},
    };
    for (const auto& [line, level] : cases) {
        PageIndexReport r = index_text("x", "intro\n" + line + "\nbody\n", std::nullopt);
        const bool heading = !r.nodes.empty() && r.nodes[0].start_line == 2;
        EXPECT_EQ(heading ? r.nodes[0].level : 0, level) << line;
    }
}

TEST_F(PageIndex, FallbackBlocksAndEmptyText) {
    // Blocks hold 45 lines, so 100 lines give 1-45, 46-90 and a short 91-100.
    PageIndexReport r = index_text("x", lines(100), std::nullopt);
    ASSERT_EQ(r.nodes.size(), 3u);
    EXPECT_EQ(r.nodes[0].title, "片段 1 (L1-L45)");
    EXPECT_EQ(r.nodes[2].title, "片段 3 (L91-L100)");
    // 2000 lines would need 45 blocks, but the count stops at 40, so the last node ends at 40 × 45
    // = 1800 and the remaining lines get no node.
    PageIndexReport big = index_text("x", lines(2000), std::nullopt);
    ASSERT_EQ(big.nodes.size(), 40u);
    EXPECT_EQ(big.nodes.back().end_line, 1800u);

    put("empty.txt", "");
    Json e = h.ok("pageindex_inspect", {{"relPath", "empty.txt"}, {"focusQuery", "x"}});
    EXPECT_EQ(e["totalLines"], 0);
    EXPECT_EQ(e["totalNodes"], 0);
    EXPECT_EQ(e["matchedExcerpt"], "");
}

TEST_F(PageIndex, FocusScoresPickTheFirstBestSection) {
    put("plan.md", "# Intro\nnothing\n# Budget\nmoney\n# Costs\nthe budget again\n# Budget\nsecond\n");
    Json r = h.ok("pageindex_inspect", {{"relPath", "plan.md"}, {"focusQuery", "BUDGET"}});
    EXPECT_EQ(r["nodes"][0]["score"], 0.0);
    // A match in the title is worth 4 and one in the body 1, ignoring case. The later "Budget"
    // section has the same title, and the earlier one supplies the excerpt.
    EXPECT_EQ(r["nodes"][1]["score"], 4.0);
    EXPECT_EQ(r["nodes"][2]["score"], 1.0);
    EXPECT_EQ(r["matchedExcerpt"], "# Budget\nmoney");
    // A repeated query word counts again, so the title match gives 4 + 4 = 8.
    Json twice = h.ok("pageindex_inspect", {{"relPath", "plan.md"}, {"focusQuery", "budget budget"}});
    EXPECT_EQ(twice["nodes"][1]["score"], 8.0);
}

TEST_F(PageIndex, Refusals) {
    EXPECT_TRUE(h.err("pageindex_inspect", {{"relPath", "../secret.txt"}}).starts_with("ERR_PATH_ESCAPE"));
    EXPECT_EQ(h.err("pageindex_inspect", {{"relPath", "nope.md"}}), "文件不存在：nope.md");
    // The bytes FF and FE never occur in valid UTF-8.
    put("bad.txt", "ok\xff\xfe");
    EXPECT_TRUE(h.err("pageindex_inspect", {{"relPath", "bad.txt"}}).starts_with("读取文本失败："));
    // One byte over the limit is already refused.
    put("big.txt", std::string(kPageIndexMaxBytes + 1, 'a'));
    EXPECT_TRUE(h.err("pageindex_inspect", {{"relPath", "big.txt"}}).starts_with("读取文本失败："));

    // The upper-case extension must still lead to the office reader.
    put("report.DOCX", "PK");
    // The office reader the command table installs.
    EXPECT_TRUE(h.err("pageindex_inspect", {{"relPath", "report.DOCX"}}).starts_with("文档 ZIP 容器损坏或格式无效: "));
    set_document_reader([](std::string_view name, std::string_view b64) -> Result<std::string> {
        // "UEs=" is the Base64 form of the two bytes "PK", which shows the reader gets the file's
        // content encoded.
        if (b64 != "UEs=") return fail("bad base64");
        if (name == "report.DOCX") return fail("文档已损坏");
        return std::string("# From doc\ntext");
    });
    EXPECT_EQ(h.err("pageindex_inspect", {{"relPath", "report.DOCX"}}), "文档已损坏");
    put("deck.pptx", "PK");
    EXPECT_EQ(h.ok("pageindex_inspect", {{"relPath", "deck.pptx"}})["nodes"][0]["title"], "From doc");
    // The replacement reader is not tied to this fixture, so one based on document_to_text is set
    // again before the test ends.
    set_document_reader([](std::string_view name, std::string_view b64) -> Result<std::string> {
        auto doc = office::document_to_text(name, b64, std::nullopt);
        if (!doc) return fail(doc.error());
        return doc->text;
    });
}

}  // namespace
}  // namespace tq::knowledge
