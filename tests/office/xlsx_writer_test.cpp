/*
 * Tests the workbook writer by making real .xlsx files in temporary folders and reading them back.
 * A SheetSpec goes through write_xlsx_workbook, and the finished package is then compared as raw
 * XML, entry by entry, or opened in openpyxl and LibreOffice. The XML comparisons fix the exact
 * output, while the two programs show that other software reads it the same way. The remaining
 * cases call the number test, the column naming and the JSON reading directly. The last test
 * provokes failures and checks that an earlier file keeps its bytes and that no temporary file
 * stays behind.
 */
#include "office/xlsx_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "office/writer_checks.hpp"
#include "support/temp_dir.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// These strings are filled into the `{}` places of the expected XML by fmt::format. The expected
// parts therefore must not contain any other braces, or the format string changes meaning.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRels = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kOfficeRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The smallest sheet that shows every kind of row: one header row, two data rows and, since two of
// its columns are numeric, an added totals row. The sums are 1 + 2 = 3 and 2.5 + 3 = 5.5, which
// the LibreOffice test relies on.
SheetSpec sales_sheet() {
    return {"销售", {"名称", "数量", "金额"}, {{"a", "1", "2.5"}, {"b", "2", "3"}}};
}

// Compares each part in full, so any change to the writer's templates, even in attribute order or
// spacing, must be repeated here.
TEST(XlsxWriter, SmallWorkbookMatchesTheTemplatesByteForByte) {
    TempDir ws;
    // The path is given with a backslash and comes back with a slash. Nothing here creates the
    // `exports` folder, so the writer has to make it.
    auto r = write_xlsx_workbook(ws.path(), "exports\\sheet.xlsx", {sales_sheet()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->format, "xlsx");
    EXPECT_EQ(r->relPath, "exports/sheet.xlsx");
    // The four rows are the header, the two data rows and the totals row, so the note counts what
    // the writer adds as well as what it was given.
    EXPECT_EQ(r->note, "纯 Qenta Excel (.xlsx) 生成完成（1 个工作表 / 共 4 行）");
    const fs::path file = ws / "exports/sheet.xlsx";
    EXPECT_EQ(r->bytes, fs::file_size(file));

    const auto entries = test::package_entries(file);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.first);
    // Comparing the whole list fixes the order of the entries and also fails on an extra one.
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                               "xl/_rels/workbook.xml.rels", "xl/workbook.xml",
                                               "xl/styles.xml", "xl/worksheets/sheet1.xml"}));
    auto part = [&](const std::string& n) { return test::package_entry(file, n); };
    EXPECT_EQ(
        part("[Content_Types].xml"),
        fmt::format(
            R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)",
            kDecl));
    EXPECT_EQ(
        part("_rels/.rels"),
        fmt::format(
            R"({}<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}/officeDocument" Target="xl/workbook.xml"/></Relationships>)",
            kDecl, kRels, kOfficeRel));
    // Sheets take the first relationship ids and the styles part takes the next one, so with one
    // sheet the styles are rId2. The workbook part refers to the sheet by the same rId1.
    EXPECT_EQ(
        part("xl/_rels/workbook.xml.rels"),
        fmt::format(
            R"({0}<Relationships xmlns="{1}"><Relationship Id="rId1" Type="{2}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{2}/styles" Target="styles.xml"/></Relationships>)",
            kDecl, kRels, kOfficeRel));
    EXPECT_EQ(
        part("xl/workbook.xml"),
        fmt::format(
            R"({}<workbook xmlns="{}" xmlns:r="{}"><sheets><sheet name="销售" sheetId="1" r:id="rId1"/></sheets></workbook>)",
            kDecl, kMain, kOfficeRel));
    // Cells pick a look by position in cellXfs: 0 is a plain row, 1 the header, 2 the totals row,
    // 3 a shaded row. Fonts, fills and borders are picked by position too, so inserting an entry
    // in the middle of a list shifts every later index. The first two fills, none and gray125, are
    // the ones Excel reserves, which is why the writer's own colours start at fillId 2.
    EXPECT_EQ(
        part("xl/styles.xml"),
        fmt::format(
            R"({}<styleSheet xmlns="{}"><fonts count="3"><font><sz val="11"/><name val="Microsoft YaHei"/></font><font><b/><sz val="11"/><color rgb="FFFFFFFF"/><name val="Microsoft YaHei"/></font><font><b/><sz val="11"/><color rgb="FF0F172A"/><name val="Microsoft YaHei"/></font></fonts><fills count="5"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill><fill><patternFill patternType="solid"><fgColor rgb="FF1E3A5F"/></patternFill></fill><fill><patternFill patternType="solid"><fgColor rgb="FFEFF6FF"/></patternFill></fill><fill><patternFill patternType="solid"><fgColor rgb="FFF8FAFC"/></patternFill></fill></fills><borders count="2"><border><left style="thin"><color rgb="FFCBD5E1"/></left><right style="thin"><color rgb="FFCBD5E1"/></right><top style="thin"><color rgb="FFCBD5E1"/></top><bottom style="thin"><color rgb="FFCBD5E1"/></bottom><diagonal/></border><border><left style="thin"><color rgb="FF94A3B8"/></left><right style="thin"><color rgb="FF94A3B8"/></right><top style="thin"><color rgb="FF64748B"/></top><bottom style="double"><color rgb="FF334155"/></bottom><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyBorder="1"><alignment vertical="center" wrapText="1"/></xf><xf numFmtId="0" fontId="1" fillId="2" borderId="0" xfId="0" applyFont="1" applyFill="1" applyBorder="1"><alignment vertical="center" wrapText="1"/></xf><xf numFmtId="0" fontId="2" fillId="3" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1"><alignment vertical="center"/></xf><xf numFmtId="0" fontId="0" fillId="4" borderId="0" xfId="0" applyFill="1" applyBorder="1"><alignment vertical="center" wrapText="1"/></xf></cellXfs></styleSheet>)", kDecl,
            kMain));
    // Widths 12, 15, 15: the formula texts are 11 characters long.
    EXPECT_EQ(
        part("xl/worksheets/sheet1.xml"),
        fmt::format(
            R"({}<worksheet xmlns="{}"><sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews><cols><col min="1" max="1" width="12" customWidth="1"/><col min="2" max="2" width="15" customWidth="1"/><col min="3" max="3" width="15" customWidth="1"/></cols><sheetData>)"
            R"(<row r="1"><c r="A1" t="inlineStr" s="1"><is><t>名称</t></is></c><c r="B1" t="inlineStr" s="1"><is><t>数量</t></is></c><c r="C1" t="inlineStr" s="1"><is><t>金额</t></is></c></row>)"
            R"(<row r="2"><c r="A2" t="inlineStr" s="0"><is><t>a</t></is></c><c r="B2" t="n" s="0"><v>1</v></c><c r="C2" t="n" s="0"><v>2.5</v></c></row>)"
            R"(<row r="3"><c r="A3" t="inlineStr" s="3"><is><t>b</t></is></c><c r="B3" t="n" s="3"><v>2</v></c><c r="C3" t="n" s="3"><v>3</v></c></row>)"
            R"(<row r="4"><c r="A4" t="inlineStr" s="2"><is><t>合计</t></is></c><c r="B4" s="2"><f>SUM(B2:B3)</f></c><c r="C4" s="2"><f>SUM(C2:C3)</f></c></row>)"
            R"(</sheetData><autoFilter ref="A1:C4"/></worksheet>)",
            kDecl, kMain));
    // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
    // offending lines.
    EXPECT_EQ(test::entries_off_settings(file), std::vector<std::string>{});
}

// The first sheet's XML of a one-sheet workbook.
std::string sheet_xml(const SheetSpec& sheet) {
    // The entry is read while `ws` is still in scope, and only its text leaves the function. The
    // check below is EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    TempDir ws;
    auto r = write_xlsx_workbook(ws.path(), "s.xlsx", {sheet});
    EXPECT_TRUE(r) << r.error();
    return test::package_entry(ws / "s.xlsx", "xl/worksheets/sheet1.xml");
}

// Style 2 is used by the totals row alone, so finding it on a cell means that the writer added
// one. Quotes in cell text are escaped as `&quot;`, so data cannot imitate the attribute.
bool has_totals(const SheetSpec& sheet) {
    return sheet_xml(sheet).find(R"( s="2">)") != std::string::npos;
}

// A totals row needs headers, at least two columns, at least two data rows and a column worth
// summing. It is left out when the last row already is a total. Each refused case breaks one of
// these rules.
TEST(XlsxWriter, TotalsRowRules) {
    struct Case {
        const char* what;
        SheetSpec sheet;
        bool totals;
    };
    // The label of the last row is trimmed and compared without regard to case, so " 总计 " and
    // "TOTAL" count as totals. 合计 also counts at the end of a longer label, while an English word
    // must stand alone, as "Total sales" shows. A column is summed when at least half its cells
    // are numbers: 1 of 2 is enough, 1 of 3 is not. Columns headed as numbering or ids are skipped
    // even when every cell is a number.
    const std::vector<Case> cases = {
        {"two number rows", sales_sheet(), true},
        {"last row 本月合计", {"s", {"k", "v"}, {{"a", "1"}, {"本月合计", "1"}}}, false},
        {"last row 总计", {"s", {"k", "v"}, {{"a", "1"}, {" 总计 ", "1"}}}, false},
        {"last row TOTAL", {"s", {"k", "v"}, {{"a", "1"}, {"TOTAL", "1"}}}, false},
        {"last row Sum", {"s", {"k", "v"}, {{"a", "1"}, {"Sum", "1"}}}, false},
        {"Total sales is data", {"s", {"k", "v"}, {{"a", "1"}, {"Total sales", "1"}}}, true},
        {"序号 never summed", {"s", {"k", "序号"}, {{"a", "1"}, {"b", "2"}}}, false},
        {"ID never summed", {"s", {"k", " ID "}, {{"a", "1"}, {"b", "2"}}}, false},
        {"No. never summed", {"s", {"k", "No."}, {{"a", "1"}, {"b", "2"}}}, false},
        {"fewer than half numbers", {"s", {"k", "v"}, {{"a", "1"}, {"b", "x"}, {"c", "y"}}}, false},
        {"exactly half numbers", {"s", {"k", "v"}, {{"a", "1"}, {"b", "x"}}}, true},
        {"one data row", {"s", {"k", "v"}, {{"a", "1"}}}, false},
        {"one column", {"s", {"v"}, {{"1"}, {"2"}}}, false},
        {"no headers", {"s", {}, {{"a", "1"}, {"b", "2"}}}, false},
    };
    // The whole table runs even after a mismatch, and the description tells which rule failed.
    for (const auto& c : cases) EXPECT_EQ(has_totals(c.sheet), c.totals) << c.what;
}

// A leading zero followed by another character marks a code, not a quantity, because a numeric
// cell would show 007 as 7; "0" and "0.5" stay numbers. The rule looks at the first character
// only, so "-007" passes. Surrounding blanks are ignored. Text that overflows a double, such as
// "1e999", is refused along with inf and nan, and so are hexadecimal and grouped digits.
TEST(XlsxWriter, NumberTest) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"0", true},      {"0.5", true},     {"12", true},   {"-007", true},       {"1e3", true},
        {".5", true},     {" 7 ", true},     {"007", false}, {"00", false},        {"0123", false},
        {"0e5", false},   {"1,000", false},  {"inf", false}, {"-infinity", false}, {"nan", false},
        {"1e999", false}, {"-1e999", false}, {"", false},    {"1e", false},        {".", false},
        {"+", false},     {"0x10", false},
    };
    for (const auto& [text, number] : cases) EXPECT_EQ(is_number_cell(text), number) << text;
}

// Covers how a cell's text decides its type, first with formulas allowed and then with
// cells_as_values set.
TEST(XlsxWriter, CellKindsAndTheValueFlag) {
    // Rows may be wider than the header: there are two headers, but the first row has four cells
    // and still fills column D.
    SheetSpec sheet{
        "s",
        {"12", "=X"},
        {{"=A1+B1", "=", "007", "-007"}, {"=HYPERLINK(\"http://x\")", "1"}, {"x", "2"}}};
    const std::string xml = sheet_xml(sheet);
    // Headers are written as text whatever they look like, so neither "12" nor "=X" is turned into
    // a number or a formula.
    EXPECT_NE(xml.find(R"(<c r="A1" t="inlineStr" s="1"><is><t>12</t></is></c>)"),
              std::string::npos);
    EXPECT_NE(xml.find(R"(<c r="B1" t="inlineStr" s="1"><is><t>=X</t></is></c>)"),
              std::string::npos);
    // The leading equals sign marks a formula and is dropped inside `<f>`. A lone "=" has nothing
    // after it and stays text, as the next check shows.
    EXPECT_NE(xml.find(R"(<c r="A2" s="0"><f>A1+B1</f></c>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<c r="B2" t="inlineStr" s="0"><is><t>=</t></is></c>)"),
              std::string::npos);
    EXPECT_NE(xml.find(R"(<c r="C2" t="inlineStr" s="0"><is><t>007</t></is></c>)"),
              std::string::npos);
    // The accepted number goes into `<v>` as it was written, without being reformatted.
    EXPECT_NE(xml.find(R"(<c r="D2" t="n" s="0"><v>-007</v></c>)"), std::string::npos);

    // With the flag set, text starting with "=" is stored as a string and never evaluated. Numbers
    // are still written as numbers.
    sheet.cells_as_values = true;
    const std::string values = sheet_xml(sheet);
    EXPECT_NE(values.find(R"(<c r="A2" t="inlineStr" s="0"><is><t>=A1+B1</t></is></c>)"),
              std::string::npos);
    EXPECT_NE(
        values.find(
            R"(<c r="A3" t="inlineStr" s="3"><is><t>=HYPERLINK(&quot;http://x&quot;)</t></is></c>)"),
        std::string::npos);
    EXPECT_NE(values.find(R"(<c r="D2" t="n" s="0"><v>-007</v></c>)"), std::string::npos);
    // The totals row the writer adds is still a formula.
    EXPECT_NE(values.find(R"(<c r="B5" s="2"><f>SUM(B2:B4)</f></c>)"), std::string::npos);
    // Searches for this one formula and not for any `<f>`, because the totals row rightly has one:
    // two of the three cells in column B are numbers, so it is summed over B2:B4.
    EXPECT_EQ(values.find("<f>A1+B1"), std::string::npos);
}

// Indexes start at 0 and the letters have no zero digit, so this is not plain base 26. There are
// 26 one-letter names and 26 * 26 = 676 two-letter ones, which makes 701 the last of those (ZZ)
// and 702 the first with three (AAA). For 29, 29 - 26 = 3 gives "AD". XFD is the last column Excel
// allows.
TEST(XlsxWriter, ColumnLetters) {
    const std::vector<std::pair<size_t, const char*>> cases = {
        {0, "A"},   {25, "Z"},   {26, "AA"},   {29, "AD"},    {51, "AZ"},
        {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
    for (const auto& [i, letters] : cases) EXPECT_EQ(column_letters(i), letters) << i;
}

// Thirty columns carry the references past Z, and a few odd headers test the width rule: four more
// than the widest text in the column, at least 12 and at most 56.
TEST(XlsxWriter, ThirtyColumnsWidthsAndControlCharacters) {
    SheetSpec sheet{"s", {}, {}};
    for (int j = 0; j < 30; ++j) sheet.headers.push_back(fmt::format("h{}", j));
    sheet.headers[1] = std::string(60, 'w');  // capped at 56
    sheet.headers[2] = "汉字汉字汉字";        // 4 + 2 * 6 = 16
    sheet.headers[3] = "a\fb\tc\x7f";         // form feed and DEL dropped
    // All cells are numbers and there are two rows, so a totals row is added. That makes the
    // filter end at row 4: header, two data rows, totals.
    sheet.rows = {std::vector<std::string>(30, "1"), std::vector<std::string>(30, "2")};
    const std::string xml = sheet_xml(sheet);
    EXPECT_NE(xml.find(R"(<autoFilter ref="A1:AD4"/>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<c r="AD1" t="inlineStr" s="1">)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<col min="2" max="2" width="56" customWidth="1"/>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<col min="3" max="3" width="16" customWidth="1"/>)"), std::string::npos);
    // A tab is legal in XML 1.0, but a form feed is not, and one left in would make the whole
    // sheet unreadable to a parser.
    EXPECT_NE(xml.find("<t>ab\tc</t>"), std::string::npos);
}

TEST(XlsxWriter, SheetsWithoutRowsOrHeaders) {
    // Headers only: pane and widths, one row, no filter, no totals.
    const std::string headers_only = sheet_xml({"s", {"a", "b"}, {}});
    EXPECT_NE(headers_only.find("<pane "), std::string::npos);
    EXPECT_NE(headers_only.find("<cols>"), std::string::npos);
    EXPECT_EQ(headers_only.find("<autoFilter"), std::string::npos);
    EXPECT_EQ(headers_only.find("<row r=\"2\">"), std::string::npos);
    // No headers: no pane, no filter, the first row shaded.
    const std::string bare = sheet_xml({"s", {}, {{"x", "1"}, {"y", "2"}}});
    EXPECT_EQ(bare.find("<pane "), std::string::npos);
    EXPECT_EQ(bare.find("<autoFilter"), std::string::npos);
    // Shading follows the row number in the sheet, not the position among the data rows: odd rows
    // are shaded. Below a header the first data row is row 2 and plain; without one it is row 1
    // and shaded.
    EXPECT_NE(bare.find(R"(<c r="A1" t="inlineStr" s="3">)"), std::string::npos);
    EXPECT_NE(bare.find(R"(<c r="A2" t="inlineStr" s="0">)"), std::string::npos);
    // Neither: only an empty sheetData.
    EXPECT_EQ(sheet_xml({"s", {}, {}}),
              fmt::format(R"({}<worksheet xmlns="{}"><sheetData></sheetData></worksheet>)", kDecl,
                          kMain));
}

TEST(XlsxWriter, SheetNamesAreDistinctWithoutRegardToCase) {
    const std::string forty(40, 'x');
    // Each of these characters takes three bytes in UTF-8. The expected result keeps 28 * 3 = 84
    // bytes, which shows that the limit counts characters and never cuts one in half.
    const std::string forty_cjk = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "表";
        return s;
    }();
    struct Case {
        std::vector<std::string> wanted;
        std::vector<std::string> settled;
    };
    // A name left empty after dropping forbidden characters and outer quotes becomes "Sheet" plus
    // its position. A taken name gets its position as suffix, counting up while that is taken too:
    // the third sheet "A" tries A_3, finds it used and becomes A_4. Long names are cut to 28
    // characters, which leaves room for a suffix such as "_2". Straße equals STRASSE because ß
    // folds to ss.
    const std::vector<Case> cases = {
        {{"数据", "数据"}, {"数据", "数据_2"}},
        {{"Data", "data", "DATA"}, {"Data", "data_2", "DATA_3"}},
        {{"Straße", "STRASSE"}, {"Straße", "STRASSE_2"}},
        {{"[]", "a*b/c:d?e\\f"}, {"Sheet1", "abcdef"}},
        {{"'Q1'", "' x '", "''"}, {"Q1", "x", "Sheet3"}},
        {{forty, forty}, {std::string(28, 'x'), std::string(28, 'x') + "_2"}},
        {{forty_cjk, forty_cjk}, {forty_cjk.substr(0, 28 * 3), forty_cjk.substr(0, 28 * 3) + "_2"}},
        // The suffix of a taken name counts up.
        {{"a", "A_3", "A"}, {"a", "A_3", "A_4"}},
        {{"Sheet2", "[]"}, {"Sheet2", "Sheet2_2"}},
    };
    for (const auto& c : cases) {
        std::vector<SheetSpec> sheets;
        for (const auto& w : c.wanted) sheets.push_back({w, {}, {}});
        TempDir ws;
        ASSERT_TRUE(write_xlsx_workbook(ws.path(), "n.xlsx", sheets));
        const std::string book = test::package_entry(ws / "n.xlsx", "xl/workbook.xml");
        std::string expected;
        // The elements are joined into one string, so a single search proves the names, the
        // numbering from 1 and the order of the sheets together.
        for (size_t i = 0; i < c.settled.size(); ++i)
            expected += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", c.settled[i],
                                    i + 1, i + 1);
        EXPECT_NE(book.find(expected), std::string::npos) << book;
    }
    // 99 sheets of one long name: every name stays within 31 characters.
    std::vector<SheetSpec> many(120, SheetSpec{std::string(40, 'y'), {}, {}});
    TempDir ws;
    ASSERT_TRUE(write_xlsx_workbook(ws.path(), "m.xlsx", many));
    const std::string book = test::package_entry(ws / "m.xlsx", "xl/workbook.xml");
    // The suffix "_120" takes four characters, so the stem is cut to 27 and 27 + 4 = 31 just fits.
    // The closing quote in the search makes sure that the name ends there.
    EXPECT_NE(book.find(std::string(27, 'y') + "_120\""), std::string::npos);
}

// The arguments may be malformed, so reading them never fails as a whole: unusable pieces are
// dropped or replaced by defaults.
TEST(XlsxWriter, ReadsSheetSpecsFromToolArguments) {
    const auto specs = read_sheet_specs(nlohmann::json::parse(
        R"([{"name":"A","sheetName":"B","headers":["h",1,"i"],"rows":[["x",12,true,null,{"k":1},[1]],"skip",[]]},
            {"sheetName":"S"}, {"name":5}, "text"])"));
    ASSERT_EQ(specs.size(), 4u);
    // `name` wins over `sheetName` when both are given; the second spec shows the fallback.
    EXPECT_EQ(specs[0].name, "A");
    // A header that is not a string is dropped, which moves the later ones to the left.
    EXPECT_EQ(specs[0].headers, (std::vector<std::string>{"h", "i"}));
    // A row that is not an array is dropped, while an empty array stays as an empty row. Cells
    // that are not strings become their JSON text.
    ASSERT_EQ(specs[0].rows.size(), 2u);
    EXPECT_EQ(specs[0].rows[0],
              (std::vector<std::string>{"x", "12", "true", "null", R"({"k":1})", "[1]"}));
    EXPECT_TRUE(specs[0].rows[1].empty());
    EXPECT_EQ(specs[1].name, "S");
    // A spec without a usable name is called after its position in the list. Even an element that
    // is no object keeps its place, hence Sheet4.
    EXPECT_EQ(specs[2].name, "Sheet3");
    EXPECT_EQ(specs[3].name, "Sheet4");
    EXPECT_FALSE(specs[0].cells_as_values);
}

TEST(XlsxWriter, OpensInOpenpyxlAndLibreOffice) {
    TempDir ws;
    // The name clashes with the second sheet in all but case, so it has to come back as data_3.
    // The ID column is numeric but not summed, and the other column holds a stored formula text
    // and an ampersand that needs escaping.
    SheetSpec second{"data", {"ID", "x"}, {{"1", "=HYPERLINK(\"http://e\")"}, {"2", "a&b"}}};
    second.cells_as_values = true;
    ASSERT_TRUE(write_xlsx_workbook(ws.path(), "book.xlsx",
                                    {sales_sheet(), {"Data", {}, {{"only"}}}, second}));
    const fs::path file = ws / "book.xlsx";
    auto py = test::run_python(R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames)
ws = wb.worksheets[0]
for row in ws.iter_rows(values_only=True): print(row)
print(ws.freeze_panes, ws.auto_filter.ref, ws["A1"].font.b, ws["A1"].fill.fgColor.rgb, ws["B4"].border.bottom.style)
print(ws.column_dimensions["B"].width, ws["A3"].fill.fgColor.rgb)
ws3 = wb.worksheets[2]
print(ws3["B2"].value, ws3["B2"].data_type)
)",
                               file);
    ASSERT_TRUE(py) << py.error();
    // openpyxl returns formulas as text unless asked for values, so the totals appear as SUM
    // expressions here. The type `s` on the last line shows that the HYPERLINK text arrived as a
    // string, not as a formula.
    EXPECT_EQ(*py,
              "['销售', 'Data', 'data_3']\n"
              "('名称', '数量', '金额')\n('a', 1, 2.5)\n('b', 2, 3)\n('合计', '=SUM(B2:B3)', "
              "'=SUM(C2:C3)')\n"
              "A2 A1:C4 True FF1E3A5F double\n15.0 FFF8FAFC\n=HYPERLINK(\"http://e\") s\n");

    // LibreOffice computes the totals.
    auto csv = test::libreoffice_convert(file, "csv:Text - txt - csv (StarCalc):44,34,76,1", "csv");
    ASSERT_TRUE(csv) << csv.error();
    // The writer stores the formulas without results, so 3 and 5.5 can only come from LibreOffice
    // evaluating them. The CSV holds the first sheet.
    EXPECT_EQ(*csv, "\"名称\",\"数量\",\"金额\"\n\"a\",1,2.5\n\"b\",2,3\n\"合计\",3,5.5\n");
}

// The new workbook is built in a temporary file and renamed over the target at the end. Each case
// stops that at a different point, and the bytes read here first are what must still be there
// afterwards.
TEST(XlsxWriter, FailuresLeaveTheEarlierFileWhole) {
    TempDir ws;
    ASSERT_TRUE(write_xlsx_workbook(ws.path(), "out/book.xlsx", {sales_sheet()}));
    const std::string before = read_file(ws / "out/book.xlsx");

    EXPECT_EQ(write_xlsx_workbook(ws.path(), "out/book.xlsx", {}).error(), "至少需要 1 个工作表");
    // Establishes that the folder is absent before the call, so that the same check after it
    // really shows that an empty sheet list is refused before any folder is created.
    EXPECT_FALSE(fs::exists(ws / "none")) << "nothing made before the sheet test";
    EXPECT_EQ(write_xlsx_workbook(ws.path(), "none/x.xlsx", {}).error(), "至少需要 1 个工作表");
    EXPECT_FALSE(fs::exists(ws / "none"));

    // A write failing part-way (the file size limit hits the temporary file).
    SheetSpec big{"big", {"k", "v"}, {}};
    // The numbers are scattered by the multiplication and remainder so that the rows do not
    // compress too well: the package has to grow past the 4096 bytes allowed below, or the write
    // would succeed.
    for (int i = 0; i < 20000; ++i)
        big.rows.push_back({fmt::format("row {} {}", i, i * 7919 % 10007), std::to_string(i)});
    // The limit applies to the whole process, so only the write runs under it and the checks come
    // after it is lifted.
    const auto cut = test::with_file_size_limit(
        4096, [&] { return write_xlsx_workbook(ws.path(), "out/book.xlsx", {big}); });
    ASSERT_FALSE(cut);
    // This prefix belongs to failures while filling the package; failing to create or rename the
    // file has a different one, tested below.
    EXPECT_TRUE(cut.error().starts_with("封装 XLSX 失败: ")) << cut.error();
    EXPECT_EQ(read_file(ws / "out/book.xlsx"), before);
    EXPECT_EQ(test::leftover_temporaries(ws / "out"), std::vector<std::string>{});

    // A folder at the target: the rename fails.
    fs::create_directories(ws / "out/dir.xlsx/inner");
    const auto onto_dir = write_xlsx_workbook(ws.path(), "out/dir.xlsx", {sales_sheet()});
    ASSERT_FALSE(onto_dir);
    EXPECT_TRUE(onto_dir.error().starts_with("创建 XLSX 文件失败: ")) << onto_dir.error();
    // The folder and its contents must survive, so the writer may not clear the target out of the
    // way to make room for the file.
    EXPECT_TRUE(fs::is_directory(ws / "out/dir.xlsx/inner"));
    EXPECT_EQ(test::leftover_temporaries(ws / "out"), std::vector<std::string>{});

    // A read-only folder: no temporary file can be made (a superuser
    // writes there anyway, so the case needs an ordinary account).
    fs::permissions(ws / "out", fs::perms::owner_read | fs::perms::owner_exec);
    if (!test::folder_is_writable(ws / "out")) {
        const auto ro = write_xlsx_workbook(ws.path(), "out/book.xlsx", {sales_sheet()});
        ASSERT_FALSE(ro);
        EXPECT_EQ(ro.error(), "创建 XLSX 文件失败: Permission denied");
        EXPECT_EQ(read_file(ws / "out/book.xlsx"), before);
    }
    // Write permission is needed again before the entries of this folder can be deleted.
    fs::permissions(ws / "out", fs::perms::owner_all);

    // Paths leaving the workspace, by name or through a link.
    TempDir outside;
    fs::create_directory_symlink(outside.path(), ws / "link");
    // The three ways out are a parent step, a folder link inside the workspace that points
    // elsewhere, and an absolute path. The second looks harmless as text, so the links have to be
    // resolved before the path is judged.
    for (const char* rel : {"../x.xlsx", "link/x.xlsx", "/etc/x.xlsx"}) {
        const auto escaped = write_xlsx_workbook(ws.path(), rel, {sales_sheet()});
        ASSERT_FALSE(escaped) << rel;
        EXPECT_TRUE(escaped.error().starts_with("ERR_PATH_ESCAPE")) << escaped.error();
    }
    // A final link to a file outside is refused too; that file stays.
    test::write_file(outside / "victim.xlsx", "victim");
    fs::create_symlink(outside / "victim.xlsx", ws / "victim.xlsx");
    const auto through_link = write_xlsx_workbook(ws.path(), "victim.xlsx", {sales_sheet()});
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(through_link.error().starts_with("ERR_PATH_ESCAPE")) << through_link.error();
    EXPECT_EQ(read_file(outside / "victim.xlsx"), "victim");
    // Neither the outside folder nor the workspace may keep a temporary file after a refused path.
    EXPECT_EQ(test::leftover_temporaries(outside.path()), std::vector<std::string>{});
    EXPECT_EQ(test::leftover_temporaries(ws.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tq::office
