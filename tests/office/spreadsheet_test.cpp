#include "office/spreadsheet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "office/office_fixtures.hpp"
#include "support/xlsb_writer.hpp"

namespace tq::office {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using test::make_ods;
using test::make_xlsx;

Workbook read_ok(const std::string& bytes, const SpreadsheetLimits& limits = {}) {
    auto book = read_spreadsheet(bytes, limits);
    EXPECT_TRUE(book.has_value()) << (book ? "" : book.error());
    return book ? *book : Workbook{};
}

TEST(CellNumber, RendersShortestDecimalWithoutExponent) {
    const std::vector<std::pair<double, std::string>> cases = {
        {3, "3"},           {0.1, "0.1"},         {-2.5, "-2.5"},
        {-0.0, "0"},        {45306.4375, "45306.4375"}, {1e-7, "0.0000001"},
        {1.10101199003073E+17, "110101199003073000"}, {1e21, "1000000000000000000000"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(render_cell_number(value), text) << value;
}

TEST(SpreadsheetFormat, IsToldFromTheContent) {
    EXPECT_EQ(detect_spreadsheet_format(make_xlsx({{"S", ""}})), SpreadsheetFormat::Xlsx);
    EXPECT_EQ(detect_spreadsheet_format(make_ods("")), SpreadsheetFormat::Ods);
    EXPECT_EQ(detect_spreadsheet_format(test::write_xlsb({{"S", {}}})), SpreadsheetFormat::Xlsb);
    EXPECT_EQ(detect_spreadsheet_format(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)), SpreadsheetFormat::Xls);
    EXPECT_EQ(detect_spreadsheet_format(test::make_zip({{"word/document.xml", "<w/>"}})), std::nullopt);

    // An .xls that is really an HTML table.
    auto html = read_spreadsheet("<html><body><table><tr><td>1</td></tr></table></body></html>");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error(), "无法识别的电子表格格式");
}

TEST(Xlsx, CellTypesSharedStringsAndSheetOrder) {
    const std::string shared =
        "<si><t>甲</t></si>"
        "<si><r><t>富</t></r><r><t xml:space=\"preserve\"> 文本</t></r><rPh sb=\"0\" eb=\"1\"><t>フ</t></rPh></si>"
        "<si/>";
    const std::string data =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>2</v></c>"
        "<c r=\"D1\" t=\"s\"><v>9</v></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>1.10101199003073E+017</v></c><c r=\"B2\" t=\"b\"><v>1</v></c>"
        "<c r=\"C2\" t=\"b\"><v>0</v></c><c r=\"D2\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>"
        "<c r=\"E2\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c><c r=\"F2\" t=\"d\"><v>2024-01-15T00:00:00</v></c>"
        "<c r=\"G2\" t=\"inlineStr\"><is><t>内联</t><rPh><t>ナイ</t></rPh></is></c><c r=\"H2\" t=\"n\"><f>1+1</f><v>2</v></c></row>"
        // Cells and rows without references follow the previous ones.
        "<row><c><v>5</v></c><c/><c><v>7</v></c></row>";
    const auto book = read_ok(make_xlsx({{"First", data}, {"第二", "<row r=\"3\"><c r=\"B3\"><v>-2.5</v></c></row>"}}, shared));
    ASSERT_EQ(book.sheets.size(), 2u);
    EXPECT_EQ(book.sheets[0].name, "First");
    EXPECT_EQ(book.sheets[0].rows,
              (Rows{{"甲", "富 文本", "", "", "", "", "", ""},
                    {"110101199003073000", "true", "false", "#DIV/0!", "ab", "2024-01-15T00:00:00", "内联", "2"},
                    {"5", "", "7"}}));
    EXPECT_EQ(book.sheets[1].name, "第二");
    EXPECT_EQ(book.sheets[1].rows, (Rows{{"-2.5"}}));
    EXPECT_FALSE(book.cut);
}

TEST(Xlsx, UsedRangeIsTheBoxOfNonBlankCells) {
    // Blank-only cells and rows stay out of the range; the first row has the
    // full width, later rows end at their last non-empty cell.
    const std::string data =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>  </t></is></c></row>"
        "<row r=\"2\"><c r=\"C2\" t=\"inlineStr\"><is><t>head</t></is></c></row>"
        "<row r=\"3\"></row>"
        "<row r=\"4\"><c r=\"B4\"><v>1</v></c><c r=\"E4\"><v>2</v></c><c r=\"F4\" t=\"inlineStr\"><is><t> </t></is></c></row>"
        "<row r=\"5\"><c r=\"B5\"><v>3</v></c></row>";
    const auto book = read_ok(make_xlsx({{"S", data}}));
    EXPECT_EQ(book.sheets[0].rows, (Rows{{"", "head", "", ""}, {}, {"1", "", "", "2"}, {"3"}}));

    // Reading stops at the first row past the kept ones, which adds no width.
    SpreadsheetLimits two_rows;
    two_rows.max_rows = 2;
    EXPECT_EQ(read_ok(make_xlsx({{"S", data}}), two_rows).sheets[0].rows, (Rows{{"head"}, {}}));
}

TEST(Xlsx, CellAtTheLastColumnAndRowAllocatesNothingFromItsAddress) {
    const auto lone = read_ok(make_xlsx({{"S", "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row>"}}));
    EXPECT_EQ(lone.sheets[0].rows, (Rows{{"1"}}));

    SpreadsheetLimits ten;
    ten.max_rows = 10;
    const auto spread = read_ok(
        make_xlsx({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>"
                         "<row r=\"1048577\"><c r=\"A1048577\"><v>3</v></c></row><row r=\"2\"><c r=\"XFE2\"><v>4</v></c></row>"}}),
        ten);
    ASSERT_EQ(spread.sheets[0].rows.size(), 10u);
    EXPECT_EQ(spread.sheets[0].rows[0].size(), 1u);  // read no further than the row past the ten
    EXPECT_TRUE(spread.sheets[0].rows[1].empty());
}

TEST(Xlsx, DamagedPartsGiveErrors) {
    // A DOCTYPE is refused before any entity could expand.
    const std::string laughs =
        "<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
    auto entries = std::vector<test::ZipFixtureEntry>{
        {"xl/workbook.xml", laughs + "<workbook><sheets/></workbook>"}};
    auto doc = read_spreadsheet(test::make_zip(entries));
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("DOCTYPE"), std::string::npos) << doc.error();

    // A damaged worksheet loses that sheet only.
    const auto book = read_ok(make_xlsx({{"Bad", "<row><c><v>1</v></row>"}, {"Good", "<row><c><v>2</v></c></row>"}}));
    ASSERT_EQ(book.sheets.size(), 2u);
    ASSERT_TRUE(book.sheets[0].error);
    EXPECT_NE(book.sheets[0].error->find("XML"), std::string::npos);
    EXPECT_EQ(book.sheets[1].rows, (Rows{{"2"}}));

    // A truncated archive does not open.
    const std::string whole = make_xlsx({{"S", "<row><c><v>1</v></c></row>"}});
    for (size_t cut : {whole.size() / 2, whole.size() - 10}) {
        auto truncated = read_spreadsheet(whole.substr(0, cut));
        EXPECT_FALSE(truncated) << cut;
    }

    // Not a workbook at all, though it starts as an OLE2 file (an encrypted
    // package looks like this to us).
    std::string ole(4096, '\0');
    ole.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    auto encrypted = read_spreadsheet(ole);
    ASSERT_FALSE(encrypted);
    EXPECT_NE(encrypted.error().find("XLS"), std::string::npos) << encrypted.error();
}

TEST(Xlsx, ManyEntriesOpenWithinBounds) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Type=\"t/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"}};
    for (int i = 0; i < 100'000; ++i) entries.emplace_back(fmt::format("junk/{}.txt", i), "x");
    entries.emplace_back("xl/worksheets/sheet1.xml", test::worksheet_xml("<row><c><v>1</v></c></row>"));
    const auto book = read_ok(test::make_stored_zip(entries));
    EXPECT_EQ(book.sheets[0].rows, (Rows{{"1"}}));
}

TEST(Xlsx, InflatingPastTheWorkbookCapFails) {
    // A sheet that inflates to 64 MiB of blanks from about 64 KiB, against a
    // cap lowered to 8 MiB (the mechanism of the 512 MiB cap).
    SpreadsheetLimits limits;
    limits.max_inflated_bytes = 8 << 20;
    test::ZipFixtureEntry bomb{"xl/worksheets/sheet1.xml", std::string(4096, ' '), 16'384};
    std::vector<test::ZipFixtureEntry> entries = {
        {"xl/workbook.xml",
         "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Type=\"t/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        bomb};
    auto book = read_spreadsheet(test::make_zip(entries), limits);
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error(), "工作簿解压体积超出 512MB 安全上限");
}

TEST(Xlsx, HugeSharedStringsStopAtTheCaps) {
    // Caps lowered to 8 MiB of cell text and 1 MiB of shared strings; the
    // strings are as long as a cell can hold.
    SpreadsheetLimits limits;
    limits.max_text_bytes = 8 << 20;
    limits.max_shared_string_bytes = 1 << 20;
    const std::string big(32'767, 'x');
    // Used in every cell: the read stops at the text cap, as if the sheet
    // ended after the last whole row that fits.
    std::string data;
    for (int r = 1; r <= 100; ++r) {
        data += fmt::format("<row r=\"{}\">", r);
        for (int c = 0; c < 100; ++c) data += "<c t=\"s\"><v>0</v></c>";
        data += "</row>";
    }
    const auto book =
        read_ok(make_xlsx({{"S", data}, {"After", "<row><c><v>1</v></c></row>"}}, "<si><t>" + big + "</t></si>"), limits);
    EXPECT_TRUE(book.cut);
    EXPECT_EQ(book.sheets[0].rows.size(), 2u);  // 200 cells of 32,767 bytes fit in 8 MiB
    EXPECT_TRUE(book.sheets[1].rows.empty());

    // A table past its cap does not open.
    std::string table;
    for (int i = 0; i < 40; ++i) table += "<si><t>" + big + "</t></si>";
    auto refused = read_spreadsheet(make_xlsx({{"S", data}}, table), limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "共享字符串超出 64MB 安全上限");
}

TEST(Ods, ValueTypesRepeatsAndCoveredCells) {
    const std::string xml =
        "<table:table table:name=\"表一\">"
        "<table:table-row table:number-rows-repeated=\"2\"/>"
        "<table:table-row>"
        "<table:table-cell office:value-type=\"float\" office:value=\"1.10101199003073E+017\"><text:p>1.1E+17</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"percentage\" office:value=\"0.25\"><text:p>25%</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-01-15\"><text:p>15.01.24</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"time\" office:time-value=\"PT10H30M00S\"><text:p>10:30</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"><text:p>TRUE</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"string\"><text:p>a<text:s text:c=\"3\"/>b<text:tab/>c</text:p>"
        "<text:p>第二段<text:span>!</text:span></text:p><office:annotation><text:p>批注</text:p></office:annotation></table:table-cell>"
        "</table:table-row>"
        "<table:table-row><table:table-cell table:number-columns-spanned=\"2\" office:value-type=\"string\"><text:p>合并</text:p></table:table-cell>"
        "<table:covered-table-cell/><table:table-cell table:number-columns-repeated=\"2\" office:value-type=\"float\" office:value=\"7\"/></table:table-row>"
        "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>"
        "</table:table><table:table table:name=\"Empty\"/>";
    const auto book = read_ok(make_ods(xml));
    ASSERT_EQ(book.sheets.size(), 2u);
    EXPECT_EQ(book.sheets[0].name, "表一");
    EXPECT_EQ(book.sheets[0].rows,
              (Rows{{"110101199003073000", "0.25", "2024-01-15", "PT10H30M00S", "true", "a   b\tc\n第二段!"},
                    {"合并", "", "7", "7"}}));
    EXPECT_EQ(book.sheets[1].name, "Empty");
    EXPECT_TRUE(book.sheets[1].rows.empty());
}

TEST(Ods, OneCellRepeatedOverTheWholeSheetStopsAtTheCaps) {
    // A few hundred bytes that ask for 16,384 × 1,048,576 cells. The repeat
    // cap stops the copies first (16 rows of 16,384 hold 2^18); with it
    // lifted, a cell cap lowered to 2^20 stops them after 64 rows.
    const std::string bomb = make_ods(
        "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"1048576\">"
        "<table:table-cell table:number-columns-repeated=\"16384\" office:value-type=\"float\" office:value=\"1\"/>"
        "</table:table-row></table:table><table:table table:name=\"Later\"/>");
    SpreadsheetLimits cells_cap;
    cells_cap.max_cells = 1 << 20;
    cells_cap.max_repeat_copies = UINT64_MAX;
    const std::pair<SpreadsheetLimits, size_t> cases[] = {{SpreadsheetLimits{}, 16}, {cells_cap, 64}};
    for (const auto& [limits, rows] : cases) {
        const auto book = read_ok(bomb, limits);
        EXPECT_TRUE(book.cut);
        // The read ends there, as if the sheets did.
        ASSERT_EQ(book.sheets.size(), 1u);
        ASSERT_EQ(book.sheets[0].rows.size(), rows);
        EXPECT_EQ(book.sheets[0].rows.back().size(), 16384u);
    }
}

TEST(Ods, RepeatsWithinTheCapsAreExpanded) {
    // 300 copies of a three-cell row: far below the repeat cap.
    const auto book = read_ok(make_ods(
        "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"300\">"
        "<table:table-cell table:number-columns-repeated=\"3\" office:value-type=\"string\"><text:p>x</text:p></table:table-cell>"
        "</table:table-row></table:table>"));
    EXPECT_FALSE(book.cut);
    ASSERT_EQ(book.sheets[0].rows.size(), 300u);
    EXPECT_EQ(book.sheets[0].rows[299], (std::vector<std::string>{"x", "x", "x"}));
}

// Once a sheet has the rows its caller asked for, the rest of it is not
// read: a damaged tail past them changes nothing, in each format that
// streams its rows.
TEST(Spreadsheet, ReadingStopsAtTheRowLimit) {
    SpreadsheetLimits limits;
    limits.max_rows = 10;
    std::string rows;
    for (int r = 1; r <= 12; ++r) rows += fmt::format("<row r=\"{}\"><c><v>{}</v></c></row>", r, r);
    const std::string tail = "<row r=\"13\"><c><v>13</v></c><<<broken";
    const auto xlsx = read_ok(make_xlsx({{"S", rows + tail}, {"Next", "<row><c><v>n</v></c></row>"}}), limits);
    ASSERT_EQ(xlsx.sheets.size(), 2u);
    EXPECT_FALSE(xlsx.sheets[0].error) << *xlsx.sheets[0].error;
    ASSERT_EQ(xlsx.sheets[0].rows.size(), 10u);
    EXPECT_EQ(xlsx.sheets[0].rows[9], (std::vector<std::string>{"10"}));
    EXPECT_EQ(xlsx.sheets[1].rows, (Rows{{"n"}}));
    EXPECT_FALSE(xlsx.cut);

    // ODS: the rest of the sheet is passed over, the next sheet still read.
    std::string ods_rows;
    for (int r = 1; r <= 12; ++r)
        ods_rows += fmt::format("<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"{}\"/></table:table-row>", r);
    const auto ods = read_ok(make_ods("<table:table table:name=\"S\">" + ods_rows +
                                      "<table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell "
                                      "table:number-columns-repeated=\"16384\"><text:p>z</text:p></table:table-cell>"
                                      "</table:table-row></table:table><table:table table:name=\"T\"><table:table-row>"
                                      "<table:table-cell><text:p>t</text:p></table:table-cell></table:table-row></table:table>"),
                             limits);
    EXPECT_FALSE(ods.cut);
    ASSERT_EQ(ods.sheets.size(), 2u);
    ASSERT_EQ(ods.sheets[0].rows.size(), 10u);
    EXPECT_EQ(ods.sheets[0].rows[0], (std::vector<std::string>{"1"}));
    EXPECT_EQ(ods.sheets[1].rows, (Rows{{"t"}}));
}

TEST(Xlsb, RecordsOfEveryCellKind) {
    using test::XlsbCell;
    const auto bytes = test::write_xlsb(
        {{"数据",
          {{0, {{0, std::string("名称")}, {1, 3.0}, {2, true}, {3, test::XlsbError{0x2A}}, {4, test::XlsbFormula{7.5}}}},
           {2, {{1, std::monostate{}}, {2, std::string("𝄞 clef")}, {3, 1.10101199003073E+17}}}}},
         {"Second", {{0, {{1, -2.5}}}}}});
    const auto book = read_ok(bytes);
    EXPECT_EQ(book.format, SpreadsheetFormat::Xlsb);
    ASSERT_EQ(book.sheets.size(), 2u);
    EXPECT_EQ(book.sheets[0].name, "数据");
    EXPECT_EQ(book.sheets[0].rows, (Rows{{"名称", "3", "true", "#N/A", "7.5"}, {}, {"", "", "𝄞 clef", "110101199003073000"}}));
    EXPECT_EQ(book.sheets[1].rows, (Rows{{"-2.5"}}));
    // Inline strings read the same.
    EXPECT_EQ(read_ok(test::write_xlsb({{"S", {{0, {{0, std::string("内联")}}}}}}, true)).sheets[0].rows, (Rows{{"内联"}}));
}

// A row is handed over dense from the range's first column to its last
// cell, so two cells at A and XFD cost 16,384 cells however the format spells
// the gap. Each format's rows stop at a cell cap lowered to 2^20, after 64
// such rows; one row far to the right then one at A widens every row kept.
TEST(Spreadsheet, RowsAreChargedTheirDenseWidth) {
    SpreadsheetLimits limits;
    limits.max_cells = 1 << 20;
    std::string xlsx_rows, ods_rows, widening;
    std::vector<test::XlsbRow> xlsb_rows;
    for (uint32_t r = 1; r <= 200; ++r) {
        xlsx_rows += fmt::format(
            "<row r=\"{0}\"><c r=\"A{0}\"><v>1</v></c><c r=\"XFD{0}\"><v>2</v></c></row>", r);
        ods_rows +=
            "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"1\"/>"
            "<table:table-cell table:number-columns-repeated=\"16382\"/>"
            "<table:table-cell office:value-type=\"float\" office:value=\"2\"/></table:table-row>";
        xlsb_rows.push_back({r - 1, {{0, 1.0}, {16383, 2.0}}});
    }
    for (int r = 1; r <= 100; ++r)
        widening += fmt::format("<row r=\"{0}\"><c r=\"XFD{0}\"><v>1</v></c></row>", r);
    widening += "<row r=\"101\"><c r=\"A101\"><v>2</v></c></row>";

    const std::pair<std::string, size_t> cases[] = {
        {make_xlsx({{"S", xlsx_rows}}), 64},
        {make_ods("<table:table table:name=\"S\">" + ods_rows + "</table:table>"), 64},
        {test::write_xlsb({{"S", xlsb_rows}}), 64},
        {make_xlsx({{"S", widening}}), 100},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto book = read_ok(cases[i].first, limits);
        EXPECT_TRUE(book.cut) << i;
        ASSERT_EQ(book.sheets[0].rows.size(), cases[i].second) << i;
        EXPECT_EQ(book.sheets[0].rows.front().size(), i == 3 ? 1u : 16384u) << i;
    }
}

// Row numbers that do not go down the sheet are damage: each such row is read
// as the next one, so a row is never gathered twice (rows all marked r="1"
// once copied the whole row on every cell), and rows written bottom up keep
// what came before a cap.
TEST(Spreadsheet, RowNumbersNotPastTheLastAreTheNextRow) {
    std::string same, descending;
    std::vector<test::XlsbRow> xlsb_same;
    for (int i = 0; i < 3000; ++i) {
        same += fmt::format("<row r=\"1\"><c r=\"A1\"><v>{}</v></c></row>", i);
        xlsb_same.push_back({0, {{0, static_cast<double>(i)}}});
    }
    for (int r = 3; r >= 1; --r)
        descending += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c></row>", r);

    for (const auto& bytes : {make_xlsx({{"S", same}}), test::write_xlsb({{"S", xlsb_same}})}) {
        const auto book = read_ok(bytes);
        ASSERT_EQ(book.sheets[0].rows.size(), 3000u);
        EXPECT_EQ(book.sheets[0].rows[0], (std::vector<std::string>{"0"}));
        EXPECT_EQ(book.sheets[0].rows[2999], (std::vector<std::string>{"2999"}));
    }

    SpreadsheetLimits two_cells;
    two_cells.max_cells = 2;
    const auto cut = read_ok(make_xlsx({{"S", descending}}), two_cells);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(cut.sheets[0].rows, (Rows{{"3"}, {"2"}}));
}

// Once a row lies past the kept window or the sheet's last row, nothing after
// it is read, whether or not it holds text: a damaged tail there is never met.
TEST(Spreadsheet, BlankRowsPastTheWindowAndTheSheetEndTheRead) {
    SpreadsheetLimits limits;
    limits.max_rows = 10;
    std::string blank_after;
    for (int r = 1; r <= 5; ++r)
        blank_after += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c></row>", r);
    for (int r = 6; r <= 30; ++r)
        blank_after += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v> </v></c></row>", r);
    const std::string tail = "<row><c><v>x</v></c><<<broken";
    const auto book = read_ok(
        make_xlsx({{"Blank", blank_after + tail},
                   {"Past",
                    "<row r=\"1048577\"><c r=\"A1048577\"><v>1</v></c></row><row r=\"1048578\"/>" +
                        tail}}),
        limits);
    ASSERT_EQ(book.sheets.size(), 2u);
    EXPECT_FALSE(book.sheets[0].error) << *book.sheets[0].error;
    // The range may go on past the window: it is handed over at its full height.
    ASSERT_EQ(book.sheets[0].rows.size(), 10u);
    EXPECT_EQ(book.sheets[0].rows[4], (std::vector<std::string>{"5"}));
    EXPECT_FALSE(book.sheets[1].error) << *book.sheets[1].error;
    EXPECT_TRUE(book.sheets[1].rows.empty());
}

// The declared sizes counted before reading are those of the parts the reader
// opens: a large part no reader opens is no reason to refuse, and a sheet part
// named otherwise than .xml is counted.
TEST(Spreadsheet, DeclaredSizesCountThePartsTheReaderOpens) {
    SpreadsheetLimits limits;
    limits.max_inflated_bytes = 8 << 20;
    const test::ZipFixtureEntry blanks{"", std::string(4096, ' '), 4096};  // 16 MiB
    auto workbook = [&](const std::string& sheet_part, std::vector<test::ZipFixtureEntry> more) {
        std::vector<test::ZipFixtureEntry> entries = {
            {"xl/workbook.xml",
             "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" "
             "r:id=\"rId1\"/></sheets></workbook>"},
            {"xl/_rels/workbook.xml.rels",
             "<Relationships><Relationship Id=\"rId1\" Type=\"t/worksheet\" Target=\"" +
                 sheet_part + "\"/></Relationships>"}};
        for (auto& e : more) entries.push_back(std::move(e));
        return test::make_zip(entries);
    };
    auto pivot = blanks;
    pivot.name = "xl/pivotCache/pivotCacheRecords1.xml";
    const auto with_pivot = read_ok(
        workbook("worksheets/sheet1.xml",
                 {{"xl/worksheets/sheet1.xml", test::worksheet_xml("<row><c><v>1</v></c></row>")},
                  pivot}),
        limits);
    ASSERT_EQ(with_pivot.sheets.size(), 1u);
    EXPECT_EQ(with_pivot.sheets[0].rows, (Rows{{"1"}}));

    // Damaged at its first bytes: reading it would fail that sheet alone.
    auto odd_name = blanks;
    odd_name.name = "xl/worksheets/sheet1.dat";
    odd_name.bytes = "<<<" + odd_name.bytes;
    const std::vector<std::string> refused = {
        workbook("worksheets/sheet1.dat", {odd_name}),
        make_ods("<table:table table:name=\"S\">" + std::string(9 << 20, ' ') +
                 "<<<</table:table>"),
    };
    for (const auto& bytes : refused) {
        auto book = read_spreadsheet(bytes, limits);
        ASSERT_FALSE(book);
        EXPECT_EQ(book.error(), "工作簿解压体积超出 512MB 安全上限");
    }
}

}  // namespace
}  // namespace tq::office
