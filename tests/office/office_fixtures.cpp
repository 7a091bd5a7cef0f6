/*
 * Assembles small XLSX, ODS and PDF files in memory from fragments the caller supplies. The two
 * workbook builders wrap those fragments in the XML parts a package needs and pass the parts to
 * the zip helper. The PDF builders put a header and an end marker around raw object text.
 * Fragments go in unescaped, so a test controls the exact markup a reader sees.
 */
#include "office/office_fixtures.hpp"

#include <fmt/format.h>

namespace tq::test {

namespace {
// Default namespace of the worksheet, workbook and shared string parts.
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Used twice: bound to the r prefix in the workbook, and as the stem of each worksheet
// relationship's type.
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
}  // namespace

std::string worksheet_xml(const std::string& sheet_data) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"{}\"><sheetData>{}</sheetData></worksheet>",
                       kMain, sheet_data);
}

// A sheet is found through a chain: its r:id in the workbook matches a relationship Id, whose
// Target names the worksheet part relative to xl/.
std::string make_xlsx(const std::vector<XlsxSheetXml>& sheets, const std::string& shared_strings,
                      std::vector<ZipFixtureEntry> extra) {
    std::string listed, rels;
    std::vector<ZipFixtureEntry> entries;
    entries.push_back({"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"});
    // One number ties the three places together: index 0 gives sheetId 1, rId1 and sheet1.xml.
    // They must change together or the sheet no longer resolves.
    for (size_t i = 0; i < sheets.size(); ++i) {
        listed += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets[i].name, i + 1, i + 1);
        rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>",
                            i + 1, kRel, i + 1);
        entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", i + 1), worksheet_xml(sheets[i].sheet_data)});
    }
    entries.push_back({"xl/workbook.xml",
                       fmt::format("<?xml version=\"1.0\"?><workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>{}</sheets></workbook>",
                                   kMain, kRel, listed)});
    entries.push_back({"xl/_rels/workbook.xml.rels",
                       fmt::format("<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">{}</Relationships>",
                                   rels)});
    // `shared_strings` is the inner markup of the sst element; when it is empty the part is left
    // out altogether.
    if (!shared_strings.empty())
        entries.push_back({"xl/sharedStrings.xml", fmt::format("<?xml version=\"1.0\"?><sst xmlns=\"{}\">{}</sst>", kMain, shared_strings)});
    for (auto& e : extra) entries.push_back(std::move(e));
    return make_zip(entries);
}

// The mimetype entry comes first, where the OpenDocument package format expects it.
std::string make_ods(const std::string& spreadsheet_xml) {
    return make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", 1, true},
                     {"content.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
                      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
                      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>" +
                          spreadsheet_xml + "</office:spreadsheet></office:body></office:document-content>"}});
}

std::string pdf_with(std::string_view body) { return "%PDF-1.4\n" + std::string(body) + "%%EOF\n"; }

// DCTDecode means the stream is the JPEG itself, so the bytes go in unchanged and Length is their
// exact count.
std::string scanned_pdf(std::string_view jpeg_bytes) {
    return pdf_with(fmt::format(
        "1 0 obj\n<< /Type /XObject /Subtype /Image /Width 900 /Height 240 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n{}\nendstream\nendobj\n",
        jpeg_bytes.size(), jpeg_bytes));
}

}  // namespace tq::test
