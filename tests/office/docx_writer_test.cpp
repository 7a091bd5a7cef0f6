/*
 * Follows Markdown on its way to a Word file. parse_docx_blocks cuts the text into blocks,
 * handwritten_docx_parts turns blocks into XML parts, and export_docx and markdown_to_docx write
 * the package into a workspace. Two engines can write it, a builder and a hand-written one; the
 * last argument of markdown_to_docx or the TAVRO_DOCX_LEGACY variable chooses between them, and
 * the hand-written one also steps in when the builder fails. The first tests compare blocks and
 * XML in memory, and the later ones read the files back through python-docx and LibreOffice or
 * make writing fail on purpose.
 */
#include "office/docx_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "office/writer_checks.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;
using Kind = DocxBlock::Kind;
using test::TempDir;

// Blocks written one per line: "H1 text", "P text", "B text", "N 01. text",
// "Q text", "C text", "R", "T a|b / c".
std::string trace(const std::vector<DocxBlock>& blocks) {
    std::string out;
    for (const auto& b : blocks) {
        switch (b.kind) {
            case Kind::Heading:
                out += fmt::format("H{} {}\n", b.level, b.text);
                break;
            case Kind::Paragraph:
                out += "P " + b.text + "\n";
                break;
            case Kind::Bullet:
                out += "B " + b.text + "\n";
                break;
            case Kind::Numbered:
                // The marker carries its own trailing blank ("12. "), so nothing is put between it
                // and the text.
                out += "N " + b.marker + b.text + "\n";
                break;
            case Kind::Quote:
                out += "Q " + b.text + "\n";
                break;
            case Kind::CodeLine:
                out += "C " + b.text + "\n";
                break;
            case Kind::Rule:
                out += "R\n";
                break;
            case Kind::Table: {
                std::vector<std::string> rows;
                // Cells are joined with a bare bar, so a bar inside a cell looks the same as a
                // separator in the expected strings: "a | b|c" is the two cells "a | b" and "c".
                for (const auto& r : b.rows) rows.push_back(fmt::format("{}", fmt::join(r, "|")));
                out += fmt::format("T {}\n", fmt::join(rows, " / "));
                break;
            }
        }
    }
    return out;
}

// The cases fix which reading wins. A rule needs three adjacent marks, so "- - -" is a bullet with
// the text "- -" while "- --- -" is a rule. A table needs a separator line with at least three
// dashes, which ":-:" doesn't have, and it wins over a heading on its first line. A later line
// without a bar ends the table. A fence that isn't closed runs to the end and keeps its blank
// lines.
TEST(DocxBlocks, MarkdownGrammar) {
    struct Case {
        const char* title;
        const char* markdown;
        const char* blocks;
    };
    // The title becomes the first heading unless the text already opens with the same level-one
    // heading; "## T" and "# Other" don't count as the same. A title of blanks alone, the
    // ideographic space included, adds none. List numbers have up to three digits and keep their
    // zeros, so "007." is a marker and "1234." is plain text.
    const std::vector<Case> cases = {
        {"T", "\n  # T \nx", "H1 T\nP x\n"},
        {"T", "## T", "H1 T\nH2 T\n"},
        {"T", "# Other", "H1 T\nH1 Other\n"},
        {" \u3000 ", "# a **b** c**", "H1 a b c\n"},
        {"", "", ""},
        {"", "#### four\n###word\n### three", "P #### four\nP ###word\nH3 three\n"},
        {"", "12. x\n007. y\n1234. z\n1.5 w\n3.no",
         "N 12. x\nN 007. y\nP 1234. z\nP 1.5 w\nP 3.no\n"},
        {"", "- - -\n* * *\n---\n*****\n- --- -\n--", "B - -\nB * *\nR\nR\nR\nP --\n"},
        {"", "> quoted  \n>no\n* star", "Q quoted\nP >no\nB star\n"},
        {"", "|a|b|\n|:-:|:-:|\n| x |", "P |a|b|\nP |:-:|:-:|\nP | x |\n"},
        {"", "a|b\n---|---\n| 1 \n\nafter", "T a|b / 1\nP after\n"},
        {"", "a|b\n---|---\n1", "T a|b\nP 1\n"},
        {"", "# h | x\n--- | ---\nr | s\nend", "T # h|x / r|s\nP end\n"},
        {"", "||a||b|| c ||\n|---|\n| | |", "T a||b||c / |\n"},
        {"", "a \\| b | c\n---|---\n\\|x\\| | y \\|", "T a | b|c / |x||y |\n"},
        {"", "```py\n  code\n\n```\n```\nopen\n\n# not heading",
         "C   code\nC \nC open\nC \nC # not heading\n"},
        {"", "a\r\nb\r\n", "P a\nP b\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trace(parse_docx_blocks(c.title, c.markdown)), c.blocks) << c.markdown;
}

TEST(DocxBlocks, TableCellsAndInlineMarks) {
    // The whole run of bars at either end is dropped, not just one, so the double bar at the right
    // adds no empty cell. The empty cell in the middle stays.
    EXPECT_EQ(split_table_row(" |a| |b|| "), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_table_row("| a \\| b |"), (std::vector<std::string>{"a | b"}));
    // An escaped bar at the end belongs to the cell and is not stripped as a border.
    EXPECT_EQ(split_table_row("x\\|"), (std::vector<std::string>{"x|"}));

    // Writes each segment in brackets, with b: for bold and c: for code, so that the split points
    // show in the comparison.
    auto segs = [](std::string_view text) {
        std::string out;
        for (const auto& s : inline_segments(text))
            out += fmt::format("[{}{}{}]", s.bold ? "b:" : "", s.code ? "c:" : "", s.text);
        return out;
    };
    EXPECT_EQ(segs("a **b** c"), "[a ][b:b][ c]");
    // Bold is still on when the code begins and carries through it, while the stars inside the
    // code are plain text. The second pair of stars that counts is missing, so the tail is bold as
    // well.
    EXPECT_EQ(segs("**bold `co**de` tail"), "[b:bold ][b:c:co**de][b: tail]");
    EXPECT_EQ(segs("x * y _z_ [l]"), "[x * y _z_ [l]]");
    // Marks without text, like empty input, still give one empty segment, so a caller gets at
    // least one run to write.
    EXPECT_EQ(segs("****"), "[]");
    EXPECT_EQ(segs(""), "[]");
    // A backtick that is never closed makes the rest of the text code.
    EXPECT_EQ(segs("`open"), "[c:open]");
}

constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

TEST(DocxHandwritten, FixedPartsAndDocumentByteForByte) {
    // The input has each kind of block, characters that XML must escape, and a bell character (\a)
    // in the code line.
    const std::vector<DocxBlock> blocks =
        parse_docx_blocks("A & <B>",
                          "p **b** `c`\n- **x**\n3. y\n> q\n```\n  \tcode\a\n```\n---\n|h "
                          "**1**|h2|\n|---|---|\n|c|\n");
    const auto parts = handwritten_docx_parts(blocks);
    ASSERT_EQ(parts.size(), 5u);
    std::vector<size_t> sizes;
    // The fifth part is left out because its length depends on the blocks. The exact sizes of the
    // other four also catch a stray blank or line end.
    for (size_t i = 0; i < 4; ++i) sizes.push_back(parts[i].second.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{570, 302, 287, 1250}));
    EXPECT_EQ(parts[0].first, "[Content_Types].xml");
    // These expected texts go through fmt::format, which reads every brace as a field. The XML has
    // no braces of its own; one added later would have to be doubled.
    EXPECT_EQ(parts[0].second, fmt::format(R"({}
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
  <Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>
</Types>)",
                                           kDecl));
    EXPECT_EQ(parts[1].first, "_rels/.rels");
    EXPECT_EQ(parts[1].second, fmt::format(R"({}
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>
</Relationships>)",
                                           kDecl));
    EXPECT_EQ(parts[2].first, "word/_rels/document.xml.rels");
    EXPECT_EQ(parts[2].second, fmt::format(R"({}
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>
</Relationships>)",
                                           kDecl));
    EXPECT_EQ(parts[3].first, "word/styles.xml");
    EXPECT_EQ(parts[3].second, fmt::format(R"({}
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:style w:type="paragraph" w:default="1" w:styleId="Normal">
    <w:name w:val="Normal"/>
    <w:rPr><w:rFonts w:ascii="Calibri" w:eastAsia="Microsoft YaHei" w:hAnsi="Calibri"/><w:sz w:val="22"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Heading1">
    <w:name w:val="heading 1"/><w:pPr><w:spacing w:before="240" w:after="120"/></w:pPr>
    <w:rPr><w:b/><w:sz w:val="34"/><w:color w:val="1E293B"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Heading2">
    <w:name w:val="heading 2"/><w:pPr><w:spacing w:before="180" w:after="80"/></w:pPr>
    <w:rPr><w:b/><w:sz w:val="28"/><w:color w:val="334155"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Heading3">
    <w:name w:val="heading 3"/><w:pPr><w:spacing w:before="140" w:after="60"/></w:pPr>
    <w:rPr><w:b/><w:sz w:val="24"/><w:color w:val="475569"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Code">
    <w:name w:val="Code"/><w:rPr><w:rFonts w:ascii="Consolas" w:eastAsia="Consolas" w:hAnsi="Consolas"/><w:sz w:val="19"/><w:color w:val="0F172A"/></w:rPr>
  </w:style>
</w:styles>)",
                                           kDecl));
    EXPECT_EQ(parts[4].first, "word/document.xml");
    const std::string tbl =
        R"(<w:tbl><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4" w:color="CBD5E1"/><w:left w:val="single" w:sz="4" w:color="CBD5E1"/><w:bottom w:val="single" w:sz="4" w:color="CBD5E1"/><w:right w:val="single" w:sz="4" w:color="CBD5E1"/><w:insideH w:val="single" w:sz="4" w:color="CBD5E1"/><w:insideV w:val="single" w:sz="4" w:color="CBD5E1"/></w:tblBorders></w:tblPr>)";
    // Builds the plain paragraph that most blocks share, with optional run properties. Headings,
    // code lines and rules carry paragraph properties and are spelled out below.
    auto p = [](std::string_view inner, std::string_view props = "") {
        return fmt::format(R"(<w:p>{}<w:r>{}<w:t xml:space="preserve">{}</w:t></w:r></w:p>)", "",
                           props, inner);
    };
    // This engine writes one run per block: bold marks are removed from paragraphs and bullets but
    // stay in table cells, and backticks stay everywhere. Bullets and quotes are ordinary
    // paragraphs with a sign in front. The bell character is gone because XML 1.0 doesn't allow
    // it, while the tab is kept. A rule is an empty paragraph with a bottom border.
    const std::string body =
        R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">A &amp; &lt;B&gt;</w:t></w:r></w:p>)" +
        p("p b `c`") + p("• x") + p("3. y") + p("▎ q") +
        R"(<w:p><w:pPr><w:pStyle w:val="Code"/></w:pPr><w:r><w:t xml:space="preserve">  	code</w:t></w:r></w:p>)" +
        R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="4" w:color="CBD5E1"/></w:pBdr></w:pPr></w:p>)" +
        tbl + "<w:tr><w:tc>" + p("h **1**", "<w:rPr><w:b/></w:rPr>") + "</w:tc><w:tc>" +
        p("h2", "<w:rPr><w:b/></w:rPr>") + "</w:tc></w:tr><w:tr><w:tc>" + p("c") +
        "</w:tc></w:tr></w:tbl>";
    EXPECT_EQ(parts[4].second, fmt::format(R"({}
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:body>{}<w:sectPr/></w:body>
</w:document>)",
                                           kDecl, body));
    // Without blocks the body still holds its section properties, so the document part keeps its
    // full frame.
    EXPECT_NE(handwritten_docx_parts({})[4].second.find("<w:body><w:sectPr/></w:body>"),
              std::string::npos);
}

// Holds every kind of block and serves both engines. It opens with the heading 报告, the title the
// tests pass, so that heading must appear once in the output. The escaped bar in the last row
// checks that cell text survives the split.
const char* kSample = R"(# 报告

开头 **加粗** 与 `code` 文字

## 第二节

- 要点 **一**
1. 第一步
> 引用
```
  indented
```
---
| 名称 | 数量 |
|---|---|
| 苹果 | 3 |
| 梨 \| 桃 | 5 |
)";

TEST(DocxWriter, BuilderDocumentReadsBackInPythonDocxAndLibreOffice) {
    TempDir ws;
    test::ScopedEnv env;
    // A value left in the environment of the test run could choose the other engine.
    env.unset("TAVRO_DOCX_LEGACY");
    // The path uses a backslash and a folder that doesn't exist yet. The result reports it with a
    // forward slash, and the folder is created.
    auto r = export_docx(ws.path(), "exports\\doc.docx", "报告", kSample);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->format, "docx");
    EXPECT_EQ(r->relPath, "exports/doc.docx");
    EXPECT_EQ(r->note, "纯 Qenta 生成 .docx（engine: qenta-wordml）");
    const fs::path file = ws / "exports/doc.docx";
    EXPECT_EQ(r->bytes, fs::file_size(file));
    EXPECT_EQ(test::entries_off_settings(file), std::vector<std::string>{});

    const std::string document = test::package_entry(file, "word/document.xml");
    // Cells: 9200 / 2 wide, header shaded, escaped bar kept as text.
    EXPECT_NE(document.find(R"(<w:tblW w:w="9200" w:type="dxa"/>)"), std::string::npos);
    EXPECT_NE(
        document.find(
            R"(<w:tcW w:w="4600" w:type="dxa"/><w:shd w:val="clear" w:color="auto" w:fill="E2E8F0"/>)"),
        std::string::npos);
    EXPECT_NE(document.find(R"(<w:shd w:val="clear" w:color="auto" w:fill="F8FAFC"/>)"),
              std::string::npos);
    EXPECT_NE(document.find("梨 | 桃"), std::string::npos);
    const std::string styles = test::package_entry(file, "word/styles.xml");
    EXPECT_NE(
        styles.find(
            R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/>)"),
        std::string::npos);

    // Prints each run with the formatting set on the run itself; None means that the value is
    // inherited from the style. This shows where the builder splits a paragraph into runs, which
    // the plain text can't.
    auto py = test::run_python(R"(
import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs:
    print(p.style.name, "|", p.text, "|", [(r.text, bool(r.bold), r.font.name, r.font.size.pt if r.font.size else None, str(r.font.color.rgb) if r.font.color and r.font.color.type else None) for r in p.runs])
s = d.styles["Heading 1"]
print(s.base_style.name, s.font.size.pt, s.font.bold)
for row in d.tables[0].rows:
    print([c.text for c in row.cells], [c.width for c in d.tables[0].columns])
)",
                               file);
    ASSERT_TRUE(py) << py.error();
    // Word stores font sizes in half points, so 34 reads as 17.0. Widths are printed in EMU, 635
    // to a twentieth of a point: 4600 × 635 = 2921000. Unlike the hand-written engine, the builder
    // removes the backticks and formats the code as a run of its own, and it draws the rule as a
    // line of characters, not as a border.
    EXPECT_EQ(*py, R"(Heading 1 | 报告 | [('报告', True, None, 17.0, '1E293B')]
Normal | 开头 加粗 与 code 文字 | [('开头 ', False, None, None, None), ('加粗', True, None, None, None), (' 与 ', False, None, None, None), ('code', False, 'Consolas', 10.0, '0F172A'), (' 文字', False, None, None, None)]
Heading 2 | 第二节 | [('第二节', True, None, 14.0, '334155')]
Normal | • 要点 一 | [('• ', False, None, None, None), ('要点 ', False, None, None, None), ('一', True, None, None, None)]
Normal | 1. 第一步 | [('1. ', True, None, None, None), ('第一步', False, None, None, None)]
Normal | ▎ 引用 | [('▎ ', False, None, None, '64748B'), ('引用', False, None, None, '475569')]
Code |   indented | [('  indented', False, 'Consolas', 9.5, None)]
Normal | ──────────────────────────────────────── | [('────────────────────────────────────────', False, None, 8.0, 'CBD5E1')]
Normal 17.0 True
['名称', '数量'] [2921000, 2921000]
['苹果', '3'] [2921000, 2921000]
['梨 | 桃', '5'] [2921000, 2921000]
)");

    auto txt = test::libreoffice_convert(file, "txt:Text (encoded):UTF8", "txt");
    ASSERT_TRUE(txt) << txt.error();
    // Only fragments are looked for, because how a table is laid out in plain text is up to
    // LibreOffice.
    for (const char* expected :
         {"报告", "开头 加粗 与 code 文字", "  indented", "名称", "苹果", "梨 | 桃", "5"})
        EXPECT_NE(txt->find(expected), std::string::npos) << expected << "\n" << *txt;
}

TEST(DocxWriter, LegacySwitchValues) {
    // Exactly "1" selects the hand-written engine; a blank before or after it is enough to miss.
    // The optional keeps an unset variable apart from an empty one.
    const std::vector<std::pair<std::optional<std::string>, std::string_view>> cases = {
        {std::nullopt, "qenta-wordml"}, {"", "qenta-wordml"},   {"0", "qenta-wordml"},
        {"true", "qenta-wordml"},       {" 1", "qenta-wordml"}, {"1 ", "qenta-wordml"},
        {"1", "handwritten"},
    };
    for (const auto& [value, engine] : cases) {
        TempDir ws;
        test::ScopedEnv env;
        if (value)
            env.set("TAVRO_DOCX_LEGACY", *value);
        else
            env.unset("TAVRO_DOCX_LEGACY");
        auto r = export_docx(ws.path(), "d.docx", "T", "x");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->note, fmt::format("纯 Qenta 生成 .docx（engine: {}）", engine))
            << value.value_or("(unset)");
    }
}

TEST(DocxWriter, HandwrittenDocumentReadsBack) {
    TempDir ws;
    // The last argument picks the hand-written engine directly, so the environment has no part in
    // this test.
    auto r = markdown_to_docx(ws.path(), "d.docx", "报告", kSample, true);
    ASSERT_TRUE(r) << r.error();
    const fs::path file = ws / "d.docx";
    EXPECT_EQ(test::entries_off_settings(file), std::vector<std::string>{});
    auto py = test::run_python(R"(
import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs: print(p.style.name, "|", p.text)
)",
                               file);
    ASSERT_TRUE(py) << py.error();
    // The backticks are still in the text, and the final empty paragraph is the rule with its
    // border. Table cells are not among the document's paragraphs, so they are checked through
    // LibreOffice below.
    EXPECT_EQ(*py,
              "Heading 1 | 报告\nNormal | 开头 加粗 与 `code` 文字\nHeading 2 | 第二节\nNormal | • "
              "要点 一\n"
              "Normal | 1. 第一步\nNormal | ▎ 引用\nCode |   indented\nNormal | \n");
    auto txt = test::libreoffice_convert(file, "txt:Text (encoded):UTF8", "txt");
    ASSERT_TRUE(txt) << txt.error();
    EXPECT_NE(txt->find("梨 | 桃"), std::string::npos) << *txt;
}

TEST(DocxWriter, BuilderThatCannotPackageFallsBackToHandwritten) {
    TempDir ws;
    // The builder's package carries more parts than the hand-written one:
    // a size limit between the two fails only the builder.
    ASSERT_TRUE(markdown_to_docx(ws.path(), "b.docx", "T", kSample, false));
    ASSERT_TRUE(markdown_to_docx(ws.path(), "h.docx", "T", kSample, true));
    const auto built = fs::file_size(ws / "b.docx"), handwritten = fs::file_size(ws / "h.docx");
    // The limit used next is the midpoint of the two sizes. It separates the engines only if the
    // builder's file is the larger one, so the test stops here otherwise.
    ASSERT_GT(built, handwritten);
    auto r = test::with_file_size_limit((built + handwritten) / 2, [&] {
        return markdown_to_docx(ws.path(), "b.docx", "T", kSample, false);
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->note, "纯 Qenta 生成 .docx（engine: handwritten）");
    // The fallback has replaced the builder's file. Equal bytes mean that the hand-written output
    // depends on title and text alone, not on the file name or on the failed attempt before it.
    EXPECT_EQ(test::read_file(ws / "b.docx"), test::read_file(ws / "h.docx"));
    EXPECT_EQ(test::leftover_temporaries(ws.path()), std::vector<std::string>{});

    // Below both, the hand-written writer's failure is the answer and the
    // earlier file stays.
    auto none = test::with_file_size_limit(handwritten / 2, [&] {
        return markdown_to_docx(ws.path(), "b.docx", "T", kSample, false);
    });
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("封装 DOCX 压缩包失败: ")) << none.error();
    // The file from the fallback step is still there byte for byte, so a failed write must not
    // touch the target before the new package is complete.
    EXPECT_EQ(test::read_file(ws / "b.docx"), test::read_file(ws / "h.docx"));
    EXPECT_EQ(test::leftover_temporaries(ws.path()), std::vector<std::string>{});
}

TEST(DocxWriter, FailuresLeaveTheEarlierFileWhole) {
    TempDir ws;
    // A folder that already has the target's name keeps both engines from putting a file there.
    fs::create_directory(ws / "dir.docx");
    // With false the builder fails first and the hand-written engine after it, so both rounds end
    // in the same message.
    for (bool legacy : {false, true}) {
        const auto r = markdown_to_docx(ws.path(), "dir.docx", "T", "x", legacy);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("创建 DOCX 文件失败: ")) << r.error();
    }
    EXPECT_TRUE(fs::is_directory(ws / "dir.docx"));
    EXPECT_EQ(test::leftover_temporaries(ws.path()), std::vector<std::string>{});
    const auto escaped = markdown_to_docx(ws.path(), "../x.docx", "T", "x", false);
    ASSERT_FALSE(escaped);
    // The path error comes through without a DOCX prefix in front, so callers can recognise it by
    // its code.
    EXPECT_TRUE(escaped.error().starts_with("ERR_PATH_ESCAPE")) << escaped.error();
}

}  // namespace
}  // namespace tq::office
