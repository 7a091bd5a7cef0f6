/*
 * Renders a Document held in memory into the named XML parts of a DOCX package; writing them to a
 * zip is left to the caller. package() walks the body items in the order they were added, sends
 * each to append_paragraph or append_table, and wraps the result in the main document part. Styles
 * and defaults become a part of their own, which paragraphs refer to by style id. Only run text is
 * escaped, so fonts, colours, style ids and names must already be fit for an XML attribute.
 */
#include "office/docx_builder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "office/ooxml_names.hpp"
#include "workspace/zip_writer.hpp"

namespace tq::office::docx {

namespace {

using workspace::escape_xml_text;

// Gives an empty string when nothing is set, so a plain run carries no properties element. The
// children follow the order the schema fixes: fonts, bold, colour, size. Sizes are half-points, so
// 22 means 11 pt, and bold and size are each written a second time for complex scripts.
std::string run_props_xml(const RunProps& p) {
    std::string x;
    if (p.ascii_font || p.hansi_font || p.east_asia_font) {
        x += "<w:rFonts";
        if (p.ascii_font) x += fmt::format(" w:ascii=\"{}\"", *p.ascii_font);
        if (p.hansi_font) x += fmt::format(" w:hAnsi=\"{}\"", *p.hansi_font);
        if (p.east_asia_font) x += fmt::format(" w:eastAsia=\"{}\"", *p.east_asia_font);
        x += "/>";
    }
    if (p.bold) x += "<w:b/><w:bCs/>";
    if (p.color) x += fmt::format("<w:color w:val=\"{}\"/>", *p.color);
    if (p.size) x += fmt::format("<w:sz w:val=\"{0}\"/><w:szCs w:val=\"{0}\"/>", *p.size);
    return x.empty() ? x : "<w:rPr>" + x + "</w:rPr>";
}

void append_paragraph(std::string& out, const Paragraph& p) {
    out += "<w:p>";
    // The properties element has to come before the runs, and is left out when neither field is
    // set. An indent of 0 still counts as set and is written.
    if (p.style || p.left_indent) {
        out += "<w:pPr>";
        if (p.style) out += fmt::format("<w:pStyle w:val=\"{}\"/>", *p.style);
        if (p.left_indent) out += fmt::format("<w:ind w:left=\"{}\"/>", *p.left_indent);
        out += "</w:pPr>";
    }
    // Spaces at the ends of a run are kept only through xml:space; without it the gap after a
    // bullet sign could vanish.
    for (const Run& r : p.runs)
        out += fmt::format("<w:r>{}<w:t xml:space=\"preserve\">{}</w:t></w:r>",
                           run_props_xml(r.props), escape_xml_text(r.text));
    out += "</w:p>";
}

void append_table(std::string& out, const Table& t) {
    fmt::format_to(std::back_inserter(out),
                   "<w:tbl><w:tblPr><w:tblW w:w=\"{}\" w:type=\"dxa\"/><w:tblBorders>", t.width);
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
        fmt::format_to(std::back_inserter(out),
                       "<w:{} w:val=\"single\" w:sz=\"{}\" w:space=\"0\" w:color=\"{}\"/>", side,
                       t.border_size, t.border_color);
    out += "</w:tblBorders></w:tblPr>";
    // The grid is required before the rows (readers that check the schema
    // place cells by it): one column per cell of the widest row, each as
    // wide as the first cell written in it.
    out += "<w:tblGrid>";
    size_t columns = 0;
    for (const auto& row : t.rows) columns = std::max(columns, row.size());
    for (size_t c = 0; c < columns; ++c) {
        // The search cannot fail, since some row has as many cells as there are columns. With rows
        // of two and three cells, the third column takes its width from the second row.
        auto with = std::find_if(t.rows.begin(), t.rows.end(), [&](const auto& row) { return row.size() > c; });
        fmt::format_to(std::back_inserter(out), "<w:gridCol w:w=\"{}\"/>", (*with)[c].width);
    }
    out += "</w:tblGrid>";
    for (const auto& row : t.rows) {
        out += "<w:tr>";
        for (const TableCell& c : row) {
            fmt::format_to(std::back_inserter(out),
                           "<w:tc><w:tcPr><w:tcW w:w=\"{}\" w:type=\"dxa\"/>", c.width);
            if (c.fill)
                fmt::format_to(std::back_inserter(out),
                               "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"{}\"/>", *c.fill);
            out += "</w:tcPr>";
            // A cell must hold at least one paragraph to be valid, so this is written even when
            // the cell has no runs.
            append_paragraph(out, c.paragraph);
            out += "</w:tc>";
        }
        out += "</w:tr>";
    }
    out += "</w:tbl>";
}

std::string styles_xml(const RunProps& defaults, const std::vector<Style>& styles) {
    std::string x = fmt::format(
        R"({}<w:styles xmlns:w="{}"><w:docDefaults><w:rPrDefault>{}</w:rPrDefault><w:pPrDefault/></w:docDefaults>)",
        kXmlDeclaration, kWordprocessingMl, run_props_xml(defaults));
    for (const Style& s : styles) {
        // A style without a base is marked as the default paragraph style, so a document should
        // hold just one of them.
        const bool normal = !s.based_on;
        fmt::format_to(std::back_inserter(x),
                       R"(<w:style w:type="paragraph"{} w:styleId="{}"><w:name w:val="{}"/>)",
                       normal ? " w:default=\"1\"" : "", s.id, s.name);
        // The base also serves as the following style: pressing Enter after a heading based on
        // Normal continues in Normal.
        if (s.based_on)
            fmt::format_to(std::back_inserter(x), R"(<w:basedOn w:val="{}"/><w:next w:val="{}"/>)",
                           *s.based_on, *s.based_on);
        x += "<w:qFormat/>" + run_props_xml(s.run) + "</w:style>";
    }
    return x + "</w:styles>";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Document::package() const {
    // The body is rendered first because the main part embeds it as one string, ahead of the
    // section properties that must close it.
    std::string body;
    for (const auto& item : body_) {
        if (const auto* p = std::get_if<Paragraph>(&item))
            append_paragraph(body, *p);
        else
            append_table(body, std::get<Table>(item));
    }
    constexpr std::string_view kWordCt =
        "application/vnd.openxmlformats-officedocument.wordprocessingml";
    std::vector<std::pair<std::string, std::string>> parts;
    // Each Override has to name a part added below under the same path, with a leading slash here
    // and none in the entry name. A part added later needs its entry here and, if the document
    // uses it, a relationship too.
    parts.emplace_back(
        "[Content_Types].xml",
        fmt::format(
            R"({0}<Types xmlns="{1}"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="{2}.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="{2}.styles+xml"/><Override PartName="/word/settings.xml" ContentType="{2}.settings+xml"/><Override PartName="/word/fontTable.xml" ContentType="{2}.fontTable+xml"/></Types>)",
            kXmlDeclaration, kContentTypesNs, kWordCt));
    parts.emplace_back(
        "_rels/.rels",
        fmt::format(
            R"({}<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}" Target="word/document.xml"/></Relationships>)",
            kXmlDeclaration, kPackageRelsNs, kRelOfficeDocument));
    // Targets are relative to the word folder, whereas those in the package relationships start
    // from the root.
    parts.emplace_back(
        "word/_rels/document.xml.rels",
        fmt::format(
            R"({}<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}" Target="styles.xml"/><Relationship Id="rId2" Type="{}" Target="settings.xml"/><Relationship Id="rId3" Type="{}" Target="fontTable.xml"/></Relationships>)",
            kXmlDeclaration, kPackageRelsNs, kRelStyles, kRelSettings, kRelFontTable));
    // A4 with one-inch margins.
    parts.emplace_back(
        "word/document.xml",
        fmt::format(
            R"({}<w:document xmlns:w="{}"><w:body>{}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>)",
            kXmlDeclaration, kWordprocessingMl, body));
    parts.emplace_back("word/styles.xml", styles_xml(defaults, styles));
    // Compatibility mode 15 keeps Word from opening the file in its compatibility mode for older
    // documents.
    parts.emplace_back(
        "word/settings.xml",
        fmt::format(
            R"({}<w:settings xmlns:w="{}"><w:defaultTabStop w:val="720"/><w:characterSpacingControl w:val="doNotCompress"/><w:compat><w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat></w:settings>)",
            kXmlDeclaration, kWordprocessingMl));
    // These are the faces docx_writer.cpp asks for; a new font used there belongs in this list as
    // well.
    std::string fonts;
    for (const char* face : {"Calibri", "Microsoft YaHei", "Consolas"})
        fonts += fmt::format(R"(<w:font w:name="{}"/>)", face);
    parts.emplace_back("word/fontTable.xml",
                       fmt::format(R"({}<w:fonts xmlns:w="{}">{}</w:fonts>)", kXmlDeclaration,
                                   kWordprocessingMl, fonts));
    return parts;
}

}  // namespace tq::office::docx
