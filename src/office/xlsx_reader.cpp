// XLSX: sheet order from the workbook part through its relationships, the
// shared strings, then each worksheet streamed row by row.
#include <fmt/format.h>

#include <charconv>

#include "office/ooxml_parts.hpp"
#include "office/sheet_collector.hpp"
#include "util/text.hpp"

namespace tq::office::detail {

namespace {

// Shared strings without phonetic runs: the text of every `t` of an `si`
// outside `rPh`.
Result<std::vector<std::string>> read_shared_strings(const ZipReader& zip, uint64_t index,
                                                     const SpreadsheetLimits& limits, ReadBudget& budget) {
    // Each `si` adds exactly one entry, even an empty one, since cells refer to strings by
    // position.
    std::vector<std::string> strings;
    SharedStringCap cap(limits.max_shared_string_bytes);
    bool in_si = false, in_t = false, too_large = false;
    int phonetic = 0;
    std::string current;
    XmlEventReader xml([&](const XmlEvent& e) {
        switch (e.kind) {
        case XmlEventKind::Start:
            if (e.local == "si") {
                in_si = true;
                current.clear();
            } else if (e.local == "rPh") ++phonetic;
            else if (e.local == "t") in_t = in_si && phonetic == 0;
            break;
        case XmlEventKind::Empty:
            // An empty `si` is handled as its own end and adds an empty string. Other empty
            // elements stop here: an empty `rPh` never raised the count, so it must not lower it.
            if (e.local != "si") break;
            current.clear();
            [[fallthrough]];
        case XmlEventKind::End:
            if (e.local == "t") in_t = false;
            else if (e.local == "rPh") phonetic = std::max(0, phonetic - 1);
            else if (e.local == "si") {
                if (!cap.take(current)) {
                    too_large = true;
                    return false;
                }
                strings.push_back(std::move(current));
                current.clear();
                in_si = false;
            }
            break;
        case XmlEventKind::Text:
            // Appended, not assigned: a string with mixed formatting is split over several `t`, so
            // "Hel" and "lo" end up as "Hello".
            if (in_t) append_capped(current, e.text);
            break;
        }
        return true;
    });
    TRY_VOID(stream_xml_entry(zip, index, budget, xml));
    // Stopping the parser does not say why, so the flag turns the stop into the cap's own message.
    if (too_large) return fail(std::string(SharedStringCap::kTooLarge));
    return strings;
}

// "B12" -> column 1, row 11. Letters or digits may be missing.
struct CellRef {
    std::optional<uint64_t> column, row;
};
// "AB7" gives column 1 * 26 + 2 - 1 = 27 and row 6. A row's own "7" goes through here too and
// leaves the column unset. An unset half tells the caller to count on from the previous cell or
// row. Only capitals count as letters.
CellRef parse_cell_ref(std::string_view ref) {
    CellRef out;
    size_t i = 0;
    uint64_t col = 0;
    // Letters are digits from 1 to 26 with no zero, hence the - 1 afterwards. The limit at each
    // step keeps a long run of letters from wrapping round to a small column.
    for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i)
        col = std::min<uint64_t>(col * 26 + static_cast<uint64_t>(ref[i] - 'A' + 1), UINT32_MAX);
    if (i > 0) out.column = std::min(col - 1, kMaxSheetColumns);
    uint64_t row = 0;
    auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    // The digits must reach the end of the text, so "B12x" has no row, and neither has "B0", as
    // rows count from 1.
    if (ec == std::errc() && end == ref.data() + ref.size() && row > 0) out.row = std::min(row - 1, kMaxSheetRows);
    return out;
}

std::string render_typed_value(std::string_view type, std::string_view value,
                               const std::vector<std::string>& shared) {
    // The value is an index into the shared strings. It is trimmed first because from_chars
    // accepts no leading space. A malformed or too large index gives an empty text, which the
    // caller drops as blank.
    if (type == "s") {
        uint64_t index = 0;
        const auto t = util::trim_view(value);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), index);
        if (ec == std::errc() && end == t.data() + t.size() && index < shared.size()) return shared[index];
        return {};
    }
    if (type == "b") return util::trim_view(value) == "1" ? "true" : util::trim_view(value) == "0" ? "false" : std::string(value);
    if (type == "str" || type == "e" || type == "d" || type == "inlineStr") return std::string(value);
    // Numbers usually carry no type, so a missing or unknown type ends up here.
    return render_number_text(value);
}

Result<SheetRange> read_worksheet(const ZipReader& zip, uint64_t index, std::string name,
                                  const std::vector<std::string>& shared, const SpreadsheetLimits& limits,
                                  ReadBudget& budget) {
    SheetCollector sheet(limits.max_rows, budget);
    std::vector<RowCell> cells;
    // next_row and next_col hold the position for an element without a reference.
    uint64_t row = 0, next_row = 0, next_col = 0;
    bool in_row = false, in_cell = false, collecting = false, in_inline = false;
    int phonetic = 0;
    std::string type, value, inline_text;
    uint64_t column = 0;
    // Passes on the collector's answer, and false ends the parse, so the rest of the sheet is not
    // read once no more rows are wanted.
    auto end_row = [&]() {
        in_row = false;
        const bool go_on = sheet.add_row(row, 1, cells);
        cells.clear();
        return go_on;
    };
    XmlEventReader xml([&](const XmlEvent& e) {
        const bool empty = e.kind == XmlEventKind::Empty;
        if (e.kind == XmlEventKind::Start || empty) {
            if (e.local == "row") {
                const auto r = parse_cell_ref(e.attribute("r"));
                // After r="5" the row is 4 and next_row is 5, which a following row without a
                // number takes.
                row = r.row ? *r.row : next_row;
                next_row = row + 1;
                next_col = 0;
                in_row = true;
                if (empty) return end_row();
            } else if (e.local == "c") {
                const auto ref = parse_cell_ref(e.attribute("r"));
                // After "C1" the column is 2, and a cell without a reference then gets 3.
                column = ref.column ? *ref.column : next_col;
                next_col = column + 1;
                type = e.attribute("t");
                // Both buffers may still hold the previous cell's text.
                value.clear();
                inline_text.clear();
                // A cell without content has no end to wait for. It has already moved next_col on,
                // so its place in the row is kept.
                in_cell = !empty;
            } else if (in_cell && !empty) {
                if (e.local == "v") collecting = true;
                else if (e.local == "is") in_inline = true;
                else if (e.local == "rPh") ++phonetic;
                else if (e.local == "t" && in_inline && phonetic == 0) collecting = true;
            }
        } else if (e.kind == XmlEventKind::End) {
            if (e.local == "v" || e.local == "t") collecting = false;
            else if (e.local == "rPh") phonetic = std::max(0, phonetic - 1);
            else if (e.local == "is") in_inline = false;
            else if (e.local == "c" && in_cell) {
                in_cell = false;
                std::string text = type == "inlineStr" ? std::move(inline_text)
                                                       : render_typed_value(type, value, shared);
                // Kept until the row ends, as the collector takes whole rows.
                if (!is_blank(text)) cells.push_back({column, 1, std::move(text)});
            } else if (e.local == "row" && in_row) {
                return end_row();
            }
        } else if (collecting) {
            append_capped(in_inline ? inline_text : value, e.text);
        }
        return true;
    });
    // Each row is handed over at its own end tag, so nothing is left to flush here, unlike in the
    // binary format.
    TRY_VOID(stream_xml_entry(zip, index, budget, xml));
    return sheet.finish(std::move(name));
}

}  // namespace

// Declared sizes are checked before the shared strings and sheets are inflated, and the strings
// come first because the cells of every sheet look them up.
Result<Workbook> read_xlsx(const ZipReader& zip, const SpreadsheetLimits& limits, ReadBudget& budget) {
    Workbook book{SpreadsheetFormat::Xlsx, {}, false};
    const auto parts = TRY(read_workbook_parts(zip, "xl/workbook.xml", budget));
    TRY_VOID(check_declared_sizes(zip, parts.opened(), budget));
    std::vector<std::string> shared;
    // Without this part the table stays empty, and cells that point into it read as blank.
    if (auto at = zip.find(parts.shared_strings)) {
        auto strings = read_shared_strings(zip, *at, limits, budget);
        if (!strings) {
            // Cap refusals stand alone; anything else says which part it was.
            if (strings.error() == kInflateTooLarge ||
                strings.error() == SharedStringCap::kTooLarge)
                return fail(strings.error());
            return fail(fmt::format("{}: {}", parts.shared_strings, strings.error()));
        }
        shared = std::move(*strings);
    }
    TRY_VOID(read_listed_sheets(parts, budget, book, [&](const WorkbookSheet& sheet) -> Result<SheetRange> {
        const auto at = zip.find(sheet.part);
        if (!at) return fail(fmt::format("缺少工作表部件 {}", sheet.part));
        return read_worksheet(zip, *at, sheet.name, shared, limits, budget);
    }));
    return book;
}

}  // namespace tq::office::detail
