/*
 * Chooses a workbook reader from a file's leading bytes and, for ZIP containers, from the entries
 * inside, and writes stored numbers as plain decimal text. Reading and detection share the same
 * signature checks and ZIP lookup, so both choose a format by the same rules. A read makes one
 * budget and lends it to the chosen reader, so its caps cover the whole workbook. Errors come back
 * as text, which a separate check sorts into refusals and other failures.
 */
#include "office/spreadsheet.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "office/ooxml_parts.hpp"
#include "office/sheet_collector.hpp"
#include "office/xml_events.hpp"
#include "office/zip_reader.hpp"
#include "util/text.hpp"

namespace tq::office {

namespace {

constexpr std::string_view kOle2Signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kZipSignature = "PK\x03\x04";
constexpr std::string_view kOdsMimetype = "application/vnd.oasis.opendocument.spreadsheet";

// The workbook parts are looked up first, so an archive holding one of them is never judged by its
// mimetype entry.
std::optional<SpreadsheetFormat> detect_zip_format(const ZipReader& zip) {
    if (zip.find("xl/workbook.xml")) return SpreadsheetFormat::Xlsx;
    if (zip.find("xl/workbook.bin")) return SpreadsheetFormat::Xlsb;
    if (auto at = zip.find("mimetype")) {
        auto text = zip.read(*at, 256);
        if (text && util::trim_view(*text) == kOdsMimetype) return SpreadsheetFormat::Ods;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SpreadsheetFormat> detect_spreadsheet_format(std::string_view bytes) {
    if (bytes.starts_with(kOle2Signature)) return SpreadsheetFormat::Xls;
    if (!bytes.starts_with(kZipSignature)) return std::nullopt;
    auto zip = ZipReader::open(bytes);
    if (!zip) return std::nullopt;
    return detect_zip_format(*zip);
}

Result<Workbook> read_spreadsheet(std::string_view bytes, const SpreadsheetLimits& limits) {
    detail::ReadBudget budget(limits);
    if (bytes.starts_with(kOle2Signature)) return detail::read_xls(bytes, limits, budget);
    if (!bytes.starts_with(kZipSignature)) return fail("无法识别的电子表格格式");
    auto zip = ZipReader::open(bytes);
    if (!zip) return fail(fmt::format("电子表格 ZIP 容器损坏: {}", zip.error()));
    const auto format = detect_zip_format(*zip);
    if (!format) return fail("无法识别的电子表格格式");
    switch (*format) {
    case SpreadsheetFormat::Xlsx: return detail::read_xlsx(*zip, limits, budget);
    case SpreadsheetFormat::Xlsb: return detail::read_xlsb(*zip, limits, budget);
    case SpreadsheetFormat::Ods: return detail::read_ods(*zip, limits, budget);
    // detect_zip_format never answers Xls; OLE2 bytes have already returned above.
    case SpreadsheetFormat::Xls: break;
    }
    return fail("无法识别的电子表格格式");
}

// Several messages are matched by their ending because callers put context before them:
// read_small_entry names the part ahead of kPartTooLarge. Rewording a message at its source can
// change the answer here.
bool is_spreadsheet_refusal(std::string_view error) {
    return error.ends_with(detail::kInflateTooLarge) ||
           error.ends_with(detail::SharedStringCap::kTooLarge) ||
           error.ends_with(detail::kPartTooLarge) || error == detail::kXlsClaimsTooLarge ||
           error.find("DOCTYPE") != std::string_view::npos ||
           error.find("XML 嵌套超过") != std::string_view::npos ||
           error.find(kXmlTokenTooLong) != std::string_view::npos;
}

std::string render_cell_number(double value) {
    if (!std::isfinite(value)) return "#NUM!";
    // Negative zero compares equal too, so it loses its sign.
    if (value == 0) return "0";
    // The shortest digits that read back as the same value, then written out
    // in positional form: 1.10101199003073e+17 gives 110101199003073000.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return fmt::format("{}", value);
    const std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    int exponent = 0;
    // from_chars takes a minus but no plus, so the plus of "e+17" is stepped over while "e-03" is
    // read from its sign.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);
    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // The value is 0.d1d2d3... times 10^(exponent + 1).
    const int point = exponent + 1;
    // 0.00125 arrives as 1.25e-03: digits 125, point -2, so two zeros go between "0." and the
    // digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // 1500 has digits 15 and point 4, so two zeros are appended.
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        // 12.5 has digits 125 and point 2, which splits them into 12 and 5.
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

namespace detail {

// The trimmed text must parse to its last character: "1e3" becomes 1000, while "12 kg", empty text
// and numbers outside double's range return as given, surrounding spaces included.
std::string render_number_text(std::string_view value) {
    const auto t = util::trim_view(value);
    double number = 0;
    const char* first = t.data();
    if (!t.empty() && t.front() == '+') ++first;
    const auto [end, ec] = std::from_chars(first, t.data() + t.size(), number);
    if (ec == std::errc() && end == t.data() + t.size() && first != end) return render_cell_number(number);
    return std::string(value);
}

}  // namespace detail

}  // namespace tq::office
