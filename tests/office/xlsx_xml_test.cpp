#include "office/xlsx_xml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "office/office_fixtures.hpp"
#include "office/zip_reader.hpp"
#include "util/text.hpp"

namespace tq::office {
namespace {

std::string inline_cell(std::string_view ref, std::string_view text) {
    return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, text);
}

// A package the spreadsheet reader refuses (no workbook part) but whose
// worksheets are intact.
std::string bare_package(std::vector<test::ZipFixtureEntry> entries) { return test::make_zip(entries); }

TEST(XlsxXml, ReadsThroughTheSpreadsheetReaderFirst) {
    const auto bytes = test::make_xlsx(
        {{"销售", "<row r=\"1\">" + inline_cell("A1", "名称") + inline_cell("B1", "金额") + "</row>"
                  "<row r=\"2\">" + inline_cell("A2", " 苹果 ") + "<c r=\"C2\"><v>12.5</v></c></row>"
                  "<row r=\"3\"><c r=\"A3\"/></row>"},
         {"空", ""},
         {"Third", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}});
    EXPECT_EQ(*read_xlsx_xml(bytes),
              "### Sheet 1 (销售)\n名称 | 金额\n苹果 | 12.5\n\n### Sheet 3 (Third)\n1");
}

TEST(XlsxXml, TakesTheFirst400RowsOfTheUsedRange) {
    std::string data;
    for (int r = 401; r <= 802; ++r) data += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c></row>", r);
    const auto text = read_xlsx_xml(test::make_xlsx({{"S", data}}));
    ASSERT_TRUE(text) << text.error();
    // The range begins at its first non-blank row, so rows 401 to 800 come through.
    EXPECT_TRUE(text->starts_with("### Sheet 1 (S)\n401\n402\n"));
    EXPECT_TRUE(text->ends_with("\n800"));
}

TEST(XlsxXml, ReadsThePackageByHandWhenTheReaderRefusesIt) {
    const std::string shared = "<sst><si><t>a</t></si><si><t>b</t></si><si/><si><r><t>d</t></r><rPh><t>ディ</t></rPh></si></sst>";
    const std::string sheet1 = test::worksheet_xml(
        "<row><c t=\"s\"><v>3</v></c><c t=\"s\"><v>99</v></c><c t=\"s\"><v>-1</v></c><c t=\"s\"><v>+1</v></c></row>"
        "<row><c><v></v></c><c><f>1+1</f></c></row>"
        "<row><c><v> 45306 </v></c><c t=\"inlineStr\"><is><t>内联</t></is></c></row>");
    const auto bytes = bare_package({{"xl/sharedStrings.xml", shared},
                                     {"xl/worksheets/sheet2.xml", test::worksheet_xml("<row><c/></row>")},
                                     {"xl/worksheets/sheet10.xml", test::worksheet_xml("<row><c><v>10</v></c></row><row><c><v>x</row>")},
                                     {"xl/worksheets/sheet1.xml", sheet1}});
    EXPECT_EQ(*read_xlsx_xml(bytes),
              "### Sheet 1 (xl/worksheets/sheet1.xml)\ndディ | 99 | -1 | b\n45306 | 内联\n\n"
              "### Sheet 2 (xl/worksheets/sheet10.xml)\n10");
}

TEST(XlsxXml, PackageErrors) {
    auto text = [](const std::string& bytes) {
        auto got = read_xlsx_xml(bytes);
        return got ? *got : got.error();
    };
    // Bytes that are no package get the spreadsheet reader's word, not the package reader's.
    EXPECT_EQ(text("plain text"), "无法识别的电子表格格式");
    EXPECT_EQ(text(bare_package({{"xl/worksheets/sheet1.xml", std::string(16'777'217, ' ')}})), kPackageTooLarge);
    const test::ZipFixtureEntry twelve{"", std::string(1 << 20, ' '), 12};
    auto part = [&](std::string name) {
        auto e = twelve;
        e.name = std::move(name);
        return e;
    };
    EXPECT_EQ(text(bare_package({part("xl/worksheets/sheet1.xml"), part("xl/worksheets/sheet2.xml"),
                                 part("xl/worksheets/sheet3.xml")})),
              kPackageTooLarge);
    EXPECT_EQ(text(bare_package({{"xl/styles.xml", "<styleSheet/>"}})), "表格文件中未提取到有效单元格文本");
    EXPECT_EQ(text(bare_package({{"xl/worksheets/sheet1.xml", test::worksheet_xml("<row><c/></row>")}})),
              "表格文件中未提取到有效单元格文本");
    // Refused parts are named, not read as empty.
    const std::string doctype = "<!DOCTYPE x>";
    EXPECT_EQ(text(bare_package({{"xl/worksheets/sheet1.xml", doctype + test::worksheet_xml("<row><c><v>1</v></c></row>")}})),
              "xl/worksheets/sheet1.xml: XML 含有 DOCTYPE 声明，已拒绝读取");
    EXPECT_EQ(text(bare_package({{"xl/sharedStrings.xml", doctype + "<sst><si><t>a</t></si></sst>"},
                                 {"xl/worksheets/sheet1.xml", test::worksheet_xml("<row><c><v>1</v></c></row>")}})),
              "xl/sharedStrings.xml: XML 含有 DOCTYPE 声明，已拒绝读取");
}

// A workbook the spreadsheet reader refuses is not read again by hand: the
// refusal is the answer, naming the refused part.
TEST(XlsxXml, RefusedWorkbooksAreNotReadByHand) {
    const std::string doctype = "<!DOCTYPE x>";
    const std::string sheet = test::worksheet_xml("<row><c><v>1</v></c></row>");
    const std::string listed =
        "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>";
    const std::string rels =
        "<Relationships><Relationship Id=\"rId1\" Type=\"t/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/></Relationships>";
    const std::pair<std::string, std::string> cases[] = {
        {test::make_zip(
             {{"xl/workbook.xml", doctype + listed}, {"xl/worksheets/sheet1.xml", sheet}}),
         "xl/workbook.xml: XML 含有 DOCTYPE 声明，已拒绝读取"},
        {test::make_zip({{"xl/workbook.xml", listed},
                         {"xl/_rels/workbook.xml.rels", doctype + rels},
                         {"xl/worksheets/sheet1.xml", sheet}}),
         "xl/_rels/workbook.xml.rels: XML 含有 DOCTYPE 声明，已拒绝读取"},
        {test::make_zip({{"xl/workbook.xml", listed},
                         {"xl/_rels/workbook.xml.rels", rels},
                         {"xl/sharedStrings.xml", doctype + "<sst><si><t>a</t></si></sst>"},
                         {"xl/worksheets/sheet1.xml", sheet}}),
         "xl/sharedStrings.xml: XML 含有 DOCTYPE 声明，已拒绝读取"},
        {test::make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", 1, true},
                         {"content.xml", doctype + "<office:document-content/>"}}),
         "content.xml: XML 含有 DOCTYPE 声明，已拒绝读取"},
        // Refused for size: the spreadsheet's own text, not the package's.
        {test::make_zip({{"xl/workbook.xml", listed},
                         {"xl/_rels/workbook.xml.rels", rels},
                         {"xl/worksheets/sheet1.xml", std::string(1 << 20, ' '), 513}}),
         "工作簿解压体积超出 512MB 安全上限"},
    };
    for (const auto& [bytes, error] : cases) {
        auto got = read_xlsx_xml(bytes);
        ASSERT_FALSE(got) << error;
        EXPECT_EQ(got.error(), error);
    }
}

// The text read here is bounded far below a workbook's worth: a row of huge
// cells ends the read, and the package read by hand copies shared strings
// into cells only within the same budget.
TEST(XlsxXml, CellTextStaysWithinItsBudget) {
    // 16 copies of a 640 KiB cell in each of three rows: 10 MiB a row.
    const std::string wide_cell =
        "<table:table-cell table:number-columns-repeated=\"16\" "
        "office:value-type=\"string\"><text:p>" +
        std::string(640 << 10, 'w') + "</text:p></table:table-cell>";
    // The first row passes the budget: its first 12 cells (7.5 MiB) are
    // what could be read, and the text says the rest is missing.
    auto wide = read_xlsx_xml(test::make_ods(
        "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"3\">" +
        wide_cell + "</table:table-row></table:table>"));
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_TRUE(wide->starts_with("### Sheet 1 (S)\nwww"));
    EXPECT_TRUE(wide->ends_with(kXlsxXmlCutNote));
    EXPECT_EQ(util::split(*wide, " | ").size(), 12u);
    EXPECT_LE(wide->size(), kXlsxXmlMaxTextBytes + 4096);

    // No workbook part: the package is read by hand. 200 rows of ten cells
    // that each name one 64 KiB string would make 125 MiB.
    std::string rows;
    for (int r = 0; r < 200; ++r) {
        rows += "<row>";
        for (int c = 0; c < 10; ++c) rows += "<c t=\"s\"><v>0</v></c>";
        rows += "</row>";
    }
    auto copied = read_xlsx_xml(bare_package(
        {{"xl/sharedStrings.xml", "<sst><si><t>" + std::string(64 << 10, 's') + "</t></si></sst>"},
         {"xl/worksheets/sheet1.xml", test::worksheet_xml(rows)},
         {"xl/worksheets/sheet2.xml", test::worksheet_xml("<row><c><v>2</v></c></row>")}}));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_TRUE(copied->starts_with("### Sheet 1 (xl/worksheets/sheet1.xml)\n"));
    EXPECT_LE(copied->size(), kXlsxXmlMaxTextBytes + 4096);
    EXPECT_GT(copied->size(), kXlsxXmlMaxTextBytes / 2);
    EXPECT_EQ(copied->find("sheet2"), std::string::npos);
}

}  // namespace
}  // namespace tq::office
