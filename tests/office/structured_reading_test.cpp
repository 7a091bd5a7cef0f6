// Structure for the review: Markdown, DOCX bodies written by LibreOffice,
// workbooks, and the shared table routines.
#include "office/structured_reading.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "office/zip_reader.hpp"
#include "support/office_convert.hpp"
#include "support/zip_fixture.hpp"
#include "util/text.hpp"

namespace tq::office {
namespace {

using Rows = std::vector<TableRow>;

// The title is the first level-one heading, not the first heading: "Intro" comes earlier but is
// level two, and the later "# Second" does not replace "Report". The list stops at level three, so
// "#### four" is left out, a marker needs a space after it, and a line inside a fence is never a
// heading. Bold and code marks are stripped before the text is kept.
TEST(MarkdownStructure, HeadingsTitleAndFences) {
    auto s = read_markdown_structure(
        "## Intro\r\n```\n# 不是标题\n```\n# **Report**\n#### four\n#nospace\n### 细节 `x`\n# Second\n");
    EXPECT_EQ(s.title, "Report");
    EXPECT_EQ(s.headings, (std::vector<std::string>{"Intro", "Report", "细节 x", "Second"}));
    EXPECT_TRUE(s.tables.empty());
}

TEST(MarkdownStructure, MetadataLines) {
    // The three characters of the key and its colon plus 78 make 81, and the line is then too long
    // to count as metadata, although it has the right form.
    const std::string long_line = "地点：" + std::string(78, 'x');  // 81 characters
    auto s = read_markdown_structure("主题：**安全检查**\n主题：第二次\n时间: 10:00\n" + long_line +
                                     "\n部门：\n备注：不收\n  记录人 ： 张三  \n");
    // In plain lines the first value of a key stays, so the second 主题 is ignored. A key without a
    // value (部门) and a key that is not collected (备注) add nothing, and spaces around key and value
    // are trimmed.
    EXPECT_EQ(s.metadata, (std::map<std::string, std::string>{{"主题", "安全检查"}, {"记录人", "张三"}}));
}

TEST(MarkdownStructure, PipeTables) {
    auto s = read_markdown_structure(
        "| a | b |\n|---|---|\n| 1 | 2 |\n"           // before any heading: 表格 1
        "## 隐患清单\n"
        "| 项 | **状态** | 备注 |\n| --- | --- | --- |\n|  |  |  |\n| x | `开` |\n"
        "主题：表后一行\n"                              // read normally after the table
        "| h1 | h2 |\n| no dashes |\n\n"               // no separator: no table
        "| 属性 | 值 |\n|---|---|\n| 单位 | 一厂 |\n| | 空键 |\n| 主题 | 覆盖 |\n\n"
        "| only | header |\n|---|---|\n\n"              // no kept row: dropped, not counted
        "## **\n| p | q |\n|---|---|\n| 1 | 2 |\n");   // empty heading: numbered
    // The text holds six blocks of pipe lines. The one without a dash row and the one with no data
    // row give no table, which leaves four.
    ASSERT_EQ(s.tables.size(), 4u);
    EXPECT_EQ(s.tables[0].title, "表格 1");
    EXPECT_EQ(s.tables[0].rows, (Rows{{"1", "2"}}));
    EXPECT_EQ(s.tables[1].title, "隐患清单");
    EXPECT_EQ(s.tables[1].headers, (std::vector<std::string>{"项", "状态", "备注"}));
    // The row of blank cells is dropped, and the code marks around 开 are stripped, as the bold
    // marks in the header are.
    EXPECT_EQ(s.tables[1].rows, (Rows{{"x", "开"}}));
    // The key-value table fills the metadata, later rows replacing earlier
    // values, and is still listed.
    EXPECT_EQ(s.tables[2].title, "隐患清单");
    EXPECT_EQ(s.metadata.at("单位"), "一厂");
    // The line after the second table has already set 主题 to 表后一行. A table row overwrites it,
    // unlike a repeated plain line, which would lose to the first value.
    EXPECT_EQ(s.metadata.at("主题"), "覆盖");
    // The number is the table's place among the tables kept: three come before it. A heading that
    // is empty once its marks are stripped also ends the reach of 隐患清单, or this table would carry
    // that title.
    EXPECT_EQ(s.tables[3].title, "表格 4");
}

// A flat text document for LibreOffice: paragraphs and the tables given.
std::string flat_text(std::string_view body) {
    // The body goes in as it is, without escaping, so callers must pass well-formed XML. The
    // template itself goes through fmt, where any other brace would have to be doubled.
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text>{}</office:text></office:body></office:document>
)",
                       body);
}

// The column count is fixed at two, so each row should have two cells. Cell text is not escaped
// and must hold no markup characters.
std::string table_xml(const Rows& rows) {
    std::string out = "<table:table><table:table-column table:number-columns-repeated=\"2\"/>";
    for (const auto& row : rows) {
        out += "<table:table-row>";
        for (const auto& cell : row) {
            out += "<table:table-cell office:value-type=\"string\">";
            // Each line of a cell becomes a paragraph of its own, which is how the test gets a
            // cell with two paragraphs.
            for (const auto& p : util::split(cell, "\n")) out += "<text:p>" + p + "</text:p>";
            out += "</table:table-cell>";
        }
        out += "</table:table-row>";
    }
    return out + "</table:table>";
}

TEST(DocxBody, ReadsParagraphsAndTablesOfLibreOfficeDocuments) {
    // The first table has a single row, so it would be a header without data. It is there to show
    // that such a table is left out and takes no number.
    const auto source = flat_text("<text:p>第一段 Hello</text:p><text:p/>" + table_xml({{"只有一行", "x"}}) +
                                  "<text:p>  第二段  </text:p>" +
                                  table_xml({{"问题", "负责人"}, {"漏水\n二楼", "张三"}, {"", ""}, {"断电", "李四"}}));
    auto docx = test::convert_with_libreoffice(source, {"fodt", "docx:MS Word 2007 XML", "", "docx"});
    ASSERT_TRUE(docx) << docx.error();
    auto body = read_docx_body(*docx);
    ASSERT_TRUE(body) << body.error();
    // Paragraphs are trimmed, the empty one leaves no blank line, and table cells do not appear in
    // the text.
    EXPECT_EQ(body->text, "第一段 Hello\n第二段");
    ASSERT_EQ(body->tables.size(), 1u);
    EXPECT_EQ(body->tables[0].title, "Word 表格 1");
    EXPECT_EQ(body->tables[0].headers, (std::vector<std::string>{"问题", "负责人"}));
    // The two paragraphs of the cell 漏水 and 二楼 are joined by a space, so a cell stays on one line.
    // The blank row is dropped.
    EXPECT_EQ(body->tables[0].rows, (Rows{{"漏水 二楼", "张三"}, {"断电", "李四"}}));
}

TEST(DocxBody, FailuresAndBrokenXml) {
    EXPECT_TRUE(read_docx_body("not a zip").error().starts_with("打开 DOCX 失败: "));
    // The archive opens here but lacks the main part, which gives an error distinct from the one
    // for bytes that are no archive.
    EXPECT_EQ(read_docx_body(test::make_zip({{"x.xml", "<a/>"}})).error(), "DOCX 缺少 word/document.xml: No such file");
    // Broken XML keeps what came before the fault.
    auto cut = read_docx_body(test::make_zip(
        {{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>前 &amp; 后</w:t></w:r></w:p><w:p><oops"}}));
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->text, "前 & 后");
    // A DOCTYPE is refused, not read as an empty document.
    EXPECT_EQ(read_docx_body(test::make_zip({{"word/document.xml", "<!DOCTYPE w:document><w:document/>"}})).error(),
              "读取 word/document.xml 失败: XML 含有 DOCTYPE 声明，已拒绝读取");
    // The part is inflated within the package cap.
    auto big = read_docx_body(test::make_zip({{"word/document.xml", std::string(kPackageMaxEntryBytes + 1, ' ')}}));
    // One byte over the cap is enough. The spaces deflate to very little, so it is the inflated
    // size that counts, not the size of the archive.
    EXPECT_EQ(big.error(), kPackageTooLarge);
}

// The first sheet has a run of three blank rows and a last row with one cell, the second has only
// a header, and the third is a header plus 2,999 repeats, 3,000 rows in all.
constexpr std::string_view kFlatOds = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet>
<table:table table:name="清单">
 <table:table-row><table:table-cell office:value-type="string"><text:p>事项</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>数量</text:p></table:table-cell></table:table-row>
 <table:table-row><table:table-cell office:value-type="string"><text:p> 甲 </text:p></table:table-cell><table:table-cell office:value-type="float" office:value="2.5"><text:p>2.5</text:p></table:table-cell></table:table-row>
 <table:table-row table:number-rows-repeated="3"><table:table-cell table:number-columns-repeated="2"/></table:table-row>
 <table:table-row><table:table-cell office:value-type="string"><text:p>乙</text:p></table:table-cell></table:table-row>
</table:table>
<table:table table:name="只有表头"><table:table-row><table:table-cell office:value-type="string"><text:p>h</text:p></table:table-cell></table:table-row></table:table>
<table:table table:name="长表">
 <table:table-row><table:table-cell office:value-type="string"><text:p>n</text:p></table:table-cell></table:table-row>
 <table:table-row table:number-rows-repeated="2999"><table:table-cell office:value-type="float" office:value="7"><text:p>7</text:p></table:table-cell></table:table-row>
</table:table>
</office:spreadsheet></office:body></office:document>
)";

TEST(WorkbookSummary, OneTablePerUsableSheetFromLibreOffice) {
    auto xlsx = test::convert_with_libreoffice(kFlatOds, {"fods", "xlsx", "", "xlsx"});
    ASSERT_TRUE(xlsx) << xlsx.error();
    auto s = summarize_excel_workbook(*xlsx);
    ASSERT_TRUE(s) << s.error();
    // The sheet 只有表头 has no data row and is skipped, so 长表 is the second table and not the third.
    ASSERT_EQ(s->tables.size(), 2u);
    EXPECT_EQ(s->tables[0].title, "清单");
    // Cells are trimmed and blank rows are dropped. A row that ends early stays short: 乙 is one
    // cell, not padded to the header's two.
    EXPECT_EQ(s->tables[0].rows, (Rows{{"甲", "2.5"}, {"乙"}}));
    // A sheet of 3,000 rows gives 1,499 data rows.
    EXPECT_EQ(s->tables[1].rows.size(), 1499u);
    // The row counts leave out the header and dropped blank rows, so 清单 says 2. For 长表 the figure
    // is the rows read, not the 3,000 in the sheet.
    EXPECT_EQ(s->text,
              "### Sheet: 清单（2 行 × 2 列）\n表头：事项 | 数量\n\n### Sheet: 长表（1499 行 × 1 列）\n表头：n");
    EXPECT_TRUE(summarize_excel_workbook("junk").error().starts_with("解析 Excel 工作簿失败: "));
}

TEST(TableRoutines, Placeholders) {
    // Case and surrounding space do not matter, and the full-width space U+3000 is trimmed too. A
    // run of four underscores is enough even after other text.
    for (std::string_view yes : {"", "  ", "N/A", " tbd ", "待填写", "见附件____", "TODO", "\u3000待定\u3000"})
        EXPECT_TRUE(is_placeholder_value(yes)) << yes;
    for (std::string_view no : {"n/a.", "已填", "___", "todos"}) EXPECT_FALSE(is_placeholder_value(no)) << no;
}

TEST(TableRoutines, ColumnFinders) {
    using H = std::vector<std::string>;
    EXPECT_TRUE(is_key_value_table({"属性", "值"}));
    EXPECT_FALSE(is_key_value_table({"key", "值"}));
    EXPECT_FALSE(is_key_value_table({"Key", "a", "b"}));

    const H h = {"序号", "问题描述", "Owner Name", "整改部门", "状态"};
    EXPECT_EQ(find_group_column(h, " owner name "), 2u);  // ASCII case disregarded
    EXPECT_EQ(find_group_column(h, "部门"), 3u);          // contained
    EXPECT_EQ(find_group_column(h, "无此列"), 3u);        // words: 部门 before 状态 and owner
    // The word list is walked in the outer order: 责任人 ranks above 状态, so index 1 wins although 状态
    // stands first in the table.
    EXPECT_EQ(find_group_column({"状态", "责任人"}, ""), 1u);  // an earlier word beats an earlier header
    EXPECT_EQ(find_group_column({"a", "b"}, ""), std::nullopt);
    EXPECT_EQ(find_issue_column(h), 1u);
    EXPECT_EQ(find_issue_column({"ID", "Item Title"}), 1u);
    // With no known word in the headers the second column is taken. A single column gives 0, and
    // no columns give no index.
    EXPECT_EQ(find_issue_column({"a", "b", "c"}), 1u);
    EXPECT_EQ(find_issue_column({"a"}), 0u);
    EXPECT_EQ(find_issue_column({}), std::nullopt);
}

TEST(CsvRows, QuotesLineEndsAndTrimming) {
    // Blank rows are dropped, and a lone CR ends a row. A quote is special only at the very start
    // of a field, so `a"b` and a quote after spaces stay literal. Text after a closing quote is
    // appended, and an unclosed quote runs to the end of the input. The BOM literal is split from
    // "a,b" because a hex escape would otherwise swallow the letters a and b.
    const std::vector<std::pair<std::string, Rows>> cases = {
        {"\xEF\xBB\xBF" "a,b\r\n1,2\r3,4\n", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
        {"\"x,y\",\"he said \"\"hi\"\"\"\n", {{"x,y", "he said \"hi\""}}},
        {"\"line\nbreak\",z", {{"line\nbreak", "z"}}},
        {"a\"b,  \"q\" ,\"open", {{"a\"b", "\"q\"", "open"}}},
        {"\"ab\"cd,e", {{"abcd", "e"}}},
        {",,\n , \n\nx", {{"x"}}},
        {"\"\"", {}},
    };
    for (const auto& [in, rows] : cases) {
        auto got = parse_csv_rows(in, ',');
        EXPECT_EQ(got.rows, rows) << in;
        EXPECT_FALSE(got.cut);
    }
    EXPECT_EQ(parse_csv_rows("a\tb,c\n", '\t').rows, (Rows{{"a", "b,c"}}));
}

TEST(CsvRows, StopsAfterTheRowCapAndSaysWhetherMoreFollowed) {
    std::string whole = "h\n";
    for (int i = 0; i < 100'000; ++i) whole += "1\n";
    // The header and 100,000 rows exactly fill the cap. What follows is only blank rows, which
    // would be dropped anyway, so nothing counts as cut.
    auto exact = parse_csv_rows(whole + ",\n\n", ',');
    EXPECT_EQ(exact.rows.size(), kCsvMaxRows);
    EXPECT_FALSE(exact.cut);
    // The parser has to look past the blank row to find "last"; stopping at the first extra line
    // would miss that data was lost.
    auto more = parse_csv_rows(whole + ",\nlast", ',');
    EXPECT_EQ(more.rows.size(), kCsvMaxRows);
    EXPECT_TRUE(more.cut);
}

}  // namespace
}  // namespace tq::office
