// ODS: content.xml in one streaming pass, every table a sheet; row and column
// repeats stay counts (never expanded beyond what is handed over).
#include <fmt/format.h>

#include <charconv>

#include "office/sheet_collector.hpp"

namespace tq::office::detail {

namespace {

// A repeat of spaces (text:s) beyond this is cut: no real cell needs more.
constexpr uint64_t kMaxSpaceRun = 1024;

uint64_t repeat_count(std::string_view text) {
    uint64_t n = 1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0) return 1;
    // No sheet is longer than this, so larger counts change nothing.
    return std::min(n, kMaxSheetRows);
}

struct CellStart {
    std::string type, value, date, time, boolean;
    uint64_t repeat = 1;
};

// The cell's text by its value type: numbers in the one number form, dates
// and durations as their ISO text, booleans as true/false, else the paragraphs.
std::string render(const CellStart& c, std::string paragraphs) {
    if (c.type == "float" || c.type == "percentage" || c.type == "currency") return render_number_text(c.value);
    if (c.type == "date") return c.date;
    if (c.type == "time") return c.time;
    if (c.type == "boolean") return c.boolean;
    return paragraphs;
}

}  // namespace

Result<Workbook> read_ods(const ZipReader& zip, const SpreadsheetLimits& limits, ReadBudget& budget) {
    Workbook book{SpreadsheetFormat::Ods, {}, false};
    const auto index = zip.find("content.xml");
    if (!index) return fail("ODS 文件缺少 content.xml");
    const std::string content[] = {"content.xml"};
    TRY_VOID(check_declared_sizes(zip, content, budget));

    std::optional<SheetCollector> sheet;
    std::string sheet_name;
    std::vector<RowCell> cells;
    uint64_t row = 0, row_repeat = 1, column = 0;
    bool in_cell = false;
    int skip_depth = 0;       // inside an annotation: its text is no cell text
    int paragraph_count = 0;  // text:p seen in the current cell
    CellStart cell;
    std::string text;

    auto begin_cell = [&](const XmlEvent& e) {
        cell = CellStart{};
        for (const auto& a : e.attributes) {
            if (a.name == "office:value-type") cell.type = a.value;
            else if (a.name == "office:value") cell.value = a.value;
            else if (a.name == "office:date-value") cell.date = a.value;
            else if (a.name == "office:time-value") cell.time = a.value;
            else if (a.name == "office:boolean-value") cell.boolean = a.value;
            else if (a.name == "table:number-columns-repeated") cell.repeat = repeat_count(a.value);
        }
        text.clear();
        paragraph_count = 0;
    };
    auto end_cell = [&]() {
        std::string rendered = render(cell, std::move(text));
        if (!is_blank(rendered)) cells.push_back({column, cell.repeat, std::move(rendered)});
        column = std::min(column + cell.repeat, kMaxSheetColumns);
        in_cell = false;
    };

    XmlEventReader xml([&](const XmlEvent& e) {
        const bool start = e.kind == XmlEventKind::Start, empty = e.kind == XmlEventKind::Empty;
        if (start || empty) {
            if (skip_depth > 0) {
                if (start) ++skip_depth;
                return true;
            }
            if (e.name == "table:table") {
                if (!budget.take_sheet()) return false;
                sheet.emplace(limits.max_rows, budget);
                sheet_name = e.attribute("name");
                row = 0;
                if (empty) {
                    book.sheets.push_back(sheet->finish(std::move(sheet_name)));
                    sheet.reset();
                }
            } else if (sheet && sheet->complete()) {
                // The sheet has its rows: the rest of its table is passed over.
                return true;
            } else if (e.name == "table:table-row" && sheet) {
                row_repeat = repeat_count(e.attribute("number-rows-repeated"));
                column = 0;
                cells.clear();
                if (empty) row = std::min(row + row_repeat, kMaxSheetRows);
            } else if ((e.name == "table:table-cell" || e.name == "table:covered-table-cell") && sheet) {
                begin_cell(e);
                in_cell = true;
                if (empty) end_cell();
            } else if (in_cell) {
                if (e.name == "office:annotation") {
                    if (start) skip_depth = 1;
                } else if (e.name == "text:p" || e.name == "text:h") {
                    if (paragraph_count++ > 0) append_capped(text, "\n");
                } else if (e.name == "text:s") {
                    const uint64_t n = std::min(repeat_count(e.attribute("c")), kMaxSpaceRun);
                    append_capped(text, std::string(n, ' '));
                } else if (e.name == "text:tab") {
                    append_capped(text, "\t");
                } else if (e.name == "text:line-break") {
                    append_capped(text, "\n");
                }
            }
        } else if (e.kind == XmlEventKind::End) {
            if (skip_depth > 0) {
                --skip_depth;
                return true;
            }
            if ((e.name == "table:table-cell" || e.name == "table:covered-table-cell") && in_cell) {
                end_cell();
            } else if (e.name == "table:table-row" && sheet && !sheet->complete()) {
                // Past the caps nothing more is read: the sheets end there.
                sheet->add_row(row, row_repeat, cells);
                row = std::min(row + row_repeat, kMaxSheetRows);
                cells.clear();
                if (budget.cut) return false;
            } else if (e.name == "table:table" && sheet) {
                book.sheets.push_back(sheet->finish(std::move(sheet_name)));
                sheet.reset();
            }
        } else if (in_cell && skip_depth == 0 && paragraph_count > 0 && !(sheet && sheet->complete())) {
            append_capped(text, e.text);
        }
        return true;
    });
    auto read = stream_xml_entry(zip, *index, budget, xml);
    // Stopped at the caps: the sheet being read ends there.
    if (read && sheet) book.sheets.push_back(sheet->finish(std::move(sheet_name)));
    if (!read) {
        if (read.error() == kInflateTooLarge) return fail(read.error());
        if (book.sheets.empty()) return fail(fmt::format("content.xml: {}", read.error()));
        // A damaged tail loses the sheet it is in; the sheets before stand.
        SheetRange broken;
        broken.name = sheet_name;
        broken.error = read.error();
        if (sheet) book.sheets.push_back(std::move(broken));
    }
    book.cut = budget.cut;
    return book;
}

}  // namespace tq::office::detail
