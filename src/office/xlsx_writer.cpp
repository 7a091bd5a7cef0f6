/*
 * Turns sheets of plain text into the parts of an XLSX package. The caller's sheets, possibly read
 * from JSON first, pass one at a time through naming, the decision on a totals row and a list of
 * styled rows, from which the worksheet XML is made. The XML parts are built as strings in memory
 * before the ZIP is started, filled and finished. The parts refer to one another by number, so
 * file names, sheet ids, relationship ids and style indexes have to stay in step.
 */
#include "office/xlsx_writer.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "office/export_package.hpp"
#include "office/ooxml_names.hpp"
#include "util/text.hpp"

namespace tq::office {

namespace fs = std::filesystem;
using workspace::escape_xml_text;

namespace {

constexpr PackageTexts kXlsxTexts{"xlsx", "创建 XLSX 文件失败: {}", "封装 XLSX 失败: {}"};
// Three characters below the maximum, so a collision suffix such as "_12" fits without shortening
// the name again.
constexpr size_t kSheetNameCut = 28;
constexpr size_t kSheetNameMax = 31;  // what spreadsheet programs accept
// With the padding of text_width, up to 8 ASCII characters still get the minimum width of 12, and
// 52 or more get the maximum of 56.
constexpr unsigned kMinWidth = 12;
constexpr unsigned kMaxWidth = 56;

// Fonts, fills, borders and cell formats are referred to by their position from zero, so an entry
// inserted in the middle shifts the later ones, and each count attribute has to match its list.
// Spreadsheet programs reserve the first two fills, none and gray125, which is why the colours
// start at fill 2.
constexpr std::string_view kStylesBody =
    R"(<fonts count="3"><font><sz val="11"/><name val="Microsoft YaHei"/></font><font><b/><sz val="11"/><color rgb="FFFFFFFF"/><name val="Microsoft YaHei"/></font><font><b/><sz val="11"/><color rgb="FF0F172A"/><name val="Microsoft YaHei"/></font></fonts>)"
    R"(<fills count="5"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill><fill><patternFill patternType="solid"><fgColor rgb="FF1E3A5F"/></patternFill></fill><fill><patternFill patternType="solid"><fgColor rgb="FFEFF6FF"/></patternFill></fill><fill><patternFill patternType="solid"><fgColor rgb="FFF8FAFC"/></patternFill></fill></fills>)"
    R"(<borders count="2"><border><left style="thin"><color rgb="FFCBD5E1"/></left><right style="thin"><color rgb="FFCBD5E1"/></right><top style="thin"><color rgb="FFCBD5E1"/></top><bottom style="thin"><color rgb="FFCBD5E1"/></bottom><diagonal/></border><border><left style="thin"><color rgb="FF94A3B8"/></left><right style="thin"><color rgb="FF94A3B8"/></right><top style="thin"><color rgb="FF64748B"/></top><bottom style="double"><color rgb="FF334155"/></bottom><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyBorder="1"><alignment vertical="center" wrapText="1"/></xf><xf numFmtId="0" fontId="1" fillId="2" borderId="0" xfId="0" applyFont="1" applyFill="1" applyBorder="1"><alignment vertical="center" wrapText="1"/></xf><xf numFmtId="0" fontId="2" fillId="3" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1"><alignment vertical="center"/></xf><xf numFmtId="0" fontId="0" fillId="4" borderId="0" xfId="0" applyFill="1" applyBorder="1"><alignment vertical="center" wrapText="1"/></xf></cellXfs>)";

// Positions in the cellXfs list of kStylesBody, written as the s attribute of a cell. kHeader = 1
// picks the second xf, with font 1 and fill 2. Reordering either side alone would give cells the
// wrong look.
enum Style { kPlain = 0, kHeader = 1, kTotals = 2, kShaded = 3 };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits with an optional fraction (or a fraction alone),
// an optional exponent; nothing else.
bool is_decimal_literal(std::string_view t) {
    // One cursor moves forward over the parts of the number; a part that is absent leaves it where
    // it is.
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
    }
    // A lone sign or dot has no digit on either side and is rejected, while "5." and ".5" pass.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        // An exponent mark needs digits after it: "1e" and "1e+" are not numbers.
        if (exp_digits == 0) return false;
    }
    // Leftover characters decide here: "12kg" stops the cursor at 2 of 4 and is rejected.
    return i == t.size();
}

std::string ascii_lower_trimmed(std::string_view s) { return util::to_lower_ascii(util::trim(s)); }

// The two Chinese words count anywhere in the cell, so "本月合计" is a totals label. The English words
// must be the whole cell, in either case, so "Total cost" is not.
bool is_totals_label(std::string_view first_cell) {
    const std::string t = ascii_lower_trimmed(first_cell);
    return t.find("合计") != std::string::npos || t.find("总计") != std::string::npos ||
           t == "sum" || t == "total";
}

// Finds columns of ids or running numbers, whose sum would mean nothing. The whole header must
// match after trimming and lowering: "ID" does, "Order ID" does not.
bool is_counter_header(std::string_view header) {
    static constexpr std::string_view kNames[] = {"id", "no", "no.", "序号", "编号", "排名"};
    const std::string t = ascii_lower_trimmed(header);
    return std::ranges::find(kNames, t) != std::end(kNames);
}

// Case folded as spreadsheet programs compare sheet names.
std::string fold_case(std::string_view s) {
    // ICU folds letters beyond ASCII too, so "Ä" and "ä" give the same key. The result serves for
    // comparison and is not written to the workbook.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .foldCase()
        .toUTF8String(out);
    return out;
}

// Estimates a column width in characters: 4 for padding, 1 for an ASCII character and 2 for
// another one. "Total" gives 4 + 5 = 9 and "合计" gives 4 + 2 * 2 = 8. UTF-8 continuation bytes add
// nothing, so a character of three bytes is counted once.
unsigned text_width(std::string_view text) {
    const std::string_view t = util::trim_view(text);
    unsigned narrow = 0, wide = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x80)
            ++narrow;
        else if ((c & 0xC0) != 0x80)
            ++wide;  // a lead byte: one character beyond ASCII
    }
    return 4 + narrow + 2 * wide;
}

// The longest of the header row and the data rows, since rows may be longer than the headers.
// worksheet_xml sizes its width table by this count and indexes it by cell, so a smaller count
// would run past its end.
size_t column_count(const SheetSpec& sheet) {
    size_t c = sheet.headers.size();
    for (const auto& row : sheet.rows) c = std::max(c, row.size());
    return c;
}

// The row of SUM formulas, or nothing when the sheet does not get one.
std::optional<std::vector<std::string>> totals_row(const SheetSpec& sheet, size_t columns) {
    const auto& rows = sheet.rows;
    // The formulas start at row 2, which presumes a header row above the data. A single data row
    // needs no sum, and with one column there would be no place beside the label.
    if (sheet.headers.empty() || rows.size() < 2 || columns < 2) return std::nullopt;
    // Data that already ends in its own totals row gets no second one, which would add that total
    // to the values it sums.
    if (!rows.back().empty() && is_totals_label(rows.back().front())) return std::nullopt;
    std::vector<std::string> totals(columns);
    bool any = false;
    // Column 0 is left out because it carries the label.
    for (size_t j = 1; j < columns; ++j) {
        if (j < sheet.headers.size() && is_counter_header(sheet.headers[j])) continue;
        const auto numbers = std::ranges::count_if(
            rows, [j](const auto& row) { return j < row.size() && is_number_cell(row[j]); });
        // At least half of the rows must hold a number in this column. Of 5 rows, 3 numbers are
        // enough (6 against 5) and 2 are not (4 against 5). A row too short to reach the column
        // counts as having none.
        if (2 * static_cast<size_t>(numbers) < rows.size()) continue;
        const std::string col = column_letters(j);
        // Data fills rows 2 to rows.size() + 1 below the header: three rows in column 1 give
        // "=SUM(B2:B4)".
        totals[j] = fmt::format("=SUM({}2:{}{})", col, col, rows.size() + 1);
        any = true;
    }
    // A row with nothing but the label is not worth adding.
    if (!any) return std::nullopt;
    totals[0] = "合计";
    return totals;
}

// How far a cell's text is interpreted. Text is written as a string whatever it holds, so a header
// "2024" stays text; Value also allows numbers; Auto allows numbers and formulas.
enum class CellKind { Text, Auto, Value };

// Tries a formula first, then a number, and falls back to a string. The trimmed text is what gets
// written, so outer blanks are lost in all three forms.
void append_cell(std::string& out, const std::string& ref, std::string_view raw, int style,
                 CellKind kind) {
    const std::string_view text = util::trim_view(raw);
    const std::string s = fmt::format(" s=\"{}\"", style);
    if (kind != CellKind::Text) {
        // The f element holds a formula without its equals sign, hence the substr. A lone "=" has
        // no formula behind it and goes on to be written as a string.
        if (kind == CellKind::Auto && text.size() > 1 && text.front() == '=') {
            fmt::format_to(std::back_inserter(out), "<c r=\"{}\"{}><f>{}</f></c>", ref, s,
                           escape_xml_text(text.substr(1)));
            return;
        }
        // The number goes out unescaped: is_number_cell admits just digits, a sign, a dot and an
        // exponent mark, none of which is special in XML.
        if (is_number_cell(text)) {
            fmt::format_to(std::back_inserter(out), "<c r=\"{}\" t=\"n\"{}><v>{}</v></c>", ref, s,
                           text);
            return;
        }
    }
    // The string sits in the cell itself, so there is no shared strings part to keep in step with
    // the sheets.
    fmt::format_to(std::back_inserter(out), "<c r=\"{}\" t=\"inlineStr\"{}><is><t>{}</t></is></c>",
                   ref, s, escape_xml_text(text));
}

// A row ready for writing. It points to its cells without owning them, so the SheetSpec and the
// totals vector must outlive the list of rows.
struct WrittenRow {
    const std::vector<std::string>* cells;
    int style;
    CellKind kind;
};

// The order of the elements is fixed by the format: sheetViews, cols, sheetData, autoFilter.
// Spreadsheet programs may report a file with another order as damaged.
std::string worksheet_xml(const SheetSpec& sheet, const std::vector<WrittenRow>& rows,
                          size_t columns) {
    const bool has_headers = !sheet.headers.empty();
    std::string xml(kXmlDeclaration);
    fmt::format_to(std::back_inserter(xml), "<worksheet xmlns=\"{}\">", kSpreadsheetMl);
    if (has_headers)
        xml +=
            R"(<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>)";
    if (columns > 0) {
        // Each column starts at the minimum and grows with its longest text, headers and totals
        // included, up to the maximum. A totals formula is measured by its own text, not by its
        // result.
        std::vector<unsigned> widths(columns, kMinWidth);
        for (const auto& row : rows)
            for (size_t j = 0; j < row.cells->size(); ++j)
                widths[j] = std::min(std::max(widths[j], text_width((*row.cells)[j])), kMaxWidth);
        xml += "<cols>";
        // The col element counts columns from 1, while widths and column_letters count from 0.
        for (size_t k = 1; k <= columns; ++k)
            fmt::format_to(std::back_inserter(xml),
                           R"(<col min="{}" max="{}" width="{}" customWidth="1"/>)", k, k,
                           widths[k - 1]);
        xml += "</cols>";
    }
    xml += "<sheetData>";
    for (size_t r = 0; r < rows.size(); ++r) {
        // Row numbers start at 1 and must agree with the number in each cell's reference.
        const size_t number = r + 1;
        fmt::format_to(std::back_inserter(xml), "<row r=\"{}\">", number);
        const auto& cells = *rows[r].cells;
        for (size_t j = 0; j < cells.size(); ++j)
            append_cell(xml, column_letters(j) + std::to_string(number), cells[j], rows[r].style,
                        rows[r].kind);
        xml += "</row>";
    }
    xml += "</sheetData>";
    // A filter needs a header and at least one row below it. The range ends at the last written
    // row, a totals row included: 3 columns and 5 rows give "A1:C5".
    if (has_headers && columns > 0 && rows.size() >= 2)
        fmt::format_to(std::back_inserter(xml), "<autoFilter ref=\"A1:{}{}\"/>",
                       column_letters(columns - 1), rows.size());
    xml += "</worksheet>";
    return xml;
}

// Names already used in the workbook, compared without regard to case.
class SheetNames {
  public:
    // Returns a name not yet used and reserves it in the same step, since insert tells whether the
    // key was new. With "Data" taken by sheet 1, a second sheet "data" becomes "data_2". The
    // suffix starts at the sheet's own number and counts up until a name is free.
    std::string settle(std::string_view wanted, size_t n) {
        const std::string cleaned = clean_sheet_name(wanted, n);
        if (used_.insert(fold_case(cleaned)).second) return cleaned;
        // The suffix survives: the cleaned part gives way so the whole name
        // stays within 31 characters.
        for (size_t k = n;; ++k) {
            const std::string suffix = fmt::format("_{}", k);
            const std::string head =
                util::trim(util::take_chars(cleaned, kSheetNameMax - suffix.size()));
            std::string name = head + suffix;
            if (used_.insert(fold_case(name)).second) return name;
        }
    }

  private:
    // Holds folded keys, not the names as written. Names given a suffix are entered too, so a
    // later sheet cannot take one of them.
    std::unordered_set<std::string> used_;
};

}  // namespace

std::vector<std::string> collect_json_strings(const nlohmann::json& array) {
    std::vector<std::string> out;
    // Anything but an array gives an empty list, so malformed headers are treated as no headers.
    if (!array.is_array()) return out;
    for (const auto& v : array)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::vector<SheetSpec> read_sheet_specs(const nlohmann::json& sheets) {
    std::vector<SheetSpec> out;
    if (!sheets.is_array()) return out;
    // Each array element yields one sheet, even if it is not an object and the sheet stays empty,
    // so sheet numbers follow the positions in the array.
    for (size_t i = 0; i < sheets.size(); ++i) {
        const auto& el = sheets[i];
        SheetSpec spec;
        spec.name = fmt::format("Sheet{}", i + 1);
        if (el.is_object()) {
            // "sheetName" is looked up only if there is no "name" key. A value that is not a
            // string leaves the numbered default in place.
            const auto name = el.contains("name") ? el.find("name") : el.find("sheetName");
            if (name != el.end() && name->is_string()) spec.name = name->get<std::string>();
            if (const auto h = el.find("headers"); h != el.end())
                spec.headers = collect_json_strings(*h);
            if (const auto rows = el.find("rows"); rows != el.end() && rows->is_array()) {
                for (const auto& row : *rows) {
                    // A skipped row leaves no gap; the rows after it move up.
                    if (!row.is_array()) continue;
                    // The row is added before its cells are read, so an empty array stays as an
                    // empty row. Cells that are not strings keep their JSON spelling: 3.5 becomes
                    // "3.5" and true becomes "true".
                    auto& cells = spec.rows.emplace_back();
                    for (const auto& cell : row)
                        cells.push_back(cell.is_string() ? cell.get<std::string>() : cell.dump());
                }
            }
        }
        out.push_back(std::move(spec));
    }
    return out;
}

// Works from the last letter to the first in a base 26 that has no zero digit, hence the minus 1
// at each step. Index 27 gives B, then 27 / 26 - 1 = 0 gives A: "AB". Index 701 is "ZZ" and 702 is
// "AAA".
std::string column_letters(size_t index) {
    std::string letters;
    while (true) {
        letters.insert(letters.begin(), static_cast<char>('A' + index % 26));
        if (index < 26) break;
        index = index / 26 - 1;
    }
    return letters;
}

std::string clean_sheet_name(std::string_view wanted, size_t n) {
    // The characters dropped are all ASCII, so removing them byte by byte cannot split a UTF-8
    // character. Cutting comes after it, so dropped characters do not use up the length.
    std::string kept;
    for (char c : wanted)
        if (std::string_view("*/:?\\[]").find(c) == std::string_view::npos) kept += c;
    std::string name = util::trim(util::take_chars(kept, kSheetNameCut));
    // Spreadsheet programs refuse an apostrophe at either end.
    while (!name.empty() && (name.front() == '\'' || name.back() == '\'')) {
        // Trimming can bring another apostrophe to an end, so the loop repeats: "' 'a" becomes
        // "'a" and then "a".
        const size_t first = name.find_first_not_of('\'');
        if (first == std::string::npos) {
            name.clear();
            break;
        }
        name = util::trim(
            std::string_view(name).substr(first, name.find_last_not_of('\'') - first + 1));
    }
    // A name with nothing usable left falls back to the sheet number, which keeps the result from
    // being empty.
    if (name.empty()) return fmt::format("Sheet{}", n);
    return name;
}

bool is_number_cell(std::string_view text) {
    const std::string_view t = util::trim_view(text);
    if (t.empty() || !is_decimal_literal(t)) return false;
    // A leading zero marks a code rather than an amount: "007" stays text and keeps its zeros,
    // while "0" and "0.5" are numbers.
    if (t.size() > 1 && t.front() == '0' && !t.starts_with("0.")) return false;
    // Beyond a double's range the text stays text.
    const std::string copy(t);
    // strtod sets errno on failure but does not clear it on success, so an older ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    const double v = std::strtod(copy.c_str(), nullptr);
    // ERANGE is also reported for values too small for a double, so infinity is checked as well:
    // "1e999" stays text and "1e-999" is still a number.
    return !(errno == ERANGE && std::isinf(v));
}

Result<workspace::OfficeExportResult> write_xlsx_workbook(const fs::path& root,
                                                          std::string_view rel,
                                                          const std::vector<SheetSpec>& sheets) {
    if (sheets.empty()) return fail("至少需要 1 个工作表");
    const ExportTarget target = TRY(ExportTarget::open(root, rel, kXlsxTexts));

    std::string overrides, relationships, sheet_elements;
    std::vector<std::pair<std::string, std::string>> worksheets;
    SheetNames names;
    size_t row_sum = 0;
    // The number n names the part, the sheetId and the relationship id alike: sheet 2 is
    // sheet2.xml, sheetId 2 and rId2. The three strings built here rely on that match.
    for (size_t n = 1; n <= sheets.size(); ++n) {
        const SheetSpec& sheet = sheets[n - 1];
        const std::string name = names.settle(sheet.name, n);
        const size_t columns = column_count(sheet);
        // Kept in a variable for the whole pass because the last written row points into it.
        const auto totals = totals_row(sheet, columns);

        std::vector<WrittenRow> rows;
        const CellKind data_kind = sheet.cells_as_values ? CellKind::Value : CellKind::Auto;
        if (!sheet.headers.empty()) rows.push_back({&sheet.headers, kHeader, CellKind::Text});
        // Banding follows the rows already in the list. Below a header the first data row sees 1
        // and is plain and the second sees 2 and is shaded; without a header the first row is
        // shaded.
        for (const auto& row : sheet.rows)
            rows.push_back({&row, rows.size() % 2 == 0 ? kShaded : kPlain, data_kind});
        // Auto even if the sheet's cells are written as values; otherwise the SUM formulas would
        // come out as text.
        if (totals) rows.push_back({&*totals, kTotals, CellKind::Auto});

        worksheets.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", n),
                                worksheet_xml(sheet, rows, columns));
        fmt::format_to(
            std::back_inserter(overrides),
            R"(<Override PartName="/xl/worksheets/sheet{}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)",
            n);
        fmt::format_to(std::back_inserter(relationships),
                       R"(<Relationship Id="rId{}" Type="{}" Target="worksheets/sheet{}.xml"/>)", n,
                       kRelWorksheet, n);
        fmt::format_to(std::back_inserter(sheet_elements),
                       R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", escape_xml_text(name), n,
                       n);
        // Counts written rows, so headers and added totals are part of the number reported at the
        // end.
        row_sum += rows.size();
    }
    // The styles take the first id after the sheets: with 3 sheets that is rId4.
    fmt::format_to(std::back_inserter(relationships),
                   R"(<Relationship Id="rId{}" Type="{}" Target="styles.xml"/>)", sheets.size() + 1,
                   kRelStyles);

    std::vector<std::pair<std::string, std::string>> parts;
    parts.emplace_back(
        "[Content_Types].xml",
        fmt::format(
            R"({}<Types xmlns="{}"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>{}</Types>)",
            kXmlDeclaration, kContentTypesNs, overrides));
    // The entry point of the package: a reader goes from here to the workbook, and from the
    // workbook's own relationships to the sheets and styles.
    parts.emplace_back(
        "_rels/.rels",
        fmt::format(
            R"({}<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}" Target="xl/workbook.xml"/></Relationships>)",
            kXmlDeclaration, kPackageRelsNs, kRelOfficeDocument));
    // Targets in this part are relative to the xl folder, so they carry no "xl/" in front, unlike
    // the part names in the ZIP.
    parts.emplace_back("xl/_rels/workbook.xml.rels",
                       fmt::format(R"({}<Relationships xmlns="{}">{}</Relationships>)",
                                   kXmlDeclaration, kPackageRelsNs, relationships));
    parts.emplace_back(
        "xl/workbook.xml",
        fmt::format(R"({}<workbook xmlns="{}" xmlns:r="{}"><sheets>{}</sheets></workbook>)",
                    kXmlDeclaration, kSpreadsheetMl, kOfficeRelsNs, sheet_elements));
    parts.emplace_back("xl/styles.xml", fmt::format(R"({}<styleSheet xmlns="{}">{}</styleSheet>)",
                                                    kXmlDeclaration, kSpreadsheetMl, kStylesBody));
    // Moved rather than copied, since a worksheet's XML can be large; the list of worksheets is
    // not used afterwards.
    for (auto& ws : worksheets) parts.push_back(std::move(ws));

    // Start, add and finish must run in this order, and a failure in one of them returns at once
    // without the later steps.
    auto zip = TRY(target.start());
    TRY_VOID(ExportTarget::add_all(zip, parts));
    TRY_VOID(target.finish(zip));
    return target.result(fmt::format("纯 Qenta Excel (.xlsx) 生成完成（{} 个工作表 / 共 {} 行）",
                                     sheets.size(), row_sum));
}

}  // namespace tq::office
