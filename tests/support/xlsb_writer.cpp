/*
 * Builds an XLSB workbook in memory: a zip of binary record streams plus the XML parts that link
 * them. One pass over the sheets writes each sheet's part and at the same time collects the shared
 * strings, content types and relationships, so those parts are finished only after the loop. Cell
 * bodies are put together with the small append helpers, and Records then frames each one with its
 * type and length.
 */
#include "support/xlsb_writer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <map>

#include "support/zip_fixture.hpp"

namespace tq::test {

namespace {

// A stream of records, each a type, a body length and the body. The length comes first, so a body
// must be complete before it is added.
class Records {
  public:
    void add(uint32_t type, const std::string& body = {}) {
        varint(type, 2);
        varint(static_cast<uint32_t>(body.size()), 4);
        out_ += body;
    }
    const std::string& bytes() const { return out_; }

  private:
    // Writes seven bits a byte, lowest first, with the high bit set while more follow. A length of
    // 300 becomes AC 02, and the type 0x9C becomes 9C 01. The limits of two and four bytes leave
    // room for types below 16384 and lengths below 2^28.
    void varint(uint32_t v, int max) {
        for (int i = 0; i < max; ++i) {
            const uint8_t b = v & 0x7F;
            v >>= 7;
            out_.push_back(static_cast<char>(v ? b | 0x80 : b));
            if (!v) return;
        }
    }
    std::string out_;
};

void u8(std::string& s, uint8_t v) { s.push_back(static_cast<char>(v)); }
// This and the two helpers below copy the value's bytes in host order, which matches the
// little-endian format on a little-endian machine.
void u16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
void u32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void f64(std::string& s, double v) { s.append(reinterpret_cast<const char*>(&v), 8); }
// Converts UTF-8 to UTF-16 and puts the number of code units in front, not the number of
// characters: U+1F600 is stored as D83D DE00 and counts as two. The input must be complete, valid
// UTF-8, because the lead byte alone decides how many bytes are read.
void wide(std::string& s, const std::string& utf8) {
    std::u16string units;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<uint8_t>(utf8[i]);
        char32_t cp;
        int len;
        if (c < 0x80) cp = c, len = 1;
        else if (c < 0xE0) cp = c & 0x1F, len = 2;
        else if (c < 0xF0) cp = c & 0x0F, len = 3;
        else cp = c & 0x07, len = 4;
        // Each continuation byte adds six bits: E6 9C AC gives 6, then 0x19C, then 0x672C.
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    u32(s, static_cast<uint32_t>(units.size()));
    for (char16_t u : units) u16(s, u);
}

// Every cell record below starts with these eight bytes, and the value follows them. The row is
// not part of it.
std::string cell_head(uint32_t column) {
    std::string s;
    u32(s, column);
    u32(s, 0);  // style 0, no flags
    return s;
}

constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

}  // namespace

// Text goes either into the cell itself or, when inline_strings is false, into the shared table
// with its index in the cell. The shared strings part is written in both cases, if need be empty,
// because the content types and relationships name it regardless.
std::string write_xlsb(const std::vector<XlsbSheet>& sheets, bool inline_strings) {
    std::vector<std::string> shared;
    // Maps a text to its position in shared, which keeps the order in which the table is written.
    std::map<std::string, uint32_t> shared_index;
    std::vector<ZipFixtureEntry> entries;
    std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.bin\" ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/>"
        "<Override PartName=\"/xl/sharedStrings.bin\" ContentType=\"application/vnd.ms-excel.sharedStrings\"/>";
    std::string workbook_rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    Records book;
    book.add(0x83);  // BrtBeginBook
    book.add(0x8F);  // BrtBeginBundleShs
    // The number i + 1 ties a sheet's pieces together: the first sheet has tab id 1, relationship
    // rId1 and the part worksheets/sheet1.bin. The name and the relationship id must agree in the
    // workbook and its relationships, or a reader cannot find the sheet.
    for (size_t i = 0; i < sheets.size(); ++i) {
        std::string bundle;
        u32(bundle, 0);                           // visible
        u32(bundle, static_cast<uint32_t>(i + 1));  // tab id
        wide(bundle, fmt::format("rId{}", i + 1));
        wide(bundle, sheets[i].name);
        book.add(0x9C, bundle);

        Records sheet;
        sheet.add(0x81);  // BrtBeginSheet
        sheet.add(0x91);  // BrtBeginSheetData
        // Rows and cells are written in the order given, with no sorting, so the caller lists them
        // in ascending order.
        for (const auto& row : sheets[i].rows) {
            std::string hdr;
            u32(hdr, row.row);
            u32(hdr, 0);
            u16(hdr, 300);
            u8(hdr, 0);
            u16(hdr, 0);
            u32(hdr, 0);
            // The cells that follow belong to this row until the next row record, so the header
            // has to come before them.
            sheet.add(0x00, hdr);
            for (const auto& cell : row.cells) {
                std::string body = cell_head(cell.column);
                if (std::holds_alternative<std::monostate>(cell.value)) {
                    // A blank cell is the head alone, with no value after it.
                    sheet.add(0x01, body);
                } else if (auto* text = std::get_if<std::string>(&cell.value)) {
                    if (inline_strings) {
                        wide(body, *text);
                        sheet.add(0x06, body);
                    } else {
                        // The index is the table's size before the push, and emplace keeps an
                        // existing entry: the texts a, b, a get 0, 1, 0, and the table holds two
                        // strings.
                        auto [it, fresh] = shared_index.emplace(*text, static_cast<uint32_t>(shared.size()));
                        if (fresh) shared.push_back(*text);
                        u32(body, it->second);
                        sheet.add(0x07, body);
                    }
                } else if (auto* number = std::get_if<double>(&cell.value)) {
                    f64(body, *number);
                    sheet.add(0x05, body);
                } else if (auto* flag = std::get_if<bool>(&cell.value)) {
                    u8(body, *flag ? 1 : 0);
                    sheet.add(0x04, body);
                } else if (auto* error = std::get_if<XlsbError>(&cell.value)) {
                    u8(body, error->code);
                    sheet.add(0x03, body);
                } else if (auto* formula = std::get_if<XlsbFormula>(&cell.value)) {
                    // The cached result and the formula's constant are the same number, so a
                    // reader that recalculates gets the value that one using the cache sees.
                    f64(body, formula->cached);
                    u16(body, 0);
                    // The formula itself: one number constant (PtgNum).
                    std::string rgce;
                    u8(rgce, 0x1F);
                    f64(rgce, formula->cached);
                    // The length counts the token byte and the eight bytes of the number, nine in
                    // all, and has to precede them.
                    u32(body, static_cast<uint32_t>(rgce.size()));
                    body += rgce;
                    u32(body, 0);
                    sheet.add(0x09, body);
                }
            }
        }
        sheet.add(0x92);  // BrtEndSheetData
        sheet.add(0x82);  // BrtEndSheet
        // The path is relative to xl/, as the workbook's relationships need it; the zip entry and
        // the content type add that folder themselves.
        const std::string part = fmt::format("worksheets/sheet{}.bin", i + 1);
        entries.push_back({"xl/" + part, sheet.bytes()});
        types += fmt::format("<Override PartName=\"/xl/{}\" ContentType=\"application/vnd.ms-excel.worksheet\"/>", part);
        workbook_rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"{}\"/>", i + 1,
                                     kRelNs, part);
    }
    book.add(0x90);  // BrtEndBundleShs
    book.add(0x84);  // BrtEndBook
    types += "</Types>";
    // The id rIdS cannot clash with the numbered ids of the sheets.
    workbook_rels += fmt::format(
        "<Relationship Id=\"rIdS\" Type=\"{}/sharedStrings\" Target=\"sharedStrings.bin\"/></Relationships>", kRelNs);

    Records sst;
    std::string begin;
    u32(begin, static_cast<uint32_t>(shared.size()));
    u32(begin, static_cast<uint32_t>(shared.size()));
    sst.add(0x9F, begin);  // BrtBeginSst
    // Written in index order, so the indices already stored in the cells point at the right
    // strings.
    for (const auto& s : shared) {
        std::string item;
        u8(item, 0);
        wide(item, s);
        sst.add(0x13, item);
    }
    sst.add(0xA0);  // BrtEndSst

    // The content types are complete only now but go to the front, so that they are the first
    // entry in the package.
    entries.insert(entries.begin(), {"[Content_Types].xml", types});
    // A reader starts from this part: it leads to the workbook, whose own relationships lead to
    // the sheets and shared strings.
    entries.push_back({"_rels/.rels",
                       fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                   "<Relationship Id=\"rId1\" Type=\"{}/officeDocument\" Target=\"xl/workbook.bin\"/>"
                                   "</Relationships>",
                                   kRelNs)});
    entries.push_back({"xl/workbook.bin", book.bytes()});
    entries.push_back({"xl/_rels/workbook.bin.rels", workbook_rels});
    entries.push_back({"xl/sharedStrings.bin", sst.bytes()});
    return make_zip(entries);
}

}  // namespace tq::test
