// The multi-document summary: collection, merging, grouping, the report,
// its exports (read back with openpyxl and LibreOffice) and its bounds.
#include "office/office_summary.hpp"
#include "office/document_review.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"
#include "writer_checks.hpp"

using namespace tq;
using namespace tq::office;
using json::Json;
using test::TempDir;

namespace {

// Runs the multi-document summary over small files written to a temporary workspace, then checks
// the returned JSON, the Markdown report and the exported files as other programs read them. Tests
// write their documents with put and pass a request to summarize, which expects success; the ones
// about refusals call summarize_office_documents themselves to see the error. The report prints
// the local time, so SetUp pins the clock and the time zone, and TearDown releases both because
// they are shared by the whole process. The ledger fixture below adds two documents whose columns
// only partly match.
class OfficeSummaryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // tzset has to follow the change of TZ, since the C library may otherwise go on using the
        // zone it read earlier and the golden report would depend on the machine.
        env.set("TZ", "Asia/Shanghai");
        ::tzset();
        // The instant is 01:07 UTC; eight hours ahead gives the 09:07 that the golden report
        // prints.
        util::set_clock([] { return util::from_unix_seconds(1772672820); });  // 2026-03-05 09:07 in Shanghai
    }
    void TearDown() override {
        util::set_clock(nullptr);
        // The same order as in SetUp: TZ goes first, then tzset, so that later tests in this
        // process do not run on Shanghai time.
        env.unset("TZ");
        ::tzset();
    }
    // For a bare file name the parent is the workspace itself, which exists already, so creating
    // it changes nothing.
    void put(const std::string& rel, std::string_view bytes) {
        std::filesystem::create_directories((ws / rel).parent_path());
        test::write_file(ws / rel, bytes);
    }
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // A failed summary is recorded with its error and a null Json comes back, so the test body
    // still runs on.
    Json summarize(SummaryRequest request) {
        auto r = summarize_office_documents(ws.path(), request);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }

    test::ScopedEnv env;
    // Each test gets a new fixture object and with it an empty workspace, so file names may repeat
    // between tests.
    TempDir ws;
};

}  // namespace

// A ledger of two documents: bars, a line break and a formula-like cell.
class LedgerSummaryTest : public OfficeSummaryTest {
  protected:
    void SetUp() override {
        // gtest runs just the most derived SetUp, so without this call the clock and time zone
        // would not be pinned.
        OfficeSummaryTest::SetUp();
        // The quoted cell of 李四 holds a bar and a line break and still is one field, so the file
        // has four data rows on five lines. The last cell, =1+1, looks like a formula and is short
        // enough to be reported as too brief.
        put("台账/a.csv",
            "责任人,问题\n"
            "张三,地面湿滑需清理\n"
            "张三,灯具损坏待更换\n"
            "李四,\"门禁失灵|待修\n二楼东侧\"\n"
            "王五,=1+1\n");
        // This table has 状态 but no 责任人, so the merged ledger must take the union of both headers
        // and leave blanks where a document lacks a column.
        put("台账/b.md", "# 乙\n| 问题 | 状态 |\n| --- | --- |\n| 窗户破损需更换 | 开 |\n");
    }
};

// With no groupBy the 责任人 column is picked. Five rows give 2/5 = 40.0% for 张三 and 1/5 = 20.0% for
// each of the others; the row from b.md has no such cell and is counted under （未指定）.
TEST_F(LedgerSummaryTest, GoldenReportWithGroupsAndMergedColumns) {
    auto r = summarize({.paths = {"台账"}});
    // The whole report is compared, so a changed blank or heading fails too. In the tables the bar
    // of 李四's cell is escaped and its line break becomes a blank, which keeps the row on one line.
    // The finding says row 4 because the header is not counted.
    EXPECT_EQ(r["summaryMarkdown"].get<std::string>(),
              "# 多文档办公汇总报告（共 2 份）\n\n"
              "**汇总时间**：2026-03-05 09:07　|　**来源文档**：2 份　|　**汇总明细**：5 项　|　**待复核/异常提示**：1 项\n\n"
              "## 一、纳入汇总文档清单\n\n"
              "| 序号 | 文件名 | 文档标题 | 抽取表格 | 异常提示 |\n"
              "| --- | --- | --- | --- | --- |\n"
              "| 1 | a.csv | a.csv | 1 个 | 1 项 |\n"
              "| 2 | b.md | 乙 | 1 个 | 0 项 |\n\n"
              "## 二、按「责任人」分组统计汇总\n\n"
              "| 排名 | 责任人 | 数量 | 占比 | 具体事项清单 |\n"
              "| --- | --- | --- | --- | --- |\n"
              "| 1 | 张三 | 2 | 40.0% | 地面湿滑需清理；灯具损坏待更换 |\n"
              "| 2 | 李四 | 1 | 20.0% | 门禁失灵\\|待修 二楼东侧 |\n"
              "| 3 | 王五 | 1 | 20.0% | =1+1 |\n"
              "| 4 | （未指定） | 1 | 20.0% | 窗户破损需更换 |\n\n"
              "## 三、合并明细台账\n\n"
              "| 责任人 | 问题 | 状态 | 来源文件 |\n"
              "| --- | --- | --- | --- |\n"
              "| 张三 | 地面湿滑需清理 |  | a.csv |\n"
              "| 张三 | 灯具损坏待更换 |  | a.csv |\n"
              "| 李四 | 门禁失灵\\|待修 二楼东侧 |  | a.csv |\n"
              "| 王五 | =1+1 |  | a.csv |\n"
              "|  | 窗户破损需更换 | 开 | b.md |\n\n"
              "## 四、质量体检与待补全复核清单\n\n"
              "| 序号 | 类型 | 发现详情 | 建议动作 |\n"
              "| --- | --- | --- | --- |\n"
              "| 1 | 描述过于简略 | 「a.csv」第 4 行「=1+1」（责任人：王五）仅 4 字，缺少具体位置与整改标准 | "
              "补充具体区域、问题现象及验收要求 |\n\n");
    // Both items of 张三 come from a.csv, so sourceCount is 1 although count is 2.
    EXPECT_EQ(r["groups"][0].dump(),
              R"({"count":2,"items":["地面湿滑需清理","灯具损坏待更换"],"key":"张三","percent":"40.0%","sourceCount":1})");
    EXPECT_EQ(r["groupByColumn"], "责任人");
    EXPECT_EQ(r["totalRows"], 5);
    // Without an export path nothing is written: the file list is empty and so is relPath.
    EXPECT_EQ(r["files"], Json::array());
    EXPECT_EQ(r["relPath"], "");
}

TEST_F(LedgerSummaryTest, ExportsKeepDocumentCellsAsText) {
    // The second path uses a backslash and the title has blanks around it; both must be
    // normalised. Grouping by 状态 turns the shares round: the four rows of a.csv have none (80.0%),
    // the one of b.md has 开 (20.0%).
    auto r = summarize({.paths = {"台账/a.csv", "台账\\b.md"},
                        .groupBy = "状态",
                        .title = " 周报 ",
                        .exportXlsx = "out/汇总.xlsx",
                        .exportDocx = "out/汇总.docx"});
    EXPECT_EQ(r["title"], "周报");
    ASSERT_EQ(r["files"].size(), 2u);
    EXPECT_EQ(r["files"][0]["relPath"], "out/汇总.xlsx");
    EXPECT_EQ(r["files"][1]["relPath"], "out/汇总.docx");
    // With two exports, the top-level relPath is that of the workbook, the first in the list.
    EXPECT_EQ(r["relPath"], "out/汇总.xlsx");
    auto py = test::run_python(R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames)
for ws in wb.worksheets[:2]:
    for row in ws.iter_rows(values_only=True): print(row)
led = wb["明细台账"]
print(led["B5"].value, led["B5"].data_type)
)",
                               ws / "out/汇总.xlsx");
    ASSERT_TRUE(py) << py.error();
    // B5 is the fourth data row below the header, and its type s means openpyxl sees text, not a
    // formula. The totals are real formulas, and SUM(B2:B3) spans just the two group rows. Unlike
    // the report, the sheet keeps the line break inside the cell.
    EXPECT_EQ(*py,
              "['按状态汇总', '明细台账', '待补与异常复核']\n"
              "('状态', '事项数量', '占比', '涉及文件数', '具体事项清单')\n"
              "('（未指定）', 4, '80.0%', 1, '地面湿滑需清理；灯具损坏待更换；门禁失灵|待修\\n二楼东侧；=1+1')\n"
              "('开', 1, '20.0%', 1, '窗户破损需更换')\n"
              "('合计', '=SUM(B2:B3)', '', '=SUM(D2:D3)', '')\n"
              "('责任人', '问题', '状态', '来源文件')\n"
              "('张三', '地面湿滑需清理', '', 'a.csv')\n"
              "('张三', '灯具损坏待更换', '', 'a.csv')\n"
              "('李四', '门禁失灵|待修\\n二楼东侧', '', 'a.csv')\n"
              "('王五', '=1+1', '', 'a.csv')\n"
              "('', '窗户破损需更换', '开', 'b.md')\n"
              "=1+1 s\n");
    auto text = test::libreoffice_convert(ws / "out/汇总.docx", "txt:Text", "txt");
    ASSERT_TRUE(text) << text.error();
    // In Word the bar appears without the Markdown backslash, while the line break is a blank as
    // in the report.
    EXPECT_NE(text->find("门禁失灵|待修 二楼东侧"), std::string::npos) << *text;
    EXPECT_NE(text->find("窗户破损需更换"), std::string::npos) << *text;
}

TEST_F(LedgerSummaryTest, AFailedDocumentExportKeepsTheWorkbook) {
    // A regular file takes the name that the Word export needs as its folder, so creating that
    // folder must fail.
    put("blocker", "a file where a folder should be");
    auto r = summarize_office_documents(
        ws.path(), {.paths = {"台账"}, .exportXlsx = "book.xlsx", .exportDocx = "blocker/r.docx"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("创建导出目录失败: ")) << r.error();
    // The workbook is written before the Word report and is not rolled back, so a failed call can
    // still leave a file behind.
    EXPECT_TRUE(std::filesystem::is_regular_file(ws / "book.xlsx"));
}

TEST_F(OfficeSummaryTest, CollectionCapsDuplicatesDepthAndFailures) {
    // Sixty files against a limit of forty: f1 gives its 30 and f2 the first 10, m00 to m09, so
    // m09.txt is number 40 and m10.txt must not appear. The missing more.md raises no error.
    for (int i = 0; i < 30; ++i) {
        put(fmt::format("f1/n{:02}.md", i), "# n\n");
        put(fmt::format("f2/m{:02}.txt", i), "# m\n");
    }
    auto capped = summarize({.paths = {"f1", "f2", "more.md"}});
    EXPECT_EQ(capped["fileCount"], 40);
    const auto md = capped["summaryMarkdown"].get<std::string>();
    EXPECT_NE(md.find("| 40 | m09.txt |"), std::string::npos) << md;
    EXPECT_EQ(md.find("m10.txt"), std::string::npos);

    put("docs/a.md", "# 甲\n主持人：王五\n");
    // in.md lies four folders below deep and is found; out.md lies five below and is not. skip.bin
    // is passed over in a folder walk because of its extension.
    put("deep/a/b/c/d/in.md", "# in\n");
    put("deep/a/b/c/d/e/out.md", "# out\n");
    put("deep/skip.bin", "x");
    // After trimming and turning the backslash, both entries name the same file, which is counted
    // once.
    auto once = summarize({.paths = {"docs/a.md", " docs\\a.md "}});
    EXPECT_EQ(once["fileCount"], 1);
    // One document with metadata: its own title and the metadata section.
    EXPECT_EQ(once["title"], "甲 — 办公汇总报告");
    EXPECT_NE(once["summaryMarkdown"].get<std::string>().find("## 一、文档基础信息\n\n| 项目 | 内容 |\n| --- | --- |\n"
                                                              "| 主持人 | 王五 |\n"),
              std::string::npos);
    // A report on a single document takes that document's title, so this title also shows that
    // in.md was the one file collected.
    EXPECT_EQ(summarize({.paths = {"deep"}})["title"], "in — 办公汇总报告");

    // Named directly, a file of any extension is reviewed; one that fails is listed.
    put("x.bin", "plain bytes");
    put("bad.docx", "not a package");
    // Two documents count, x.bin and a.md. bad.docx is found but cannot be parsed, so it goes to
    // parseErrors; missing.md shows up in neither.
    auto mixed = summarize({.paths = {"x.bin", "bad.docx", "docs/a.md", "missing.md"}});
    EXPECT_EQ(mixed["fileCount"], 2);
    ASSERT_EQ(mixed["parseErrors"].size(), 1u);
    EXPECT_TRUE(mixed["parseErrors"][0].get<std::string>().starts_with("bad.docx: 打开 DOCX 失败: "))
        << mixed["parseErrors"];

    // Nothing found and nothing parsed are different errors: here no candidate exists, while below
    // there is one and it fails.
    EXPECT_EQ(summarize_office_documents(ws.path(), {.paths = {"missing.md", "  "}}).error(),
              "未找到可汇总的办公文档（支持 md/txt/docx/xlsx/xls/csv/pdf/pptx）");
    EXPECT_TRUE(summarize_office_documents(ws.path(), {.paths = {"bad.docx"}})
                    .error()
                    .starts_with("所有候选文档解析失败：bad.docx: 打开 DOCX 失败: "));
    // A path leading out of the workspace fails the whole request, even beside a valid folder.
    EXPECT_TRUE(summarize_office_documents(ws.path(), {.paths = {"docs", "../etc"}}).error().starts_with("ERR_PATH_ESCAPE"));
}

TEST_F(OfficeSummaryTest, DocumentsWithoutTablesExportTheDocumentList) {
    put("a.md", "# 甲\n正文\n");
    put("b.md", "# 乙\n正文\n");
    // a.md is reached through the folder and by name yet listed once. A blank exportDocx counts as
    // absent, so one file is written.
    auto r = summarize({.paths = {".", "a.md"}, .exportXlsx = "list.xlsx", .exportDocx = "   "});
    EXPECT_EQ(r["groupByColumn"], "");
    EXPECT_EQ(r["files"].size(), 1u);
    const auto md = r["summaryMarkdown"].get<std::string>();
    // Without any table there is nothing to group or merge, so both sections are left out and the
    // workbook holds a plain document list instead.
    EXPECT_EQ(md.find("## 二"), std::string::npos);
    EXPECT_EQ(md.find("## 三"), std::string::npos);
    auto py = test::run_python(R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames, list(wb.worksheets[0].iter_rows(values_only=True)))
)",
                               ws / "list.xlsx");
    ASSERT_TRUE(py) << py.error();
    // The length counts characters, not bytes: "# 甲", a newline, "正文" and a newline make 7.
    EXPECT_EQ(*py, "['文档汇总'] [('文件名', '标题', '字符数'), ('a.md', '甲', 7), ('b.md', '乙', 7), ('合计', '', '=SUM(C2:C3)')]\n");
}

TEST_F(OfficeSummaryTest, FindingsAreBoundedButCountedInFull) {
    // The header has 41 columns and each of the 5,000 rows fills just the first, so there are
    // 5,000 × 40 = 200,000 empty cells to report.
    std::string csv;
    for (int i = 0; i <= 40; ++i) csv += fmt::format("{}h{}", i ? "," : "", i);
    csv += "\n";
    const std::string row = "v" + std::string(40, ',') + "\n";
    for (int i = 0; i < 5'000; ++i) csv += row;
    put("big.csv", csv);
    put("z.md", "# z\n");
    auto r = summarize({.paths = {"big.csv", "z.md"}});
    EXPECT_EQ(r["anomalies"].size(), kMaxKeptFindings);
    // At 40 findings a row, the 10,000 that are kept end exactly with the last column of row 250.
    EXPECT_EQ(r["anomalies"].back()["detail"], "「big.csv」第 250 行「h40」为空或待填");
    const auto md = r["summaryMarkdown"].get<std::string>();
    // The totals, overall and for each document, count every finding, including those that were
    // not kept.
    EXPECT_NE(md.find("**待复核/异常提示**：200000 项"), std::string::npos);
    EXPECT_NE(md.find("| 1 | big.csv | big.csv | 1 个 | 200000 项 |\n| 2 | z.md | z | 0 个 | 0 项 |"),
              std::string::npos);
    EXPECT_NE(md.find("| 10000 | 空缺/待填单元格 |"), std::string::npos);
    EXPECT_EQ(md.find("| 10001 | 空缺"), std::string::npos);
}

TEST(MarkdownCell, KeepsTheColumn) {
    // CR and LF are each replaced by a blank, so a Windows line end leaves two.
    EXPECT_EQ(markdown_cell("a|b\r\nc\nd"), "a\\|b  c d");
}
