/*
 * Builds a PowerPoint deck as a zip of XML parts, from slide specs that read_slide_specs can take
 * out of JSON. write_pptx_deck opens the target, composes the shared parts in memory, writes them,
 * then writes each slide with its relationships and finishes the archive. The small helpers only
 * return strings. The parts find each other through relationship ids, so an id used in one part
 * must match the .rels part beside it. A failing step returns its error at once through the TRY
 * macros.
 */
#include "office/pptx_writer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "office/export_package.hpp"
#include "office/ooxml_names.hpp"
#include "office/xlsx_writer.hpp"
#include "util/text.hpp"

namespace tq::office {

namespace fs = std::filesystem;
using workspace::escape_xml_text;

namespace {

constexpr PackageTexts kPptxTexts{"pptx", "创建 PPTX 文件失败: {}", "封装 PPTX 失败: {}"};
constexpr std::string_view kDefaultBullet = "由Tavro 2.0 Qenta 本地内核生成";
// Slide ids have to be at least 256 in this format, so slide n gets 255 + n.
constexpr unsigned kFirstSlideId = 256;
// Master and layout ids start at 2147483648, above the range of slide ids, and must differ from
// each other.
constexpr std::string_view kMasterId = "2147483648";
constexpr std::string_view kLayoutId = "2147483649";

constexpr std::string_view kSlideCt =
    "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
constexpr std::string_view kMasterCt =
    "application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml";
constexpr std::string_view kLayoutCt =
    "application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml";
constexpr std::string_view kThemeCt = "application/vnd.openxmlformats-officedocument.theme+xml";

// A shape tree has to open with these group properties. They take id 1, which is why the shapes in
// slide_xml start at 2.
constexpr std::string_view kEmptyGroup =
    R"(      <p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>
      <p:grpSpPr/>
)";

// Has to be the very first thing in a part, since XML allows nothing before its declaration.
std::string declaration() { return fmt::format("{}\n", kXmlDeclaration); }

// Values are inserted without escaping, so callers pass only fixed or number-based text. The id
// must be unique within its .rels part, and the target is relative to the folder of the part it
// belongs to.
std::string relationship_line(std::string_view id, std::string_view type, std::string_view target) {
    return fmt::format(R"(  <Relationship Id="{}" Type="{}" Target="{}"/>)"
                       "\n",
                       id, type, target);
}

std::string relationships_part(std::string_view lines) {
    return fmt::format("{}<Relationships xmlns=\"{}\">\n{}</Relationships>", declaration(),
                       kPackageRelsNs, lines);
}

// Part names here start with a slash, while the zip entry names in write_pptx_deck do not.
std::string override_line(std::string_view part, std::string_view type) {
    return fmt::format(R"(  <Override PartName="{}" ContentType="{}"/>)"
                       "\n",
                       part, type);
}

std::string namespaces_apr() {
    return fmt::format(R"(xmlns:a="{}" xmlns:r="{}" xmlns:p="{}")", kDrawingMl, kOfficeRelsNs,
                       kPresentationMl);
}

std::string slide_xml(const SlideSpec& slide) {
    std::string body;
    // Bullets past the limit are dropped without any notice.
    const size_t shown = std::min(slide.bullets.size(), kMaxBulletsPerSlide);
    for (size_t i = 0; i < shown; ++i)
        body +=
            fmt::format(R"(<a:p><a:r><a:rPr lang="zh-CN" sz="1800"/><a:t>• {}</a:t></a:r></a:p>)",
                        escape_xml_text(util::trim(slide.bullets[i])));
    // A text body needs at least one paragraph, so a slide without bullets gets an empty one.
    if (shown == 0) body = R"(<a:p><a:endParaRPr lang="zh-CN"/></a:p>)";
    // Positions are in EMU, 914400 to the inch, and font sizes in hundredths of a point. Both
    // boxes start at 685800 and are 10820400 wide, which leaves 685800 on the right of a slide
    // 12192000 wide. The title ends at 1371600, above the content's start at 1554480.
    return fmt::format(
        R"({}<p:sld xmlns:a="{}" xmlns:p="{}">
  <p:cSld>
    <p:spTree>
{}      <p:sp>
        <p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>
        <p:spPr><a:xfrm><a:off x="685800" y="457200"/><a:ext cx="10820400" cy="914400"/></a:xfrm></p:spPr>
        <p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="zh-CN" sz="3200" b="1"/><a:t>{}</a:t></a:r></a:p></p:txBody>
      </p:sp>
      <p:sp>
        <p:nvSpPr><p:cNvPr id="3" name="Content"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>
        <p:spPr><a:xfrm><a:off x="685800" y="1554480"/><a:ext cx="10820400" cy="4600000"/></a:xfrm></p:spPr>
        <p:txBody><a:bodyPr/><a:lstStyle/>{}</p:txBody>
      </p:sp>
    </p:spTree>
  </p:cSld>
</p:sld>)",
        declaration(), kDrawingMl, kPresentationMl, kEmptyGroup,
        escape_xml_text(util::trim(slide.title)), body);
}

// PowerPoint opens a deck only with a slide master and a layout; every
// slide uses the one blank layout.
std::string master_xml() {
    // The rId1 in the layout list is resolved through slideMaster1.xml.rels, where write_pptx_deck
    // binds it to the layout.
    return fmt::format(R"({}<p:sldMaster {}>
  <p:cSld>
    <p:spTree>
{}    </p:spTree>
  </p:cSld>
  <p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>
  <p:sldLayoutIdLst>
    <p:sldLayoutId id="{}" r:id="rId1"/>
  </p:sldLayoutIdLst>
</p:sldMaster>)",
                       declaration(), namespaces_apr(), kEmptyGroup, kLayoutId);
}

std::string layout_xml() {
    // The layout holds no placeholders, so each slide has to carry the position and size of its
    // own boxes.
    return fmt::format(R"({}<p:sldLayout {} type="blank" preserve="1">
  <p:cSld name="Blank">
    <p:spTree>
{}    </p:spTree>
  </p:cSld>
  <p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>
</p:sldLayout>)",
                       declaration(), namespaces_apr(), kEmptyGroup);
}

std::string theme_xml() {
    constexpr std::string_view kFill = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
    // The format scheme needs at least three entries in each of its style lists, so the same fill
    // is repeated; the lines below differ only in width: 6350, 12700 and 19050 EMU are 0.5, 1 and
    // 1.5 points.
    const std::string fills = fmt::format("{0}{0}{0}", kFill);
    const std::string lines = fmt::format(
        R"(<a:ln w="6350">{0}</a:ln><a:ln w="12700">{0}</a:ln><a:ln w="19050">{0}</a:ln>)", kFill);
    // Used for headings and body alike; the `ea` entry is the one that applies to Chinese text.
    constexpr std::string_view kFonts =
        R"(<a:latin typeface="Calibri"/><a:ea typeface="Microsoft YaHei"/><a:cs typeface=""/>)";
    return fmt::format(R"({}<a:theme xmlns:a="{}" name="Qenta">
  <a:themeElements>
    <a:clrScheme name="Qenta"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1E293B"/></a:dk2><a:lt2><a:srgbClr val="F8FAFC"/></a:lt2><a:accent1><a:srgbClr val="1E3A5F"/></a:accent1><a:accent2><a:srgbClr val="2563EB"/></a:accent2><a:accent3><a:srgbClr val="0EA5E9"/></a:accent3><a:accent4><a:srgbClr val="10B981"/></a:accent4><a:accent5><a:srgbClr val="F59E0B"/></a:accent5><a:accent6><a:srgbClr val="EF4444"/></a:accent6><a:hlink><a:srgbClr val="2563EB"/></a:hlink><a:folHlink><a:srgbClr val="7C3AED"/></a:folHlink></a:clrScheme>
    <a:fontScheme name="Qenta"><a:majorFont>{}</a:majorFont><a:minorFont>{}</a:minorFont></a:fontScheme>
    <a:fmtScheme name="Qenta"><a:fillStyleLst>{}</a:fillStyleLst><a:lnStyleLst>{}</a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst>{}</a:bgFillStyleLst></a:fmtScheme>
  </a:themeElements>
</a:theme>)",
                       declaration(), kDrawingMl, kFonts, kFonts, fills, lines, fills);
}

}  // namespace

std::vector<SlideSpec> read_slide_specs(const nlohmann::json& slides) {
    std::vector<SlideSpec> out;
    // Anything but an array gives no slides, which write_pptx_deck then turns into its default
    // slide.
    if (!slides.is_array()) return out;
    for (const auto& el : slides) {
        SlideSpec spec;
        if (el.is_object()) {
            // A missing title or one that is not a string leaves the title empty rather than
            // failing.
            if (const auto t = el.find("title"); t != el.end() && t->is_string())
                spec.title = t->get<std::string>();
            if (const auto b = el.find("bullets"); b != el.end())
                spec.bullets = collect_json_strings(*b);
        }
        // Runs for elements that are not objects as well; they become empty slides, so the count
        // and order follow the input.
        out.push_back(std::move(spec));
    }
    return out;
}

Result<workspace::OfficeExportResult> write_pptx_deck(const fs::path& root, std::string_view rel,
                                                      std::string_view deck_title,
                                                      const std::vector<SlideSpec>& slides) {
    const ExportTarget target = TRY(ExportTarget::open(root, rel, kPptxTexts));
    // deck_title is used only when there are no slides: it then titles a single slide with the
    // default bullet. Otherwise the given slides are taken as they are.
    const std::vector<SlideSpec> deck =
        slides.empty()
            ? std::vector<SlideSpec>{{std::string(deck_title), {std::string(kDefaultBullet)}}}
            : slides;
    const size_t n_slides = deck.size();

    // Gathered in one loop so they stay in step: the types go to [Content_Types].xml, the
    // relationships to presentation.xml.rels and the ids to presentation.xml.
    std::string type_lines, rel_lines, id_lines;
    for (size_t n = 1; n <= n_slides; ++n) {
        type_lines += override_line(fmt::format("/ppt/slides/slide{}.xml", n), kSlideCt);
        rel_lines += relationship_line(fmt::format("rId{}", n), kRelSlide,
                                       fmt::format("slides/slide{}.xml", n));
        id_lines += fmt::format(R"(    <p:sldId id="{}" r:id="rId{}"/>)"
                                "\n",
                                kFirstSlideId - 1 + n, n);
    }
    // The master and the theme take the numbers after the slides. Three slides use rId1 to rId3,
    // the master rId4 and the theme rId5, so no id is used twice.
    const std::string master_rid = fmt::format("rId{}", n_slides + 1);
    type_lines += override_line("/ppt/slideMasters/slideMaster1.xml", kMasterCt);
    type_lines += override_line("/ppt/slideLayouts/slideLayout1.xml", kLayoutCt);
    type_lines += override_line("/ppt/theme/theme1.xml", kThemeCt);
    rel_lines += relationship_line(master_rid, kRelSlideMaster, "slideMasters/slideMaster1.xml");
    rel_lines +=
        relationship_line(fmt::format("rId{}", n_slides + 2), kRelTheme, "theme/theme1.xml");

    std::vector<std::pair<std::string, std::string>> parts;
    // Each slide listed here must also be written by the loop further down, and both count from 1
    // to n_slides.
    parts.emplace_back(
        "[Content_Types].xml",
        fmt::format(
            R"({}<Types xmlns="{}">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
{}{}</Types>)",
            declaration(), kContentTypesNs,
            override_line("/ppt/presentation.xml",
                          "application/"
                          "vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"),
            type_lines));
    // The package's entry point: a reader follows this relationship to find the presentation.
    parts.emplace_back("_rels/.rels", relationships_part(relationship_line(
                                          "rId1", kRelOfficeDocument, "ppt/presentation.xml")));
    parts.emplace_back("ppt/_rels/presentation.xml.rels", relationships_part(rel_lines));
    // The schema fixes the order of these elements, with the master list before the slide list.
    // The size 12192000 by 6858000 is 16:9.
    parts.emplace_back("ppt/presentation.xml", fmt::format(R"({}<p:presentation {}>
  <p:sldMasterIdLst>
    <p:sldMasterId id="{}" r:id="{}"/>
  </p:sldMasterIdLst>
  <p:sldIdLst>
{}  </p:sldIdLst>
  <p:sldSz cx="12192000" cy="6858000"/>
  <p:notesSz cx="6858000" cy="9144000"/>
</p:presentation>)",
                                                           declaration(), namespaces_apr(),
                                                           kMasterId, master_rid, id_lines));
    parts.emplace_back("ppt/slideMasters/slideMaster1.xml", master_xml());
    // rId1 has to stay the layout, because master_xml refers to it by that id.
    parts.emplace_back(
        "ppt/slideMasters/_rels/slideMaster1.xml.rels",
        relationships_part(
            relationship_line("rId1", kRelSlideLayout, "../slideLayouts/slideLayout1.xml") +
            relationship_line("rId2", kRelTheme, "../theme/theme1.xml")));
    parts.emplace_back("ppt/slideLayouts/slideLayout1.xml", layout_xml());
    // The layout points back to its master, closing the chain from slide to layout to master to
    // theme.
    parts.emplace_back("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                       relationships_part(relationship_line("rId1", kRelSlideMaster,
                                                            "../slideMasters/slideMaster1.xml")));
    parts.emplace_back("ppt/theme/theme1.xml", theme_xml());

    // Opened only once the shared parts are complete; slides are composed one at a time while
    // writing, so their XML is not all held in memory together.
    auto zip = TRY(target.start());
    TRY_VOID(ExportTarget::add_all(zip, parts));
    // Every slide uses the same layout, so one text serves them all.
    const std::string slide_rels = relationships_part(
        relationship_line("rId1", kRelSlideLayout, "../slideLayouts/slideLayout1.xml"));
    for (size_t n = 1; n <= n_slides; ++n) {
        TRY_VOID(workspace::write_zip_entry(zip, fmt::format("ppt/slides/slide{}.xml", n),
                                            slide_xml(deck[n - 1])));
        TRY_VOID(workspace::write_zip_entry(
            zip, fmt::format("ppt/slides/_rels/slide{}.xml.rels", n), slide_rels));
    }
    TRY_VOID(target.finish(zip));
    // Reached only after finish has succeeded; the page count includes the default slide.
    return target.result(fmt::format("纯 Qenta PowerPoint (.pptx) 生成完成（{} 页）", n_slides));
}

}  // namespace tq::office
