// One workbook in all four formats, written by LibreOffice (XLSX, XLS, ODS)
// and by our XLSB writer, reads as the same sheets and cell texts.
#include <gtest/gtest.h>

#include "office/spreadsheet.hpp"
#include "support/office_convert.hpp"
#include "support/xlsb_writer.hpp"

namespace tq::office {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Flat ODS: numbers, a date, a time, booleans, an error, formulas with cached
// values, a merged cell and a repeated row and cells.
constexpr std::string_view kFlatOdsBook = R"fods(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
 <number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
 <number:time-style style:name="N2"><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/></number:time-style>
 <style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/>
 <style:style style:name="ce2" style:family="table-cell" style:data-style-name="N2"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="数据">
 <table:table-row>
  <table:table-cell office:value-type="string"><text:p>名称</text:p></table:table-cell>
  <table:table-cell office:value-type="string"><text:p>数量</text:p></table:table-cell>
  <table:table-cell office:value-type="string"><text:p>日期</text:p></table:table-cell>
  <table:table-cell office:value-type="string"><text:p>时间</text:p></table:table-cell>
  <table:table-cell office:value-type="string"><text:p>真假</text:p></table:table-cell>
  <table:table-cell office:value-type="string"><text:p>公式</text:p></table:table-cell>
 </table:table-row>
 <table:table-row>
  <table:table-cell office:value-type="string"><text:p>苹果 A</text:p></table:table-cell>
  <table:table-cell office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell>
  <table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2024-01-15"><text:p>2024-01-15</text:p></table:table-cell>
  <table:table-cell table:style-name="ce2" office:value-type="time" office:time-value="PT10H30M00S"><text:p>10:30</text:p></table:table-cell>
  <table:table-cell table:formula="of:=TRUE()" office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>
  <table:table-cell table:formula="of:=[.B2]*2.5" office:value-type="float" office:value="7.5"><text:p>7.5</text:p></table:table-cell>
 </table:table-row>
 <table:table-row>
  <table:table-cell table:number-columns-spanned="2" table:number-rows-spanned="1" office:value-type="string"><text:p>合并</text:p></table:table-cell>
  <table:covered-table-cell/>
  <table:table-cell/>
  <table:table-cell office:value-type="float" office:value="0.1"><text:p>0.1</text:p></table:table-cell>
  <table:table-cell table:formula="of:=FALSE()" office:value-type="boolean" office:boolean-value="false"><text:p>FALSE</text:p></table:table-cell>
  <table:table-cell table:formula="of:=1/0" office:value-type="string" office:string-value=""><text:p>#DIV/0!</text:p></table:table-cell>
 </table:table-row>
 <table:table-row table:number-rows-repeated="2">
  <table:table-cell table:number-columns-repeated="2" office:value-type="string"><text:p>重复</text:p></table:table-cell>
  <table:table-cell office:value-type="float" office:value="110101199003073000"><text:p>1.10101199003073E+017</text:p></table:table-cell>
 </table:table-row>
</table:table>
<table:table table:name="Second">
 <table:table-row><table:table-cell/><table:table-cell office:value-type="float" office:value="-2.5"><text:p>-2.5</text:p></table:table-cell></table:table-row>
</table:table>
</office:spreadsheet></office:body></office:document>
)fods";

// The date and the time are parameters because they are the only texts on which the formats that
// read every cell differ.
Rows expected_first_sheet(std::string date, std::string time) {
    // Rows stop at their last filled cell, so the repeated rows have three entries and not six,
    // while gaps inside a row stay as empty strings. The cell covered by the merge is such a gap.
    // The long number is too big for a double to hold every integer near it, but the expected text
    // is still plain digits without an exponent.
    return {{"名称", "数量", "日期", "时间", "真假", "公式"},
            {"苹果 A", "3", date, time, "true", "7.5"},
            {"合并", "", "", "0.1", "false", "#DIV/0!"},
            {"重复", "重复", "110101199003073000"},
            {"重复", "重复", "110101199003073000"}};
}

// The same workbook as XLSB records (dates as serial numbers, as stored).
std::string common_xlsb() {
    using test::XlsbError;
    using test::XlsbFormula;
    // Each row gives its index and then pairs of column and value. 45306 is the serial number of
    // 2024-01-15, and 0.4375 is 10.5 of 24 hours. In the merged row column 1 is written as an
    // explicitly blank cell, while column 2 is left out altogether; both must read as empty.
    std::vector<test::XlsbRow> rows = {
        {0, {{0, std::string("名称")}, {1, std::string("数量")}, {2, std::string("日期")}, {3, std::string("时间")},
             {4, std::string("真假")}, {5, std::string("公式")}}},
        {1, {{0, std::string("苹果 A")}, {1, 3.0}, {2, 45306.0}, {3, 0.4375}, {4, true}, {5, XlsbFormula{7.5}}}},
        {2, {{0, std::string("合并")}, {1, std::monostate{}}, {3, 0.1}, {4, false}, {5, XlsbError{0x07}}}},
        {3, {{0, std::string("重复")}, {1, std::string("重复")}, {2, 1.10101199003073E+17}}},
        {4, {{0, std::string("重复")}, {1, std::string("重复")}, {2, 1.10101199003073E+17}}}};
    // The only cell of the second sheet is in column 1, so the sheet starts with an unused column,
    // as in the ODS book.
    return test::write_xlsb({{"数据", rows}, {"Second", {{0, {{1, -2.5}}}}}});
}

// The conversion target and the file extension are separate because a target can also name a
// filter, as "xls:MS Excel 97" does.
std::string convert(std::string_view to, std::string_view ext) {
    auto bytes = test::convert_with_libreoffice(kFlatOdsBook, {"fods", std::string(to), "", std::string(ext)});
    // ASSERT can't be used in a function that returns a value. The failure is recorded here, and
    // the empty string returned instead then stops the test at the read.
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
    return bytes ? *bytes : std::string();
}

// The ODS text above is the source for three of the formats, and the XLSB records repeat it by
// hand. A change to a cell in one must be made in the other and in the expected rows as well.
TEST(WorkbookFormats, OneWorkbookReadsAlikeInEveryFormat) {
    struct Case {
        std::string label;
        std::string bytes;
        SpreadsheetFormat format;
        Rows first;
    };
    // XLSX and XLSB store dates and times as plain numbers, and the reader passes these on without
    // applying the cell's date style.
    const Rows serials = expected_first_sheet("45306", "0.4375");
    // FreeXL 1.0.6 gives no value for boolean, error and formula cells.
    const Rows freexl = {{"名称", "数量", "日期", "时间", "真假", "公式"},
                         {"苹果 A", "3", "45306", "0.4375"},
                         {"合并", "", "", "0.1"},
                         {"重复", "重复", "110101199003073000"},
                         {"重复", "重复", "110101199003073000"}};
    // All conversions run while this list is built, before the first workbook is read. The XLS
    // entry expects shorter rows, since its last two cells give no value and trailing empty cells
    // are dropped.
    const std::vector<Case> cases = {
        {"xlsx", convert("xlsx", "xlsx"), SpreadsheetFormat::Xlsx, serials},
        {"xls", convert("xls:MS Excel 97", "xls"), SpreadsheetFormat::Xls, freexl},
        {"xlsb", common_xlsb(), SpreadsheetFormat::Xlsb, serials},
        // ODS keeps dates and durations as ISO text.
        {"ods", convert("ods", "ods"), SpreadsheetFormat::Ods, expected_first_sheet("2024-01-15", "PT10H30M00S")},
    };
    for (const auto& c : cases) {
        // The assertions are the same for each format, so the label is what tells which one
        // failed.
        SCOPED_TRACE(c.label);
        auto book = read_spreadsheet(c.bytes);
        // A failed ASSERT leaves the whole test, not just this round, so the formats after it go
        // unchecked in that run.
        ASSERT_TRUE(book) << book.error();
        // The reader is given only bytes and no file name, so the format has to be recognised from
        // the content.
        EXPECT_EQ(book->format, c.format);
        // Both sheets are indexed below, so a wrong count must stop the test here.
        ASSERT_EQ(book->sheets.size(), 2u);
        EXPECT_EQ(book->sheets[0].name, "数据");
        EXPECT_EQ(book->sheets[0].rows, c.first);
        EXPECT_EQ(book->sheets[1].name, "Second");
        // The value sits in the second column, yet the row has a single entry: the unused column
        // before the first filled cell is not part of the result.
        EXPECT_EQ(book->sheets[1].rows, (Rows{{"-2.5"}}));
        EXPECT_FALSE(book->cut);
    }
}

// Our own reader and writer could share the same mistake and still agree. An independent program
// reading the file shows that the records mean what we think they do.
TEST(WorkbookFormats, XlsbWriterIsReadBackByLibreOffice) {
    // LibreOffice turns our XLSB back into the CSV of the same first sheet.
    auto csv = test::convert_with_libreoffice(common_xlsb(), {"xlsb", "csv:Text - txt - csv (StarCalc):44,34,76,1", "", "csv"});
    ASSERT_TRUE(csv) << csv.error();
    // Text and the error are quoted, while numbers and booleans are not. The date stays 45306
    // because our XLSB carries no date style for it. Unlike our reader, the CSV fills each row up
    // to six columns, hence the trailing commas, and it writes the long number with an exponent.
    EXPECT_EQ(*csv,
              "\"名称\",\"数量\",\"日期\",\"时间\",\"真假\",\"公式\"\n"
              "\"苹果 A\",3,45306,0.4375,TRUE,7.5\n"
              "\"合并\",,,0.1,FALSE,\"#DIV/0!\"\n"
              "\"重复\",\"重复\",1.10101199003073E+017,,,\n"
              "\"重复\",\"重复\",1.10101199003073E+017,,,\n");
}

}  // namespace
}  // namespace tq::office
