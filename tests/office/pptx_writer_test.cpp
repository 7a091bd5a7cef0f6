#include "office/pptx_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "office/writer_checks.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view kDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kRels = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kNs =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

std::string slide_of(const fs::path& file, int n) {
    return test::package_entry(file, fmt::format("ppt/slides/slide{}.xml", n));
}

TEST(PptxWriter, SmallDeckMatchesTheLineLayoutByteForByte) {
    TempDir ws;
    const std::vector<SlideSpec> slides = {
        {"  A & <B>  ", {"  one  ", "\"2\" 'q'", "t\ta\x01\xc2\x85"}}};
    auto r = write_pptx_deck(ws.path(), "exports/deck.pptx", "unused", slides);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->note, "纯 Qenta PowerPoint (.pptx) 生成完成（1 页）");
    const fs::path file = ws / "exports/deck.pptx";
    EXPECT_EQ(r->bytes, fs::file_size(file));

    std::vector<std::string> names;
    for (const auto& e : test::package_entries(file)) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "[Content_Types].xml", "_rels/.rels", "ppt/_rels/presentation.xml.rels",
                         "ppt/presentation.xml", "ppt/slideMasters/slideMaster1.xml",
                         "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                         "ppt/slideLayouts/slideLayout1.xml",
                         "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml",
                         "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels"}));
    auto part = [&](const std::string& n) { return test::package_entry(file, n); };
    EXPECT_EQ(part("[Content_Types].xml"),
              fmt::format(
                  R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>
  <Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>
  <Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>
  <Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>
  <Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>
</Types>)",
                  kDecl));
    EXPECT_EQ(part("_rels/.rels"), fmt::format(R"({}<Relationships xmlns="{}">
  <Relationship Id="rId1" Type="{}/officeDocument" Target="ppt/presentation.xml"/>
</Relationships>)",
                                               kDecl, kRels, kRel));
    EXPECT_EQ(part("ppt/_rels/presentation.xml.rels"), fmt::format(R"({0}<Relationships xmlns="{1}">
  <Relationship Id="rId1" Type="{2}/slide" Target="slides/slide1.xml"/>
  <Relationship Id="rId2" Type="{2}/slideMaster" Target="slideMasters/slideMaster1.xml"/>
  <Relationship Id="rId3" Type="{2}/theme" Target="theme/theme1.xml"/>
</Relationships>)",
                                                                   kDecl, kRels, kRel));
    EXPECT_EQ(part("ppt/presentation.xml"), fmt::format(R"({}<p:presentation {}>
  <p:sldMasterIdLst>
    <p:sldMasterId id="2147483648" r:id="rId2"/>
  </p:sldMasterIdLst>
  <p:sldIdLst>
    <p:sldId id="256" r:id="rId1"/>
  </p:sldIdLst>
  <p:sldSz cx="12192000" cy="6858000"/>
  <p:notesSz cx="6858000" cy="9144000"/>
</p:presentation>)",
                                                        kDecl, kNs));
    EXPECT_EQ(
        part("ppt/slides/slide1.xml"),
        fmt::format(
            R"({}<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">
  <p:cSld>
    <p:spTree>
      <p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>
      <p:grpSpPr/>
      <p:sp>
        <p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>
        <p:spPr><a:xfrm><a:off x="685800" y="457200"/><a:ext cx="10820400" cy="914400"/></a:xfrm></p:spPr>
        <p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="zh-CN" sz="3200" b="1"/><a:t>A &amp; &lt;B&gt;</a:t></a:r></a:p></p:txBody>
      </p:sp>
      <p:sp>
        <p:nvSpPr><p:cNvPr id="3" name="Content"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>
        <p:spPr><a:xfrm><a:off x="685800" y="1554480"/><a:ext cx="10820400" cy="4600000"/></a:xfrm></p:spPr>
        <p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="zh-CN" sz="1800"/><a:t>• one</a:t></a:r></a:p><a:p><a:r><a:rPr lang="zh-CN" sz="1800"/><a:t>• &quot;2&quot; &apos;q&apos;</a:t></a:r></a:p><a:p><a:r><a:rPr lang="zh-CN" sz="1800"/><a:t>• t	a</a:t></a:r></a:p></p:txBody>
      </p:sp>
    </p:spTree>
  </p:cSld>
</p:sld>)",
            kDecl));
    // The master and the layout every slide uses.
    EXPECT_EQ(part("ppt/slideMasters/slideMaster1.xml"), fmt::format(R"({}<p:sldMaster {}>
  <p:cSld>
    <p:spTree>
      <p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>
      <p:grpSpPr/>
    </p:spTree>
  </p:cSld>
  <p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>
  <p:sldLayoutIdLst>
    <p:sldLayoutId id="2147483649" r:id="rId1"/>
  </p:sldLayoutIdLst>
</p:sldMaster>)",
                                                                     kDecl, kNs));
    EXPECT_EQ(part("ppt/slideMasters/_rels/slideMaster1.xml.rels"),
              fmt::format(R"({0}<Relationships xmlns="{1}">
  <Relationship Id="rId1" Type="{2}/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>
  <Relationship Id="rId2" Type="{2}/theme" Target="../theme/theme1.xml"/>
</Relationships>)",
                          kDecl, kRels, kRel));
    EXPECT_EQ(part("ppt/slideLayouts/slideLayout1.xml"),
              fmt::format(R"({}<p:sldLayout {} type="blank" preserve="1">
  <p:cSld name="Blank">
    <p:spTree>
      <p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>
      <p:grpSpPr/>
    </p:spTree>
  </p:cSld>
  <p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>
</p:sldLayout>)",
                          kDecl, kNs));
    const std::string to_master = fmt::format(R"({}<Relationships xmlns="{}">
  <Relationship Id="rId1" Type="{}/slideMaster" Target="../slideMasters/slideMaster1.xml"/>
</Relationships>)",
                                              kDecl, kRels, kRel);
    EXPECT_EQ(part("ppt/slideLayouts/_rels/slideLayout1.xml.rels"), to_master);
    EXPECT_EQ(part("ppt/slides/_rels/slide1.xml.rels"), fmt::format(R"({}<Relationships xmlns="{}">
  <Relationship Id="rId1" Type="{}/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>
</Relationships>)",
                                                                    kDecl, kRels, kRel));
    EXPECT_EQ(test::entries_off_settings(file), std::vector<std::string>{});
}

TEST(PptxWriter, SlideEdgeCases) {
    TempDir ws;
    SlideSpec thirteen{"t", {}};
    for (int i = 1; i <= 13; ++i) thirteen.bullets.push_back(fmt::format("b{}", i));
    const std::vector<SlideSpec> slides = read_slide_specs(nlohmann::json::parse(
        R"([{"title":"x","bullets":"no"},{"bullets":[1,null]},"text",7,{"title":3,"bullets":[" ","  in  ner "]}])"));
    ASSERT_EQ(slides.size(), 5u);
    std::vector<SlideSpec> deck = slides;
    deck.push_back(thirteen);
    ASSERT_TRUE(write_pptx_deck(ws.path(), "new/folders/d.pptx", "", deck));
    const fs::path file = ws / "new/folders/d.pptx";
    const std::string empty_body =
        R"(<a:bodyPr/><a:lstStyle/><a:p><a:endParaRPr lang="zh-CN"/></a:p></p:txBody>)";
    for (int n = 1; n <= 4; ++n)
        EXPECT_NE(slide_of(file, n).find(empty_body), std::string::npos) << n;
    EXPECT_NE(slide_of(file, 1).find("<a:t>x</a:t>"), std::string::npos);
    EXPECT_NE(slide_of(file, 3).find(R"(b="1"/><a:t></a:t>)"), std::string::npos);
    const std::string fifth = slide_of(file, 5);
    EXPECT_NE(fifth.find("<a:t>• </a:t>"), std::string::npos);
    EXPECT_NE(fifth.find("<a:t>• in  ner</a:t>"), std::string::npos);
    const std::string sixth = slide_of(file, 6);
    EXPECT_NE(sixth.find("• b12<"), std::string::npos);
    EXPECT_EQ(sixth.find("• b13<"), std::string::npos);
}

TEST(PptxWriter, EmptyListWritesTheTitleSlide) {
    TempDir ws;
    auto r = write_pptx_deck(ws.path(), "d.pptx", " 季度汇报 ", {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->note, "纯 Qenta PowerPoint (.pptx) 生成完成（1 页）");
    const std::string slide = slide_of(ws / "d.pptx", 1);
    EXPECT_NE(slide.find("<a:t>季度汇报</a:t>"), std::string::npos);
    EXPECT_NE(slide.find("<a:t>• 由Tavro 2.0 Qenta 本地内核生成</a:t>"), std::string::npos);
}

TEST(PptxWriter, ThreeHundredSlides) {
    TempDir ws;
    std::vector<SlideSpec> slides(300, SlideSpec{"s", {"b"}});
    auto r = write_pptx_deck(ws.path(), "d.pptx", "", slides);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->note, "纯 Qenta PowerPoint (.pptx) 生成完成（300 页）");
    const std::string pres = test::package_entry(ws / "d.pptx", "ppt/presentation.xml");
    const std::string rels = test::package_entry(ws / "d.pptx", "ppt/_rels/presentation.xml.rels");
    EXPECT_NE(pres.find(R"(<p:sldId id="256" r:id="rId1"/>)"), std::string::npos);
    EXPECT_NE(pres.find(R"(<p:sldId id="555" r:id="rId300"/>)"), std::string::npos);
    EXPECT_NE(pres.find(R"(<p:sldMasterId id="2147483648" r:id="rId301"/>)"), std::string::npos);
    EXPECT_NE(
        rels.find(
            R"(Id="rId300" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide300.xml")"),
        std::string::npos);
    EXPECT_NE(
        rels.find(
            R"(Id="rId302" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme")"),
        std::string::npos);
    EXPECT_EQ(test::package_entries(ws / "d.pptx").size(), 9u + 600u);
}

TEST(PptxWriter, OpensInLibreOffice) {
    TempDir ws;
    ASSERT_TRUE(write_pptx_deck(ws.path(), "d.pptx", "",
                                {{"第一页 Title", {"要点 one", "two & three"}}, {"Second", {}}}));
    auto pdf = test::libreoffice_convert(ws / "d.pptx", "pdf", "pdf");
    ASSERT_TRUE(pdf) << pdf.error();
    auto text = test::pdf_text(*pdf);
    ASSERT_TRUE(text) << text.error();
    for (const char* expected : {"第一页 Title", "• 要点 one", "• two & three", "Second"})
        EXPECT_NE(text->find(expected), std::string::npos) << expected << "\n" << *text;
    EXPECT_EQ(std::ranges::count(*text, '\f'), 2) << "two pages";
}

TEST(PptxWriter, FailuresLeaveTheEarlierFileWhole) {
    TempDir ws;
    ASSERT_TRUE(write_pptx_deck(ws.path(), "d.pptx", "first", {}));
    const std::string before = test::read_file(ws / "d.pptx");
    fs::create_directory(ws / "dir.pptx");
    const auto onto_dir = write_pptx_deck(ws.path(), "dir.pptx", "", {});
    ASSERT_FALSE(onto_dir);
    EXPECT_TRUE(onto_dir.error().starts_with("创建 PPTX 文件失败: ")) << onto_dir.error();
    const auto escaped = write_pptx_deck(ws.path(), "../d.pptx", "", {});
    ASSERT_FALSE(escaped);
    EXPECT_TRUE(escaped.error().starts_with("ERR_PATH_ESCAPE")) << escaped.error();
    // A file where a folder is wanted.
    const auto not_dir = write_pptx_deck(ws.path(), "d.pptx/x.pptx", "", {});
    ASSERT_FALSE(not_dir);
    EXPECT_TRUE(not_dir.error().starts_with("创建导出目录失败: ")) << not_dir.error();
    EXPECT_EQ(test::read_file(ws / "d.pptx"), before);
    EXPECT_EQ(test::leftover_temporaries(ws.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tq::office
