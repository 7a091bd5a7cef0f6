// The document review over files LibreOffice wrote and small hand-made ones.
#include "office/document_review.hpp"

#include <gtest/gtest.h>

#include "office/flat_odf.hpp"
#include "support/office_convert.hpp"
#include "support/temp_dir.hpp"

using namespace tq;
using namespace tq::office;
using test::TempDir;

namespace {

using Strings = std::vector<std::string>;

// Flattens the findings to kind and detail in the order they were reported, so one comparison
// checks texts, count and order together. Source and suggestion are left out and need their own
// expectations.
std::vector<std::pair<std::string, std::string>> kinds_and_details(const OfficeDocumentReview& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : r.anomalies) out.emplace_back(a.kind, a.detail);
    return out;
}

// Writes the bytes under the workspace and reads them back. A helper that returns a value can't
// use ASSERT, so a failed read is recorded with EXPECT and an empty review is returned; the
// caller's later checks then fail instead of dereferencing an error.
OfficeDocumentReview review_of(const TempDir& ws, const std::string& rel, std::string_view bytes) {
    test::write_file(ws / rel, bytes);
    auto r = read_office_document(ws.path(), rel);
    EXPECT_TRUE(r) << rel << ": " << r.error();
    return r ? *r : OfficeDocumentReview{};
}

}  // namespace

TEST(DocumentReview, SizeEdgeNamesAndFormats) {
    TempDir ws;
    std::string edge = "# 边界\n";
    // The heading line is 9 bytes (2 + 3 + 3 + 1), and resize fills the rest with x up to exactly
    // the limit. The limit is inclusive: this file is read, and one byte more is refused below.
    edge.resize(kReviewMaxBytes, 'x');
    auto at_edge = review_of(ws, "edge.txt", edge);
    EXPECT_EQ(at_edge.title, "边界");
    EXPECT_EQ(at_edge.charCount, kReviewMaxBytes - 4);  // "边" and "界" are three bytes each
    // The preview is cut at 6000 characters, not bytes. Two of them are three-byte characters,
    // which gives 5998 + 6 = 6004 bytes.
    EXPECT_EQ(at_edge.textPreview.size(), 6000u + 4);
    test::write_file(ws / "over.txt", edge + "x");
    EXPECT_EQ(read_office_document(ws.path(), "over.txt").error(), "文件超过 20MB 办公解析上限");

    auto md = review_of(ws, "notes.MD", "# 周会纪要\n主持人：王五\n## 议题\n");
    EXPECT_EQ(md.format, "md");
    EXPECT_EQ(md.title, "周会纪要");
    EXPECT_EQ(md.headings, (Strings{"周会纪要", "议题"}));
    // The line with the full-width colon becomes a metadata entry. The map is compared whole, so
    // the headings must not add entries of their own.
    EXPECT_EQ(md.metadata, (std::map<std::string, std::string>{{"主持人", "王五"}}));

    // No extension: plain text through the document reader.
    auto plain = review_of(ws, "README", "just words");
    EXPECT_EQ(plain.format, "text");
    EXPECT_EQ(plain.title, "README");
    EXPECT_EQ(plain.textPreview, "just words");

    // A header without data rows is not kept as a table, so there is nothing to examine. The title
    // falls back to the file name, which is also entered as metadata.
    auto header_only = review_of(ws, "only.csv", "问题,责任人\n");
    EXPECT_TRUE(header_only.tables.empty());
    EXPECT_TRUE(header_only.anomalies.empty());
    EXPECT_EQ(header_only.title, "only.csv");
    EXPECT_EQ(header_only.metadata, (std::map<std::string, std::string>{{"文档标题", "only.csv"}}));

    // Markdown without a heading gets a fixed title, not the file name that plain text and CSV
    // fall back to.
    auto untitled = review_of(ws, "free.md", "no heading here\n");
    EXPECT_EQ(untitled.title, "未命名文档");
    EXPECT_TRUE(untitled.metadata.empty());

    // Backslashes and blanks of the request are tidied in relPath.
    std::filesystem::create_directories(ws / "docs");
    test::write_file(ws / "docs/a.md", "# A\n");
    auto slashed = read_office_document(ws.path(), " docs\\a.md ");
    ASSERT_TRUE(slashed) << slashed.error();
    EXPECT_EQ(slashed->relPath, "docs/a.md");
    EXPECT_EQ(slashed->fileName, "a.md");
}

TEST(DocumentReview, FindingsOfAnIssueTable) {
    TempDir ws;
    // Rows: 1 placeholder owner; 2 two-character issue; 3 one character;
    // 4 empty issue; 5 the text of row 2 again; 6 short of cells.
    auto r = review_of(ws, "台账.csv",
                       "问题,责任人,备注\n"
                       "三楼消防通道堆放杂物,待填,x\n"
                       "漏水,张三,x\n"
                       "乱,李四,x\n"
                       ",王五,x\n"
                       "漏水,,x\n"
                       "配电箱未上锁需整改\n");
    using P = std::pair<std::string, std::string>;
    // Rows are numbered from 1 without the header and reported in row order; within a row, blank
    // cells come before the brevity finding, and repetitions follow after all rows. Row 4 has no
    // issue text, so it is only blank, not brief. Row 5 has no owner, so its brevity text leaves
    // out the owner in brackets. Row 6 holds one cell, so both missing columns count as blank.
    EXPECT_EQ(kinds_and_details(r),
              (std::vector<P>{
                  {"空缺/待填单元格", "「台账.csv」第 1 行「责任人」为空或待填"},
                  {"描述过于简略", "「台账.csv」第 2 行「漏水」（责任人：张三）仅 2 字，缺少具体位置与整改标准"},
                  {"描述过于简略", "「台账.csv」第 3 行「乱」（责任人：李四）仅 1 字，缺少具体位置与整改标准"},
                  {"空缺/待填单元格", "「台账.csv」第 4 行「问题」为空或待填"},
                  {"空缺/待填单元格", "「台账.csv」第 5 行「责任人」为空或待填"},
                  {"描述过于简略", "「台账.csv」第 5 行「漏水」仅 2 字，缺少具体位置与整改标准"},
                  {"空缺/待填单元格", "「台账.csv」第 6 行「责任人」为空或待填"},
                  {"空缺/待填单元格", "「台账.csv」第 6 行「备注」为空或待填"},
                  {"同类/重复描述", "「台账.csv」中「漏水」重复出现 2 次（第2行、第5行）"},
              }));
    // Rows 1 to 6 give 1 + 1 + 1 + 1 + 2 + 2 findings, and the repetition makes nine.
    EXPECT_EQ(r.anomalyTotal, 9u);
    EXPECT_EQ(r.anomalies[0].source, "台账.csv");
    EXPECT_EQ(r.anomalies[0].suggestion, "核实并补全该列内容");
    EXPECT_EQ(r.anomalies.back().suggestion, "建议注明具体区域/设备编号以区分不同点位，避免复核混淆");

    // The same text in two tables of one document is no repetition.
    auto two = review_of(ws, "two.md",
                         "# 两表\n| 问题 | 状态 |\n| --- | --- |\n| 地面湿滑 | 开 |\n\n"
                         "## 二\n| 问题 | 状态 |\n| --- | --- |\n| 地面湿滑 | 开 |\n");
    // Only the repetition kind is ruled out; other findings about these tables would not fail the
    // test.
    for (const auto& a : two.anomalies) EXPECT_NE(a.kind, "同类/重复描述") << a.detail;
}

TEST(DocumentReview, LibreOfficeDocumentsWorkbooksAndDecks) {
    TempDir ws;
    auto docx = test::convert_with_libreoffice(
        test::flat_text_document("<text:p>消防检查记录</text:p>" +
                                 test::odf_table({{"字段", "内容"}, {"检查日期", "待定"}, {"检查人", "赵六"}}) +
                                 test::odf_table({{"问题", "责任人"}, {"灭火器过期", "赵六"}, {"", "钱七"}})),
        {"fodt", "docx:MS Word 2007 XML", "", "docx"});
    ASSERT_TRUE(docx) << docx.error();
    auto d = review_of(ws, "检查.docx", *docx);
    EXPECT_EQ(d.title, "消防检查记录");
    // Rows of the 字段/内容 table turn into metadata. The placeholder 待定 is kept as the value and
    // reported as well.
    EXPECT_EQ(d.metadata, (std::map<std::string, std::string>{{"检查人", "赵六"}, {"检查日期", "待定"}}));
    ASSERT_EQ(d.tables.size(), 2u);  // the key-value table is listed, not examined
    EXPECT_EQ(d.tables[0].headers, (Strings{"字段", "内容"}));
    using P = std::pair<std::string, std::string>;
    // The placeholder is reported once, as a metadata field, and not again as a table cell. The
    // issue table is called 表格 2 because the key-value table before it takes part in the
    // numbering.
    EXPECT_EQ(kinds_and_details(d), (std::vector<P>{{"待补字段", "元信息「检查日期」当前为「待定」"},
                                                    {"空缺/待填单元格", "「Word 表格 2」第 2 行「问题」为空或待填"}}));

    auto xlsx = test::convert_with_libreoffice(
        test::flat_spreadsheet({{"一月", {{"事项", "部门"}, {"", ""}, {"巡检", "安保部"}}},
                                {"二月", {{"事项", "部门"}, {"复查", "工程部"}}},
                                {"空表", {{"只有表头"}}}}),
        {"fods", "xlsx", "", "xlsx"});
    ASSERT_TRUE(xlsx) << xlsx.error();
    auto book = review_of(ws, "月报.xlsx", *xlsx);
    EXPECT_EQ(book.title, "月报.xlsx");
    // The third sheet has a header only and is dropped, which leaves two of the three.
    ASSERT_EQ(book.tables.size(), 2u);
    EXPECT_EQ(book.tables[0].title, "一月");
    // The empty first data row is not kept, so 巡检 is row 1.
    EXPECT_EQ(kinds_and_details(book),
              (std::vector<std::pair<std::string, std::string>>{
                  {"描述过于简略", "「一月」第 1 行「巡检」（责任人：安保部）仅 2 字，缺少具体位置与整改标准"},
                  {"描述过于简略", "「二月」第 1 行「复查」（责任人：工程部）仅 2 字，缺少具体位置与整改标准"}}));

    auto pptx = test::convert_with_libreoffice(test::flat_presentation({"开场", "要点"}), {"fodp", "pptx", "", "pptx"});
    ASSERT_TRUE(pptx) << pptx.error();
    auto deck = review_of(ws, "汇报.pptx", *pptx);
    EXPECT_EQ(deck.title, "汇报.pptx");
    // Headings are numbered by slide and do not take the slide's own text, 开场 or 要点.
    EXPECT_EQ(deck.headings, (Strings{"幻灯片 1", "幻灯片 2"}));

    auto pdf = test::convert_with_libreoffice(test::flat_text_document("<text:p>季度安全检查</text:p>"),
                                              {"fodt", "pdf", "", "pdf"});
    ASSERT_TRUE(pdf) << pdf.error();
    auto paper = review_of(ws, "季度.pdf", *pdf);
    EXPECT_EQ(paper.format, "pdf");
    EXPECT_EQ(paper.title, "季度.pdf");
    // The sentence is only searched for, so spacing or line ends that extraction puts around it
    // don't matter.
    EXPECT_NE(paper.textPreview.find("季度安全检查"), std::string::npos) << paper.textPreview;
}

TEST(DocumentReview, BadInputAnswersItsText) {
    TempDir ws;
    std::filesystem::create_directories(ws / "dir");
    test::write_file(ws / "broken.docx", "not a zip at all");
    // The byte E9 opens a three-byte UTF-8 sequence, but the file ends there, so strict decoding
    // fails. The answer is an error, not a replacement character.
    test::write_file(ws / "latin.md", "caf\xe9");
    EXPECT_TRUE(read_office_document(ws.path(), "../outside.md").error().starts_with("ERR_PATH_ESCAPE"));
    EXPECT_EQ(read_office_document(ws.path(), "missing.md").error(), "文件不存在或不是普通文件：missing.md");
    EXPECT_EQ(read_office_document(ws.path(), "dir").error(), "文件不存在或不是普通文件：dir");
    EXPECT_TRUE(read_office_document(ws.path(), "broken.docx").error().starts_with("打开 DOCX 失败: "));
    EXPECT_EQ(read_office_document(ws.path(), "latin.md").error(), "读取文本失败: stream did not contain valid UTF-8");
}

TEST(DocumentReview, JsonMembersInByteOrder) {
    TempDir ws;
    auto r = review_of(ws, "t.csv", "问题,状态\n漏水,待填\n");
    auto text = review_to_json(r).dump();
    std::vector<size_t> at;
    // The last occurrence is taken because "title" also appears inside each table, before the
    // top-level one. A key that is absent gives npos, the largest value, or an earlier nested
    // match, and either breaks the sorted order checked below.
    for (auto key : {"\"anomalies\"", "\"charCount\"", "\"fileName\"", "\"format\"", "\"headings\"", "\"metadata\"",
                     "\"relPath\"", "\"tables\"", "\"textPreview\"", "\"title\""})
        at.push_back(text.rfind(key));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    // The searched text stops after source, so the members that follow it in the object are not
    // checked here.
    EXPECT_NE(text.find(R"({"detail":"「t.csv」第 1 行「状态」为空或待填","kind":"空缺/待填单元格","source":"t.csv")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"headers":["问题","状态"],"rows":[["漏水","待填"]],"title":"t.csv"})"), std::string::npos)
        << text;
}
