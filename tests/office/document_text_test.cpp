// Documents to text: routing by name, caps, the cut, DOCX and PPTX text from
// LibreOffice-written and hand-built packages, and the analysis-store route.
#include "office/document_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "office/table_engine.hpp"
#include "support/office_convert.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_fixture.hpp"
#include "office/office_fixtures.hpp"
#include "office/xlsx_xml.hpp"
#include "office/xml_events.hpp"
#include "office/zip_reader.hpp"
#include "util/encoding.hpp"

namespace tq::office {
namespace {

// document_to_text takes Base64, so raw test bytes are encoded here. Without a root there is no
// analysis store, and spreadsheets come back as plain text.
Result<DocumentText> read(std::string_view name, std::string_view bytes,
                          const std::optional<std::filesystem::path>& root = std::nullopt) {
    return document_to_text(name, util::base64_encode(bytes), root);
}

// Builds the smallest package that the DOCX reader accepts: the body part alone, without content
// types or relationships.
std::string docx_of(std::string_view document_xml) {
    return test::make_zip({{"word/document.xml", std::string(document_xml)}});
}

TEST(DocumentText, RoutesByTheNameAlone) {
    // An empty note means that the note is not compared for that case.
    struct Case {
        std::string name, format, note;
    };
    // The last suffix decides, whatever its case, so x.pdf.txt is text. A name that is nothing but
    // .pdf has no extension, and a dot in a folder name doesn't count either.
    const std::vector<Case> cases = {
        {"x.PDF", "pdf", ""}, {"a.b.PDF", "pdf", ""},
        {"x.pdf.txt", "text", "纯文本读取"}, {"notes.md", "text", "纯文本读取"}, {".pdf", "text", "纯文本读取"},
        {"readme", "text", "纯文本读取"}, {"dir.v2/readme", "text", "纯文本读取"},
        {"a.EML", "eml", "纯 Qenta 电子邮件 (.eml) 解析"},
    };
    for (const Case& c : cases) {
        // Every case gets the same bytes, which start like a PDF and end in invalid UTF-8. A
        // different format can therefore only come from the name.
        auto r = read(c.name, "%PDF-1.4\nplain words\xff");
        ASSERT_TRUE(r) << c.name << r.error();
        EXPECT_EQ(r->format, c.format) << c.name;
        EXPECT_EQ(r->name, c.name);
        if (!c.note.empty()) {
            EXPECT_EQ(r->note, c.note) << c.name;
        }
    }
    // Invalid UTF-8 is replaced by U+FFFD (EF BF BD) here, where read_office_document answers with
    // an error.
    EXPECT_EQ(read("notes.md", "a\xff")->text, "a\xEF\xBF\xBD");
    EXPECT_EQ(read("x.pdf", "not a pdf").error(), "文件头非 %PDF-，不是标准 PDF 文件");
}

// A package or compound file of a format with no reader is refused, never
// handed on as its own bytes; plain text under any name still reads.
TEST(DocumentText, ContainersOfOtherFormatsAreRefused) {
    const std::string odf = test::make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                            {"content.xml", "<office:document-content/>"}});
    // The eight-byte signature of a compound file, padded with zeros to 512 bytes, the size of
    // such a file's header.
    const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
    EXPECT_EQ(read("报告.odt", odf).error(), "不支持读取此格式的文件（.odt）：报告.odt");
    EXPECT_EQ(read("演示.ODP", odf).error(), "不支持读取此格式的文件（.odp）：演示.ODP");
    EXPECT_EQ(read("旧.doc", ole).error(), "不支持读取此格式的文件（.doc）：旧.doc");
    EXPECT_EQ(read("bundle", odf).error(), "不支持读取此格式的文件（无扩展名）：bundle");
    // The letters PK alone don't make a package; the text must pass through unchanged.
    EXPECT_EQ(read("记录.log", "PK is a fine start")->text, "PK is a fine start");
    // A file with a NUL byte is no text, whatever its name says: the error says where.
    EXPECT_EQ(read("tool.exe", std::string("MZ\x90\0\x03\0", 6)).error(),
              "文件不是纯文本：第 4 个字节是空字符（NUL），无法按文本读取（.exe）：tool.exe");
    // Positions count bytes from 1. The first character takes three bytes, so the NUL is byte 4
    // although it is the second character. The explicit length 7 (3 + 1 + 3) is needed because a
    // plain C string would end at the NUL.
    EXPECT_EQ(read("空字符.txt", std::string("前\0后", 7)).error(),
              "文件不是纯文本：第 4 个字节是空字符（NUL），无法按文本读取（.txt）：空字符.txt");
}

// A workbook that is no ZIP package is never read again as one: its own
// reader's error is the answer, not the package reader's.
TEST(DocumentText, AWorkbookThatIsNoPackageSaysWhatIsWrongWithIt) {
    EXPECT_EQ(read("坏.xls", "hello").error(), "无法识别的电子表格格式");
    const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
    // The signature is right but nothing valid follows, so the bytes get as far as the XLS reader
    // and fail there, with a different message from the unrecognised text above.
    const auto broken = read("坏.xls", ole);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("XLS 工作簿无法读取")) << broken.error();
}

TEST(DocumentText, Base64AndSizeLimits) {
    const std::string b64 = util::base64_encode("内容");
    // A data URL prefix and a trailing line end are both removed before decoding.
    EXPECT_EQ(document_to_text("a.txt", "data:text/plain;base64," + b64 + "\n", std::nullopt)->text, "内容");
    // "ab" encodes to four characters, the last one padding. Keeping three drops the padding,
    // which the decoder refuses instead of guessing.
    auto missing_pad = document_to_text("a.txt", util::base64_encode("ab").substr(0, 3), std::nullopt);
    ASSERT_FALSE(missing_pad);
    EXPECT_TRUE(missing_pad.error().starts_with("文档 Base64 解码失败: ")) << missing_pad.error();
    // The limit applies to the decoded bytes and is inclusive: the Base64 form of this input is a
    // third longer and is still accepted.
    EXPECT_TRUE(read("a.txt", std::string(kDocumentMaxBytes, 'a')));
    EXPECT_EQ(read("a.txt", std::string(kDocumentMaxBytes + 1, 'a')).error(), "文档体积超出 20MB 本地解析上限");
}

TEST(DocumentText, CutsAfter24000Characters) {
    auto whole = read("a.txt", std::string(kDocumentKeptChars, 'a'));
    EXPECT_FALSE(whole->truncated);
    // Pins kDocumentKeptChars to 24000, the number that the notice in the cut text below also
    // carries.
    EXPECT_EQ(whole->chars, 24000u);
    std::string text;
    // Each character takes three bytes, so a cut that counted bytes would keep far less text or
    // split a character.
    for (size_t i = 0; i < 24001; ++i) text += "字";
    auto cut = read("a.txt", text);
    EXPECT_TRUE(cut->truncated);
    // The count is the length of the whole document, not of the part that was kept.
    EXPECT_EQ(cut->chars, 24001u);
    EXPECT_EQ(cut->text, text.substr(0, 24000 * 3) + "\n\n...（文档共 24001 字，已安全截取前 24000 字）");
}

TEST(DocumentText, DocxPartsLinesAndCells) {
    // A header part before the body comes first; cells without their own
    // paragraph end are joined with bars.
    const std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
    // The body covers a tab, a line break, a table row whose cells hold bare runs, a row whose
    // cells hold paragraphs, text with blanks around it, and a last run with none of its elements
    // closed.
    const std::string body = fmt::format(
        "<w:document {}><w:body><w:p><w:r><w:t>甲</w:t><w:tab/><w:t>乙</w:t><w:br/><w:t>丙</w:t></w:r></w:p>"
        "<w:tbl><w:tr><w:tc><w:r><w:t>a</w:t></w:r></w:tc><w:tc><w:r><w:t>b</w:t></w:r></w:tc></w:tr>"
        "<w:tr><w:tc><w:p><w:r><w:t>c1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>c2</w:t></w:r></w:p></w:tc></w:tr>"
        "</w:tbl><w:p><w:r><w:t xml:space=\"preserve\">  尾  </w:t></w:r></w:p><w:p><w:r><w:t>未闭合",
        ns);
    auto docx = test::make_zip({{"word/header1.xml", fmt::format("<w:hdr {}><w:p><w:r><w:t>页眉</w:t></w:r></w:p></w:hdr>", ns)},
                                {"word/document.xml", body},
                                {"word/styles.xml", "<w:styles/>"},
                                {"word/footer2.xml", fmt::format("<w:ftr {}><w:p><w:r><w:t>页脚</w:t></w:r></w:p></w:ftr>", ns)}});
    auto r = read("报告.docx", docx);
    ASSERT_TRUE(r) << r.error();
    // Cells a and b have no paragraph of their own and share a line with a bar, while the
    // paragraphs in c1 and c2 each end a line. The blanks around 尾 are trimmed even though the XML
    // preserves them, the unclosed text at the end is kept, and the styles part adds nothing.
    EXPECT_EQ(r->text, "页眉\n甲\t乙\n丙\na | b\nc1\nc2\n尾\n未闭合\n页脚");
    EXPECT_EQ(r->note, kDocxLabel);
    // A body without text is a valid, empty document. The deck without text in PackageFailures is
    // an error instead.
    auto empty = read("e.docx", docx_of(fmt::format("<w:document {}><w:body/></w:document>", ns)));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(empty->chars, 0u);
}

// The body is found wherever the central directory lists it.
TEST(DocumentText, DocxBodyAfterManyOtherEntries) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 5'000; ++i)
        entries.emplace_back(fmt::format("customXml/item{}.xml", i), "<a/>");
    // The w prefix is not declared here, so the reader has to match element names as they are
    // written and can't depend on the namespace.
    entries.emplace_back(
        "word/document.xml",
        "<w:document><w:body><w:p><w:r><w:t>正文在后</w:t></w:r></w:p></w:body></w:document>");
    auto r = read("late.docx", test::make_stored_zip(entries));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "正文在后");
}

TEST(DocumentText, PackageFailures) {
    // Both packages open as ZIP files but lack the part their format needs, so each format answers
    // with its own message, not with a damaged container.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.docx", "DOCX 中未找到 word/document.xml 正文"},
        {"a.pptx", "PPTX 中未找到幻灯片正文"},
    };
    for (const auto& [name, error] : cases)
        EXPECT_EQ(read(name, test::make_zip({{"other.xml", "<a/>"}})).error(), error);
    EXPECT_TRUE(read("a.docx", "not a zip").error().starts_with("文档 ZIP 容器损坏或格式无效: "));
    // One entry declaring a byte over 16 MiB, or two full ones and any further byte.
    EXPECT_EQ(read("a.docx", test::make_zip({{"word/document.xml", "x", kPackageMaxEntryBytes + 1}})).error(),
              kPackageTooLarge);
    // Each part is within the limit for one entry, so only the sum over the parts can be what
    // refuses the package: twice the entry limit plus one byte.
    EXPECT_EQ(read("a.docx", test::make_zip({{"word/document.xml", " ", kPackageMaxEntryBytes},
                                             {"word/header1.xml", " ", kPackageMaxEntryBytes},
                                             {"word/footer1.xml", "x"}}))
                  .error(),
              kPackageTooLarge);
    // The paragraph is never closed, and slide text counts only once its paragraph ends. Nothing
    // is left, which is an error for a deck.
    EXPECT_EQ(read("a.pptx", test::make_zip({{"ppt/slides/slide1.xml", "<p:sld><a:p><a:t>x</a:t>"}})).error(),
              "PPTX 中未提取到有效文字");

    // A refused part fails the document instead of reading as empty.
    const std::string doctype = "<!DOCTYPE d [<!ENTITY a \"x\">]><w:document><w:p><w:t>&a;</w:t></w:p></w:document>";
    std::string deep;
    // The loop runs to the limit inclusive, so the nesting is one level deeper than the XML reader
    // allows.
    for (size_t i = 0; i <= kXmlMaxDepth; ++i) deep += "<a>";
    // The second case has a header but no body. Its error must still name the header, so a refused
    // part is reported ahead of the missing body.
    const std::vector<std::pair<std::string, test::ZipFixtureEntry>> refused = {
        {"a.docx", {"word/document.xml", doctype}},
        {"a.docx", {"word/header1.xml", deep}},
        {"a.pptx", {"ppt/slides/slide1.xml", doctype}},
    };
    for (const auto& [name, entry] : refused) {
        auto r = read(name, test::make_zip({entry}));
        ASSERT_FALSE(r) << entry.name << ": " << r->text;
        // The message starts with the name of the part, which tells the user where in the package
        // the refusal happened.
        EXPECT_TRUE(r.error().starts_with(entry.name + ": XML ")) << r.error();
    }
}

TEST(DocumentText, SlidesInNumberOrder) {
    // Each slide has one closed paragraph and one left open. The text of the open one is dropped,
    // so 丢失 must not show up in the result.
    auto slide = [](std::string_view text) {
        return fmt::format("<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:r><a:t>{}</a:t></a:r></a:p><a:p><a:r><a:t>丢失</a:t></a:r></p:sld>", text);
    };
    // The entries are out of order on purpose. Slide 10 has to sort after slide 2 by number, not
    // by text, the name without a number goes last, and the relationships file is not a slide.
    auto pptx = test::make_zip({{"ppt/slides/slideX.xml", slide("X")},
                                {"ppt/slides/slide10.xml", slide("十")},
                                {"ppt/slides/_rels/slide1.xml.rels", "<r/>"},
                                {"ppt/slides/slide2.xml", "<p:sld/>"},
                                {"ppt/slides/slide1.xml", slide("一")}});
    auto r = read("d.pptx", pptx);
    ASSERT_TRUE(r) << r.error();
    // Sections are numbered by position in the sorted list, not by file name. The order is 1, 2,
    // 10, X. Slide 2 has no text, so it prints no section but still uses up its position, and the
    // headings read 1, 3, 4.
    EXPECT_EQ(r->text, "### 幻灯片 1\n一\n\n### 幻灯片 3\n十\n\n### 幻灯片 4\nX");
    EXPECT_EQ(r->note, kPptxLabel);
}

TEST(DocumentText, LibreOfficeDocumentsAndDecks) {
    // A flat document whose header, footer, tab, line break and table each leave a trace in the
    // extracted text.
    const std::string fodt = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:page-layout style:name="pm1"/></office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"><style:header><text:p>页眉内容</text:p></style:header><style:footer><text:p>页脚内容</text:p></style:footer></style:master-page></office:master-styles>
<office:body><office:text><text:p>正文<text:tab/>制表<text:line-break/>换行</text:p><text:p>Plain words</text:p>
<table:table><table:table-column table:number-columns-repeated="2"/><table:table-row><table:table-cell office:value-type="string"><text:p>单元一</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>单元二</text:p></table:table-cell></table:table-row></table:table>
</office:text></office:body></office:document>
)";
    auto docx = test::convert_with_libreoffice(fodt, {"fodt", "docx:MS Word 2007 XML", "", "docx"});
    ASSERT_TRUE(docx) << docx.error();
    auto d = read("lo.docx", *docx);
    ASSERT_TRUE(d) << d.error();
    // LibreOffice puts a paragraph in each cell, so the two cells come out on separate lines, not
    // joined by a bar as bare runs would be.
    for (std::string_view line : {"页眉内容", "正文\t制表\n换行", "单元一\n单元二", "页脚内容"})
        EXPECT_NE(d->text.find(line), std::string::npos) << line << "\n" << d->text;

    for (const auto& [to, ext, note] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"epub", "epub", "纯 Qenta EPUB 电子书解析"}, {"rtf", "rtf", "纯 Qenta RTF 富文本解析"}}) {
        auto bytes = test::convert_with_libreoffice(fodt, {"fodt", to, "", ext});
        ASSERT_TRUE(bytes) << bytes.error();
        auto r = read("lo." + ext, *bytes);
        ASSERT_TRUE(r) << ext << r.error();
        // The RTF scan leaves \u escapes undecoded, so only ASCII text is sure to come through.
        EXPECT_NE(r->text.find("Plain words"), std::string::npos) << r->text;
        EXPECT_EQ(r->note, note);
    }

    const std::string fodp = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation>
<draw:page draw:name="p1"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>第一页标题</text:p></draw:text-box></draw:frame></draw:page>
<draw:page draw:name="p2"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>第二页要点</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document>
)";
    auto pptx = test::convert_with_libreoffice(fodp, {"fodp", "pptx", "", "pptx"});
    ASSERT_TRUE(pptx) << pptx.error();
    auto p = read("lo.pptx", *pptx);
    ASSERT_TRUE(p) << p.error();
    // The whole text is compared, so anything else that LibreOffice adds to a slide would show up
    // here if it were read.
    EXPECT_EQ(p->text, "### 幻灯片 1\n第一页标题\n\n### 幻灯片 2\n第二页要点");
}

TEST(DocumentText, SpreadsheetsWithAndWithoutAStore) {
    test::TempDir dir;
    // The cells use inline strings, so the workbook needs no shared string table to be readable.
    const std::string xlsx = test::make_xlsx(
        {{"销售", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>区域</t></is></c><c r="B1" t="inlineStr"><is><t>金额</t></is></c></row>)"
                  R"(<row r="2"><c r="A2" t="inlineStr"><is><t>华东</t></is></c><c r="B2"><v>12.5</v></c></row>)"}});
    auto stored = read("季度.xlsx", xlsx, dir.path());
    ASSERT_TRUE(stored) << stored.error();
    // The header row names the columns and is not counted, so two sheet rows load as one.
    EXPECT_EQ(stored->note, "SQL 表格分析库已入库 1 行（零截断）");
    EXPECT_NE(stored->text.find("SQL 分析表"), std::string::npos) << stored->text;
    EXPECT_TRUE(std::filesystem::exists(table_cache_db_path(dir.path())));

    // Without a root the same bytes are turned into text directly, with a different note.
    auto plain = read("季度.xlsx", xlsx);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->note, kSpreadsheetLabel);
    EXPECT_NE(plain->text.find("华东"), std::string::npos);

    auto corrupt = read("坏.xlsx", "PK\x03\x04 broken", dir.path());
    ASSERT_FALSE(corrupt);
    // With a store given, the error is still the one the workbook reader itself returns for these
    // bytes, without a prefix from the loading step.
    EXPECT_EQ(corrupt.error(), read_xlsx_xml("PK\x03\x04 broken").error());

    const std::string csv = "名字,年龄\n张三,30\n";
    auto ledgerless = read("人员.csv", csv);
    ASSERT_TRUE(ledgerless);
    // Without a store the CSV text is passed through unchanged, line end included.
    EXPECT_EQ(ledgerless->text, csv);
    EXPECT_EQ(ledgerless->note, "纯 Qenta CSV 整数分收支核算");
    auto loaded = read("人员.csv", csv, dir.path());
    EXPECT_EQ(loaded->note, "SQL 表格分析库已入库 1 行（零截断）");
    // A load that left columns out says so.
    std::string wide_header, wide_row;
    // Sixty-five columns are enough to pass the column limit. The row still counts as loaded, so
    // only the bracketed part of the note tells that something was left out.
    for (int i = 0; i < 65; ++i) {
        wide_header += fmt::format("{}c{}", i ? "," : "", i);
        wide_row += fmt::format("{}{}", i ? "," : "", i);
    }
    auto wide = read("宽表.csv", wide_header + "\n" + wide_row + "\n", dir.path());
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_EQ(wide->note, "SQL 表格分析库已入库 1 行（超出上限部分未入库）");
}

// A workbook the reader refuses while loading into the store answers with
// the refusal at once, not with what a second read by other means says.
TEST(DocumentText, RefusedWorkbookAnswersWithItsRefusal) {
    test::TempDir dir;
    const std::string listed =
        "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>";
    const std::string rels =
        "<Relationships><Relationship Id=\"rId1\" Type=\"t/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/></Relationships>";
    // One mebibyte of blanks taken 513 times is 513 MiB unpacked, just over the limit, while the
    // compressed file stays small.
    const auto bytes =
        test::make_zip({{"xl/workbook.xml", listed},
                        {"xl/_rels/workbook.xml.rels", rels},
                        {"xl/worksheets/sheet1.xml", std::string(1 << 20, ' '), 513}});
    auto doc = read("大.xlsx", bytes, dir.path());
    ASSERT_FALSE(doc);
    // The full message is compared, so a fallback reader that answered in its place, even with
    // another error, would fail the test.
    EXPECT_EQ(doc.error(), "工作簿解压体积超出 512MB 安全上限");
}

}  // namespace
}  // namespace tq::office
