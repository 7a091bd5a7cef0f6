/*
 * Exports Markdown as a DOCX file, with two ways of building the package from the same block list.
 * markdown_to_docx opens the target, parses the blocks and normally goes through build_document
 * and the document builder; if packing or sealing that package fails, it writes a simpler one made
 * of fixed XML strings. The legacy switch goes straight to the simple one. Both ways share
 * heading_look for heading style names, and the result message names the engine that wrote the
 * file.
 */
#include "office/docx_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <expected>

#include "office/export_package.hpp"
#include "office/ooxml_names.hpp"
#include "util/text.hpp"

namespace tq::office {

namespace fs = std::filesystem;
using Kind = DocxBlock::Kind;

namespace {

// Handed to ExportTarget::open; the create text is also used here when the builder's file cannot
// be committed.
constexpr PackageTexts kDocxTexts{"docx", "创建 DOCX 文件失败: {}", "封装 DOCX 压缩包失败: {}"};
// In twips, about 6.4 inches, split evenly among the columns of a table.
constexpr int kTableWidth = 9200;
// A quarter inch in twips. Lists and quotes are plain indented paragraphs with a literal sign in
// front, not Word lists.
constexpr int kListIndent = 360;

// The size is in half-points, so 34 is 17 pt. The sizes and colours appear again in
// kHandwrittenStyles, and both places must change together for the two packages to look alike.
struct HeadingLook {
    const char* style;
    int size;
    const char* color;
};
constexpr HeadingLook kHeadings[] = {
    {"Heading1", 34, "1E293B"}, {"Heading2", 28, "334155"}, {"Heading3", 24, "475569"}};

// The clamp keeps the index inside the table: a level of 0, the default of DocxBlock, gives the
// Heading1 look.
const HeadingLook& heading_look(int level) { return kHeadings[std::clamp(level, 1, 3) - 1]; }

docx::Run run(std::string text, docx::RunProps props = {}) {
    return {std::move(text), std::move(props)};
}

docx::RunProps colored(std::string_view color, std::optional<int> size = std::nullopt,
                       bool bold = false) {
    docx::RunProps p;
    p.color = std::string(color);
    p.size = size;
    p.bold = bold;
    return p;
}

// The East Asian font is left unset, so Chinese characters in code fall back to the document
// default, Microsoft YaHei.
docx::RunProps consolas(int size) {
    docx::RunProps p;
    p.ascii_font = p.hansi_font = "Consolas";
    p.size = size;
    return p;
}

docx::Document build_document(const std::vector<DocxBlock>& blocks) {
    docx::Document doc;
    doc.defaults.ascii_font = doc.defaults.hansi_font = "Calibri";
    doc.defaults.east_asia_font = "Microsoft YaHei";
    doc.defaults.size = 22;
    docx::RunProps normal;
    normal.size = 22;
    // Having no base, this becomes the default paragraph style. The styles below name it as their
    // base by its id.
    doc.styles.push_back({"Normal", "Normal", std::nullopt, normal});
    for (int level = 1; level <= 3; ++level) {
        const HeadingLook& h = heading_look(level);
        doc.styles.push_back(
            {h.style, fmt::format("heading {}", level), "Normal", colored(h.color, h.size, true)});
    }
    // The style carries only the size; the Consolas face is set on each code run instead.
    docx::RunProps code_style;
    code_style.size = 19;
    doc.styles.push_back({"Code", "Code", "Normal", code_style});

    for (const DocxBlock& b : blocks) {
        if (b.kind == Kind::Table) {
            // Starts at 1 so that the division below can never be by zero.
            size_t columns = 1;
            for (const auto& row : b.rows) columns = std::max(columns, row.size());
            // The reference points into the document's vector of body items and holds only until
            // the next add_table or add_paragraph.
            docx::Table& table = doc.add_table();
            table.width = kTableWidth;
            table.border_color = "CBD5E1";
            // Integer division drops the remainder: three columns get 3066 each, 9198 in all. Rows
            // shorter than the widest are not padded.
            const int cell_width = kTableWidth / static_cast<int>(columns);
            for (size_t r = 0; r < b.rows.size(); ++r) {
                auto& row = table.rows.emplace_back();
                for (const std::string& text : b.rows[r]) {
                    docx::TableCell& cell = row.emplace_back();
                    cell.width = cell_width;
                    // Row 0 is the header. Of the data rows, 2, 4 and so on are shaded, while 1
                    // and 3 stay without a fill.
                    if (r == 0)
                        cell.fill = "E2E8F0";
                    else if (r % 2 == 0)
                        cell.fill = "F8FAFC";
                    push_inline_runs(cell.paragraph, util::trim(text), r == 0);
                }
            }
            // Leaves before add_paragraph, which would otherwise put an empty paragraph after each
            // table.
            continue;
        }
        docx::Paragraph& p = doc.add_paragraph();
        switch (b.kind) {
            case Kind::Heading: {
                const HeadingLook& h = heading_look(b.level);
                p.style = h.style;
                // The run repeats the colour, size and weight of its style, so the heading keeps
                // its look even where the style is not applied. The text goes in as one run,
                // without a search for inline marks.
                p.runs.push_back(run(b.text, colored(h.color, h.size, true)));
                break;
            }
            case Kind::Paragraph:
                push_inline_runs(p, b.text, false);
                break;
            case Kind::Bullet:
                p.left_indent = kListIndent;
                p.runs.push_back(run("• "));
                push_inline_runs(p, b.text, false);
                break;
            case Kind::Numbered: {
                p.left_indent = kListIndent;
                docx::RunProps bold;
                bold.bold = true;
                // The number is the one written in the Markdown, put in as text, so Word does not
                // renumber the items.
                p.runs.push_back(run(b.marker, bold));
                push_inline_runs(p, b.text, false);
                break;
            }
            case Kind::Quote:
                p.left_indent = kListIndent;
                p.runs.push_back(run("▎ ", colored("64748B")));
                // The colour applies to the quote's ordinary text; code spans inside it keep their
                // own.
                push_inline_runs(p, b.text, false, "475569");
                break;
            case Kind::CodeLine:
                p.style = "Code";
                p.runs.push_back(run(b.text, consolas(19)));
                break;
            case Kind::Rule: {
                // Drawn as 40 line characters at 8 pt, where the handwritten package uses a
                // paragraph border.
                std::string line;
                for (int i = 0; i < 40; ++i) line += "─";
                p.runs.push_back(run(std::move(line), colored("CBD5E1", 16)));
                break;
            }
            // Tables were dealt with above; the case only completes the switch.
            case Kind::Table:
                break;
        }
    }
    return doc;
}

// What a failed write tells markdown_to_docx: whether the hand-written
// package may still be tried.
struct BuilderFailure {
    // Reaches the caller only when fall_back is false; otherwise it is dropped and the second
    // attempt decides the outcome.
    std::string text;
    // True only for a failure while adding or sealing the parts. When the target cannot be started
    // or the file cannot be committed, the export ends with the error instead.
    bool fall_back = false;
};

std::expected<void, BuilderFailure> write_with_builder(const ExportTarget& target,
                                                       const std::vector<DocxBlock>& blocks) {
    auto zip = target.start();
    if (!zip) return std::unexpected(BuilderFailure{zip.error(), false});
    {
        // Dropped (its temporary file removed) before any fallback runs.
        workspace::ZipWriter writer = std::move(*zip);
        // Sealing and committing are separate steps here because the first may lead to the
        // fallback and the second may not.
        Status packed = ExportTarget::add_all(writer, build_document(blocks).package());
        if (packed) packed = writer.seal();
        if (!packed) return std::unexpected(BuilderFailure{packed.error(), true});
        if (auto put = writer.commit(); !put)
            return std::unexpected(
                BuilderFailure{with_cause(kDocxTexts.create, put.error()), false});
    }
    return {};
}

// Starts a fresh zip on the same target, so nothing from a failed builder attempt is carried over.
// An error here is final.
Status write_docx_handwritten(const ExportTarget& target, const std::vector<DocxBlock>& blocks) {
    auto zip = TRY(target.start());
    TRY_VOID(ExportTarget::add_all(zip, handwritten_docx_parts(blocks)));
    return target.finish(zip);
}

// Holds the styles that handwritten_body refers to by id, plus the default one. Since
// paragraph_xml writes no font, size or colour, the look of headings and code comes from here
// alone, apart from the bold that headings also get on their run.
constexpr std::string_view kHandwrittenStyles = R"(
  <w:style w:type="paragraph" w:default="1" w:styleId="Normal">
    <w:name w:val="Normal"/>
    <w:rPr><w:rFonts w:ascii="Calibri" w:eastAsia="Microsoft YaHei" w:hAnsi="Calibri"/><w:sz w:val="22"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Heading1">
    <w:name w:val="heading 1"/><w:pPr><w:spacing w:before="240" w:after="120"/></w:pPr>
    <w:rPr><w:b/><w:sz w:val="34"/><w:color w:val="1E293B"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Heading2">
    <w:name w:val="heading 2"/><w:pPr><w:spacing w:before="180" w:after="80"/></w:pPr>
    <w:rPr><w:b/><w:sz w:val="28"/><w:color w:val="334155"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Heading3">
    <w:name w:val="heading 3"/><w:pPr><w:spacing w:before="140" w:after="60"/></w:pPr>
    <w:rPr><w:b/><w:sz w:val="24"/><w:color w:val="475569"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Code">
    <w:name w:val="Code"/><w:rPr><w:rFonts w:ascii="Consolas" w:eastAsia="Consolas" w:hAnsi="Consolas"/><w:sz w:val="19"/><w:color w:val="0F172A"/></w:rPr>
  </w:style>
)";

// An empty paragraph whose bottom border is the line.
constexpr std::string_view kRuleParagraph =
    R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="4" w:color="CBD5E1"/></w:pBdr></w:pPr></w:p>)";
constexpr std::string_view kHandwrittenTableOpening =
    R"(<w:tbl><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4" w:color="CBD5E1"/><w:left w:val="single" w:sz="4" w:color="CBD5E1"/><w:bottom w:val="single" w:sz="4" w:color="CBD5E1"/><w:right w:val="single" w:sz="4" w:color="CBD5E1"/><w:insideH w:val="single" w:sz="4" w:color="CBD5E1"/><w:insideV w:val="single" w:sz="4" w:color="CBD5E1"/></w:tblBorders></w:tblPr>)";

// Both relationship parts of the simple package hold a single link. The target is relative to the
// folder the part describes: "word/document.xml" from the root, but "styles.xml" from within word.
std::string one_relationship(std::string_view type, std::string_view target) {
    return fmt::format(
        "{}\n<Relationships xmlns=\"{}\">\n  <Relationship Id=\"rId1\" Type=\"{}\" "
        "Target=\"{}\"/>\n</Relationships>",
        kXmlDeclaration, kPackageRelsNs, type, target);
}

// Each block becomes one paragraph with a single run, so bold inside a text cannot be shown and
// its marks are removed from paragraphs, list items and quotes. Code lines keep theirs, since "**"
// may be part of the code. The signs for bullets and quotes match those of build_document.
std::string handwritten_body(const std::vector<DocxBlock>& blocks) {
    std::string body;
    for (const DocxBlock& b : blocks) {
        switch (b.kind) {
            case Kind::Heading:
                body += paragraph_xml(b.text, heading_look(b.level).style, true);
                break;
            case Kind::Paragraph:
                body += paragraph_xml(strip_bold_marks(b.text), std::nullopt, false);
                break;
            case Kind::Bullet:
                body += paragraph_xml("• " + strip_bold_marks(b.text), std::nullopt, false);
                break;
            case Kind::Numbered:
                body += paragraph_xml(b.marker + strip_bold_marks(b.text), std::nullopt, false);
                break;
            case Kind::Quote:
                body += paragraph_xml("▎ " + strip_bold_marks(b.text), std::nullopt, false);
                break;
            case Kind::CodeLine:
                body += paragraph_xml(b.text, "Code", false);
                break;
            case Kind::Rule:
                body += kRuleParagraph;
                break;
            case Kind::Table:
                body += kHandwrittenTableOpening;
                for (size_t r = 0; r < b.rows.size(); ++r) {
                    body += "<w:tr>";
                    for (const std::string& cell : b.rows[r])
                        body += "<w:tc>" + paragraph_xml(util::trim(cell), std::nullopt, r == 0) +
                                "</w:tc>";
                    body += "</w:tr>";
                }
                body += "</w:tbl>";
                break;
        }
    }
    return body;
}

}  // namespace

// Adds at least one run, even for empty text, because inline_segments never returns an empty list.
// The bold argument is combined with the marks, so a header cell stays bold throughout whatever
// its text holds.
void push_inline_runs(docx::Paragraph& paragraph, std::string_view text, bool bold,
                      std::optional<std::string_view> color) {
    for (InlineSegment& seg : inline_segments(text)) {
        docx::RunProps props = seg.code ? consolas(20) : docx::RunProps{};
        props.bold = seg.bold || bold;
        // Code wins over the colour passed in: in a quote reading "see `x`", "see " gets 475569
        // and "x" gets 0F172A in Consolas.
        if (seg.code)
            props.color = "0F172A";
        else if (color)
            props.color = std::string(*color);
        paragraph.runs.push_back(run(std::move(seg.text), std::move(props)));
    }
}

// The text is escaped here, so callers pass it raw; escaping it beforehand would show the entities
// in the document. The style id goes in unchanged.
std::string paragraph_xml(std::string_view text, std::optional<std::string_view> style, bool bold) {
    return fmt::format(
        "<w:p>{}<w:r>{}<w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>",
        style ? fmt::format("<w:pPr><w:pStyle w:val=\"{}\"/></w:pPr>", *style) : std::string(),
        bold ? "<w:rPr><w:b/></w:rPr>" : "", workspace::escape_xml_text(text));
}

std::vector<std::pair<std::string, std::string>> handwritten_docx_parts(
    const std::vector<DocxBlock>& blocks) {
    std::vector<std::pair<std::string, std::string>> parts;
    // The declaration must be the very first thing in the part, so nothing may be put before the
    // placeholder, not even a line break. Only the document and its styles are listed, as this
    // package has no settings or font table.
    parts.emplace_back("[Content_Types].xml", fmt::format(R"({}
<Types xmlns="{}">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
  <Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>
</Types>)",
                                                          kXmlDeclaration, kContentTypesNs));
    parts.emplace_back("_rels/.rels", one_relationship(kRelOfficeDocument, "word/document.xml"));
    parts.emplace_back("word/_rels/document.xml.rels", one_relationship(kRelStyles, "styles.xml"));
    parts.emplace_back("word/styles.xml",
                       fmt::format("{}\n<w:styles xmlns:w=\"{}\">{}</w:styles>", kXmlDeclaration,
                                   kWordprocessingMl, kHandwrittenStyles));
    // The empty section properties leave page size and margins to the application that opens the
    // file.
    parts.emplace_back(
        "word/document.xml",
        fmt::format(
            "{}\n<w:document xmlns:w=\"{}\">\n  <w:body>{}<w:sectPr/></w:body>\n</w:document>",
            kXmlDeclaration, kWordprocessingMl, handwritten_body(blocks)));
    return parts;
}

Result<workspace::OfficeExportResult> markdown_to_docx(const fs::path& root, std::string_view rel,
                                                       std::string_view title,
                                                       std::string_view markdown, bool legacy) {
    const ExportTarget target = TRY(ExportTarget::open(root, rel, kDocxTexts));
    // Parsed once, so both engines render the same blocks and a fallback loses no content.
    const std::vector<DocxBlock> blocks = parse_docx_blocks(title, markdown);
    // Replaced only after the builder has succeeded, so after a fallback the message names the
    // handwritten engine.
    std::string_view engine = kHandwrittenEngine;
    bool written = false;
    if (!legacy) {
        auto built = write_with_builder(target, blocks);
        if (built) {
            engine = docx::kBuilderEngine;
            written = true;
        } else if (!built.error().fall_back) {
            return fail(built.error().text);
        }
    }
    if (!written) TRY_VOID(write_docx_handwritten(target, blocks));
    return target.result(fmt::format("纯 Qenta 生成 .docx（engine: {}）", engine));
}

Result<workspace::OfficeExportResult> export_docx(const fs::path& root, std::string_view rel,
                                                  std::string_view title,
                                                  std::string_view markdown) {
    const char* legacy = std::getenv("TAVRO_DOCX_LEGACY");
    // Only the exact value "1" turns the switch on; "true" or an unset variable leaves the builder
    // in use. The variable is read on every export.
    return markdown_to_docx(root, rel, title, markdown, legacy && std::string_view(legacy) == "1");
}

}  // namespace tq::office
