/*
 * Feeds small in-memory documents to the readers for HTML, mail, calendar, RTF and EPUB, and
 * compares the extracted text exactly, including the spaces and blank lines. Readers that can fail
 * return a result, which the tests dereference for the text or ask for its error message. The EPUB
 * tests build their archives on the spot to reach the size limits. The last test has LibreOffice
 * write the files, and so looks only for the body words.
 */
#include "office/text_readers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/office_convert.hpp"
#include "support/zip_fixture.hpp"
#include "util/encoding.hpp"

namespace tq::office {
namespace {

// Each tag becomes one space, and so does a lone >, which is why "x > y" ends up with three. &amp;
// is decoded before &lt;, so &amp;lt; comes out as <. &#39; and &apos; are not among the five
// entities and stay as written, and an unclosed < drops the rest of the text.
TEST(HtmlToText, DropsTagsAndDecodesFiveEntities) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>a &amp;lt; b</p>", " a < b "},
        {"x > y", "x   y"},
        {"<style>p{}</style>t", " p{} t"},
        {"&#39;&nbsp;&quot;&gt;&apos;", "&#39; \">&apos;"},
        {"a<b", "a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(html_to_text(in), out) << in;
}

// Header names match in any case but are printed as the mail spells them, in the mail's order.
// X-Mailer is not kept, and the body is trimmed.
TEST(Eml, KeepsFourHeadersAndTheBody) {
    EXPECT_EQ(read_eml_text("From: a@b.c\r\nX-Mailer: m\r\nSUBJECT: 你好\r\nto: d@e.f\r\n\r\n body \r\n"),
              "### 电子邮件 (.eml)\nFrom: a@b.c\nSUBJECT: 你好\nto: d@e.f\n\nbody");
    // A Base64 body with line breaks is decoded.
    const std::string b64 = util::base64_encode("第一行\n第二行");
    // The break after 8 characters puts a CRLF inside the encoded text, as mail programs do, and
    // it has to be ignored in decoding. The transfer encoding header steers the decoding but isn't
    // printed.
    EXPECT_EQ(read_eml_text("Subject: s\nContent-Transfer-Encoding: BASE64\n\n" + b64.substr(0, 8) + "\r\n" + b64.substr(8) + "\n"),
              "### 电子邮件 (.eml)\nSubject: s\n\n第一行\n第二行");
    // Undecodable Base64 stays as written.
    EXPECT_EQ(read_eml_text("Content-Transfer-Encoding: base64\n\n@@@"), "### 电子邮件 (.eml)\n\n\n@@@");
    // An HTML body.
    EXPECT_EQ(read_eml_text("Subject: h\n\n<html><p>a &amp;lt; b</p></html>"), "### 电子邮件 (.eml)\nSubject: h\n\na < b");
    // No blank line: all header, empty body.
    EXPECT_EQ(read_eml_text("Subject: only\nFrom: x"), "### 电子邮件 (.eml)\nSubject: only\nFrom: x\n\n");
    // Quoted-printable stays encoded; invalid UTF-8 is replaced.
    EXPECT_EQ(read_eml_text("Date: d\n\na=3D\xff"), "### 电子邮件 (.eml)\nDate: d\n\na=3D\xEF\xBF\xBD");
}

TEST(Ics, ListsEventsWithTheirKeptProperties) {
    // The first SUMMARY lies outside any event and is ignored. BEGIN matches in any case, but a
    // lower-case "summary" is not kept. DTSTART loses its parameters, and LOCATION is split at the
    // first colon only, so its value stays "A:1". The indented DESCRIPTION is read as a property
    // of its own, not as more of the line before.
    const std::string ics =
        "BEGIN:VCALENDAR\r\nSUMMARY:outside\r\n"
        "begin:vevent\r\nSUMMARY:周会\\n第二行\r\nDTSTART;TZID=Asia/Shanghai:20240101T090000\r\n"
        "summary:lower\r\nLOCATION:A:1\r\n DESCRIPTION:folded\r\nX-OTHER:x\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\nUID:1\nDTSTAMP:20240101T000000Z\nEND:VEVENT\n"
        "END:VCALENDAR\r\n";
    // The second event has only UID and DTSTAMP, neither of which is kept, so it isn't listed and
    // the count is 1.
    EXPECT_EQ(*read_ics_events(ics),
              "### 日程安排 (.ics · 共 1 项)\n"
              "- SUMMARY: 周会 第二行 | DTSTART: 20240101T090000 | LOCATION: A:1 | DESCRIPTION: folded");
    EXPECT_EQ(read_ics_events("BEGIN:VCALENDAR\nEND:VCALENDAR").error(), "ICS 文件中未找到日程事件 (VEVENT)");
}

TEST(Rtf, PlainScanOfControlWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\\rtf1 Hello\\par World}", "Hello\nWorld"},
        {"{\\rtf1 a\\{b\\}c\\\\d\\line e}", "a{b}c\\d\ne"},
        {"{\\rtf1 caf\\'e9 x}", "caf x"},
        {"{\\rtf1 \\u20013?}", "?"},
        {"{\\rtf1 {\\fonttbl Arial;}x\\b1 y\\b0\tz\\b1y}", "Arial;xy\tz"},
        {"{\\rtf1 end\\", "end"},
        {"{\\rtf1 \\'\xe4\xb8\xad\xe6\x96\x87z}", "z"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(*read_rtf_text(in), out) << in;
    // The \par gives only a line break, and text that is empty once trimmed counts as a failure.
    EXPECT_EQ(read_rtf_text("{\\rtf1\\par}").error(), "RTF 未提取到有效正文");
}

TEST(Epub, ChaptersInNameOrderWithinBounds) {
    // Names sort as text, so ch10 comes before ch2. The extension matches in any case, the style
    // sheet is passed over, and the chapters with invalid UTF-8 or only blanks add neither text
    // nor a separator.
    const auto bytes = test::make_zip({{"mimetype", "application/epub+zip"},
                                       {"OEBPS/ch2.xhtml", "<html><body><p>第二\n  章</p></body></html>"},
                                       {"OEBPS/ch10.XHTML", "<p>第十章</p>"},
                                       {"OEBPS/style.css", "p{}"},
                                       {"OEBPS/bad.htm", "\xff\xfe"},
                                       {"OEBPS/empty.html", "<p> </p>"}});
    EXPECT_EQ(*read_epub_text(bytes), "第十章\n\n第二 章");
    EXPECT_TRUE(read_epub_text("nope").error().starts_with("EPUB 容器解析失败: "));
    EXPECT_EQ(read_epub_text(test::make_zip({{"a.css", "x"}})).error(), "EPUB 未提取到有效章节文本");

    // Reading stops after the chapter that passes 24,000 characters.
    std::vector<test::ZipFixtureEntry> many;
    // Two chapters make 20,000 characters, still under the limit, and the third makes 30,000 and
    // ends the reading.
    for (int i = 0; i < 5; ++i) many.push_back({fmt::format("c{}.html", i), std::string(10'000, 'a' + i)});
    const auto text = *read_epub_text(test::make_zip(many));
    // Three chapters are joined by two separators of two line breaks each; the last chapter is
    // kept whole.
    EXPECT_EQ(text.size(), 3 * 10'000 + 2 * 2);
}

TEST(Epub, ChapterCutInsideACharacterLosesOnlyThatCharacter) {
    // 524,288 is not a multiple of 3, so the cap falls inside a character.
    std::string chapter;
    while (chapter.size() < kEpubMaxChapterBytes + 30) chapter += "中";
    const auto text = read_epub_text(test::make_zip({{"c.xhtml", chapter}}));
    ASSERT_TRUE(text) << text.error();
    // 524,288 leaves a remainder of 2 when divided by 3, so the two stray bytes are dropped and
    // 524,286 remain.
    EXPECT_EQ(text->size(), kEpubMaxChapterBytes / 3 * 3);
}

TEST(TextReaders, ReadFilesWrittenByLibreOffice) {
    constexpr std::string_view kFlatText = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:meta><dc:title>测试文档</dc:title></office:meta>
<office:body><office:text><text:p>第一段 Hello</text:p><text:p>第二段 World</text:p></office:text></office:body></office:document>
)";
    // The four fields are the input's extension, the conversion target, an unused empty one here,
    // and the extension of the result.
    auto rtf = test::convert_with_libreoffice(kFlatText, {"fodt", "rtf", "", "rtf"});
    ASSERT_TRUE(rtf) << rtf.error();
    const auto rtf_text = read_rtf_text(*rtf);
    ASSERT_TRUE(rtf_text) << rtf_text.error();
    // The plain scan keeps destination text (font tables ...) too; the body
    // words come through, the Chinese ones only as \u fallbacks.
    EXPECT_NE(rtf_text->find("Hello"), std::string::npos) << *rtf_text;
    EXPECT_NE(rtf_text->find("World"), std::string::npos) << *rtf_text;

    auto epub = test::convert_with_libreoffice(kFlatText, {"fodt", "epub", "", "epub"});
    ASSERT_TRUE(epub) << epub.error();
    const auto epub_text = read_epub_text(*epub);
    ASSERT_TRUE(epub_text) << epub_text.error();
    // The two paragraphs come back joined by a single space, because line breaks and markup
    // between them collapse.
    EXPECT_NE(epub_text->find("第一段 Hello 第二段 World"), std::string::npos) << *epub_text;
}

}  // namespace
}  // namespace tq::office
