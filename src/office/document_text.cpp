/*
 * Turns a document's bytes into bounded plain text. read_document_contents picks a reader by the
 * name's extension: DOCX and PPTX packages are walked here as XML events, other known formats go
 * to their own readers, and the rest is accepted only if it looks like text. When the caller wants
 * tables, spreadsheet and CSV files are tried as sheets first, and sheets that are found come back
 * in place of the text. Text results pass through cut_document_text, which counts the characters
 * and shortens what is too long.
 */
#include "office/document_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "chat/csv_ledger.hpp"
#include "office/pdf_text.hpp"
#include "office/spreadsheet.hpp"
#include "office/table_engine.hpp"
#include "office/text_readers.hpp"
#include "office/xlsx_xml.hpp"
#include "office/xml_events.hpp"
#include "office/zip_reader.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {
namespace {

constexpr std::string_view kCsvNote = "纯 Qenta CSV 整数分收支核算";
constexpr std::string_view kTextNote = "纯文本读取";
// Sorts slides without a usable number behind the normally numbered ones.
constexpr uint32_t kUnnumberedSlide = 9999;

// Closes a DOCX line: trimmed, trailing cell bars removed, kept when not empty.
void close_docx_line(std::string& buffer, std::vector<std::string>& lines) {
    // Trimming happens twice because removing a bar can expose the space before it: "甲 | " becomes
    // "甲 |", then "甲 ", then "甲". The buffer is emptied even when no line is kept.
    std::string line = util::trim(buffer);
    while (line.ends_with('|')) line.pop_back();
    line = util::trim(line);
    if (!line.empty()) lines.push_back(std::move(line));
    buffer.clear();
}

// Text is taken only between the start and end of a t element, so other character data in the part
// is ignored. Names are compared without their prefix. The caller passes the same lines for each
// part, so the parts follow one another in it.
Status read_docx_part(std::string_view xml, std::vector<std::string>& lines) {
    std::string buffer;
    bool in_text = false;
    Status read = read_xml_keeping(xml, [&](const XmlEvent& e) {
        switch (e.kind) {
            case XmlEventKind::Start:
                if (e.local == "t") in_text = true;
                if (e.local == "tab") buffer += '\t';
                if (e.local == "br") buffer += '\n';
                break;
            // Tabs and breaks may be written as self-closing elements, so they are handled here as
            // well as under Start. An empty t must not set in_text, since it holds no text to
            // collect.
            case XmlEventKind::Empty:
                if (e.local == "tab") buffer += '\t';
                if (e.local == "br") buffer += '\n';
                break;
            case XmlEventKind::Text:
                if (in_text) buffer += e.text;
                break;
            case XmlEventKind::End:
                if (e.local == "t") {
                    in_text = false;
                } else if (e.local == "tc") {
                    if (!util::trim_view(buffer).empty() && !buffer.ends_with(" | ")) buffer += " | ";
                } else if (e.local == "p" || e.local == "tr") {
                    close_docx_line(buffer, lines);
                }
                break;
        }
        return true;
    });
    // The end of the part, or malformed XML, keeps what the buffer holds; a
    // refused part (a DOCTYPE, too deep nesting) fails the document.
    TRY_VOID(read);
    std::string rest = util::trim(buffer);
    if (!rest.empty()) lines.push_back(std::move(rest));
    return ok();
}

// The digits between prefix and suffix must make up the whole remainder: "ppt/slides/slide12.xml"
// gives 12, while "slide2a.xml" or a number too large for 32 bits gives kUnnumberedSlide. The 16
// is the length of the prefix.
uint32_t slide_number(std::string_view name) {
    while (name.starts_with("ppt/slides/slide")) name.remove_prefix(16);
    while (name.ends_with(".xml")) name.remove_suffix(4);
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (name.starts_with('+')) name.remove_prefix(1);
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return kUnnumberedSlide;
    return n;
}

// Runs of one paragraph are joined without a separator, because a word may be split over several t
// elements. The end of each p closes a line, and blank paragraphs leave none.
Result<std::vector<std::string>> read_slide_lines(std::string_view xml) {
    std::vector<std::string> lines;
    std::string buffer;
    bool in_text = false;
    TRY_VOID(read_xml_keeping(xml, [&](const XmlEvent& e) {
        if (e.kind == XmlEventKind::Start && e.local == "t") in_text = true;
        if (e.kind == XmlEventKind::Text && in_text) buffer += e.text;
        if (e.kind == XmlEventKind::End && e.local == "t") in_text = false;
        if (e.kind == XmlEventKind::End && e.local == "p") {
            std::string line = util::trim(buffer);
            if (!line.empty()) lines.push_back(std::move(line));
            buffer.clear();
        }
        return true;
    }));
    return lines;
}

}  // namespace

// The ordered type writes the keys in the order they are assigned here.
nlohmann::ordered_json document_text_json(const DocumentText& doc) {
    nlohmann::ordered_json o;
    o["name"] = doc.name;
    o["format"] = doc.format;
    o["text"] = doc.text;
    o["chars"] = doc.chars;
    o["truncated"] = doc.truncated;
    o["note"] = doc.note;
    return o;
}

Result<std::string> decode_document_base64(std::string_view base64) {
    // Drops the head of a data URL, up to its first comma. A comma is not in the Base64 alphabet,
    // so plain input passes unchanged.
    if (const size_t comma = base64.find(','); comma != std::string_view::npos) base64.remove_prefix(comma + 1);
    auto bytes = util::base64_decode(util::trim_view(base64));
    if (!bytes) return fail(fmt::format("文档 Base64 解码失败: {}", bytes.error()));
    // The limit applies to the decoded bytes, not to the longer Base64 text.
    if (bytes->size() > kDocumentMaxBytes) return fail("文档体积超出 20MB 本地解析上限");
    return std::move(*bytes);
}

// Only the last path component counts, so a dot in a folder name is not taken for an extension.
// "dir.v2/README" and ".csv" give an empty result, and "a.tar.GZ" gives "gz".
std::string document_extension(std::string_view name) {
    if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return util::to_lower_ascii(name.substr(dot + 1));
}

void cut_document_text(DocumentText& doc, std::string text) {
    // The count is taken from the full text, so it still tells the real length after a cut. A text
    // of exactly kDocumentKeptChars is left whole; a cut one ends up slightly longer than the
    // limit because of the appended notice.
    doc.chars = util::char_count(text);
    doc.truncated = doc.chars > kDocumentKeptChars;
    if (!doc.truncated) {
        doc.text = std::move(text);
        return;
    }
    doc.text = fmt::format("{}\n\n...（文档共 {} 字，已安全截取前 {} 字）", util::take_chars(text, kDocumentKeptChars),
                           doc.chars, kDocumentKeptChars);
}

Result<std::string> read_docx_text(std::string_view bytes) {
    const auto parts = TRY(read_package_entries(bytes, [](std::string_view name) {
        return name == "word/document.xml" ||
               ((name.starts_with("word/header") || name.starts_with("word/footer")) && name.ends_with(".xml"));
    }));
    if (parts.empty()) return fail("DOCX 中未找到 word/document.xml 正文");
    std::vector<std::string> lines;
    for (const PackageEntry& part : parts)
        if (auto read = read_docx_part(part.bytes, lines); !read)
            return fail(fmt::format("{}: {}", part.name, read.error()));
    return util::join(lines, "\n");
}

Result<std::string> read_pptx_text(std::string_view bytes) {
    auto slides = TRY(read_package_entries(bytes, [](std::string_view name) {
        return name.size() > 15 && name.starts_with("ppt/slides/slide") && name.ends_with(".xml");
    }));
    if (slides.empty()) return fail("PPTX 中未找到幻灯片正文");
    // Ordering by name would put slide10 before slide2, so the number is compared. The stable sort
    // leaves slides with equal numbers in the order they were read.
    std::stable_sort(slides.begin(), slides.end(), [](const PackageEntry& a, const PackageEntry& b) {
        return slide_number(a.name) < slide_number(b.name);
    });
    std::vector<std::string> blocks;
    for (size_t i = 0; i < slides.size(); ++i) {
        auto read = read_slide_lines(slides[i].bytes);
        if (!read) return fail(fmt::format("{}: {}", slides[i].name, read.error()));
        const auto& lines = *read;
        // The heading shows the position after sorting, not the number in the part's name. A slide
        // without text is left out but still uses up its position: if the second of three is
        // empty, the headings are 1 and 3.
        if (!lines.empty()) blocks.push_back(fmt::format("### 幻灯片 {}\n{}", i + 1, util::join(lines, "\n")));
    }
    if (blocks.empty()) return fail("PPTX 中未提取到有效文字");
    return util::join(blocks, "\n\n");
}

Result<DocumentContents> read_document_contents(std::string_view name, std::string_view bytes, bool want_tables) {
    const std::string ext = document_extension(name);
    DocumentContents contents;
    DocumentText& doc = contents.text;
    doc.name = std::string(name);
    doc.format = ext;
    // Moves contents out, so it can run only once and must be the last step of a branch. Changes
    // to doc have to come before it.
    auto with = [&](std::string text, std::string_view note) -> Result<DocumentContents> {
        doc.note = std::string(note);
        cut_document_text(doc, std::move(text));
        return std::move(contents);
    };
    // The tables for the analysis store when the file holds any; a read that
    // finds none (or fails) falls back to the text.
    auto tables = [&]() -> Result<bool> {
        if (!want_tables) return false;
        auto read = read_table_sheets(name, bytes);
        if (read && !read->sheets.empty()) {
            contents.tables = std::move(*read);
            return true;
        }
        // A refused workbook is not read again by other means.
        if (!read && read.error().starts_with(kWorkbookOpenFailed) && is_spreadsheet_refusal(read.error()))
            return fail(read.error().substr(kWorkbookOpenFailed.size()));
        contents.blank_workbook = read && read->workbook_blank;
        return false;
    };
    if (ext == "docx") return with(TRY(read_docx_text(bytes)), kDocxLabel);
    if (ext == "pptx") return with(TRY(read_pptx_text(bytes)), kPptxLabel);
    if (ext == "xlsx" || ext == "xlsb" || ext == "xls" || ext == "ods") {
        if (TRY(tables())) return contents;
        // A workbook the table read opened but found blank takes the package reader instead of
        // read_xlsx_xml.
        return with(TRY(contents.blank_workbook ? read_xlsx_package_text(bytes) : read_xlsx_xml(bytes)),
                    kSpreadsheetLabel);
    }
    if (ext == "csv" || ext == "tsv") {
        if (TRY(tables())) return contents;
        // A file the ledger cannot read is returned as its own text.
        std::string text = util::sanitize_utf8(bytes);
        // The text is moved only when there is no summary, so the ledger has finished with it by
        // then.
        auto ledger = chat::csv_ledger_summary(text);
        return with(ledger ? std::move(*ledger) : std::move(text), kCsvNote);
    }
    if (ext == "pdf") {
        PdfText pdf = TRY(read_pdf_text(bytes));
        return with(std::move(pdf.text), pdf.note);
    }
    if (ext == "epub") return with(TRY(read_epub_text(bytes)), "纯 Qenta EPUB 电子书解析");
    if (ext == "eml") return with(read_eml_text(bytes), "纯 Qenta 电子邮件 (.eml) 解析");
    if (ext == "ics") return with(TRY(read_ics_events(bytes)), "纯 Qenta iCalendar 日程解析");
    if (ext == "rtf") return with(TRY(read_rtf_text(bytes)), "纯 Qenta RTF 富文本解析");
    // A container of another format (an ODF text or slides package, a legacy
    // Office file) or any other file with a NUL byte is no text: its bytes
    // would reach the model as noise.
    const std::string kind = ext.empty() ? "无扩展名" : "." + ext;
    // Reached only by extensions without a reader above, so the ZIP signature does not reject a
    // DOCX or XLSX file.
    if (bytes.starts_with(std::string_view("PK\x03\x04", 4)) ||
        bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)))
        return fail(fmt::format("不支持读取此格式的文件（{}）：{}", kind, name));
    // The message counts bytes from 1. UTF-16 text is normally refused here too, since its ASCII
    // characters contain NUL bytes.
    if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos)
        return fail(fmt::format("文件不是纯文本：第 {} 个字节是空字符（NUL），无法按文本读取（{}）：{}",
                                nul + 1, kind, name));
    // Replaces the extension set at the start: "notes.log" is reported as "text".
    doc.format = "text";
    return with(util::sanitize_utf8(bytes), kTextNote);
}

}  // namespace tq::office
