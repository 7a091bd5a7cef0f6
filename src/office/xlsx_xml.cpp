#include "office/xlsx_xml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "office/spreadsheet.hpp"
#include "office/xml_events.hpp"
#include "office/zip_reader.hpp"
#include "util/text.hpp"

namespace tq::office {

namespace {

constexpr std::string_view kSharedStringsPart = "xl/sharedStrings.xml";
constexpr std::string_view kWorksheetPrefix = "xl/worksheets/sheet";

std::string sheet_block(size_t k, std::string_view name, const std::vector<std::string>& lines) {
    return fmt::format("### Sheet {} ({})\n{}", k, name, util::join(lines, "\n"));
}

// What the spreadsheet reader made of the bytes: the text, an error to pass
// on, or nothing (the package is then read by hand).
struct ReaderOutcome {
    std::optional<std::string> text;
    std::optional<std::string> refused;
};

ReaderOutcome through_spreadsheet_reader(std::string_view bytes) {
    SpreadsheetLimits limits;
    limits.max_rows = kXlsxXmlRowsPerSheet;
    limits.max_text_bytes = kXlsxXmlMaxTextBytes;
    auto book = read_spreadsheet(bytes, limits);
    if (!book) {
        // Only a ZIP package can be read again by hand: any other file's
        // failure is its own, never the hand reader's "not a zip archive".
        if (is_spreadsheet_refusal(book.error()) || !bytes.starts_with(std::string_view("PK\x03\x04", 4)))
            return {std::nullopt, book.error()};
        return {};
    }
    std::vector<std::string> blocks;
    for (size_t k = 0; k < book->sheets.size(); ++k) {
        auto& sheet = book->sheets[k];
        // A sheet refused at a cap refuses the workbook, as when its tables
        // are read: the package read by hand would only hit a cap of its own.
        if (sheet.error && is_spreadsheet_refusal(*sheet.error))
            return {std::nullopt, fmt::format("{}: {}", sheet.name, *sheet.error)};
        if (sheet.error) continue;
        std::vector<std::string> lines;
        for (auto& row : sheet.rows) {
            std::string line;
            for (const auto& cell : row) {
                const auto t = util::trim_view(cell);
                if (t.empty()) continue;
                if (!line.empty()) line += " | ";
                line += t;
            }
            if (!line.empty()) lines.push_back(std::move(line));
            row = {};  // each row's cells go as soon as its line is made
        }
        if (!lines.empty()) blocks.push_back(sheet_block(k + 1, sheet.name, lines));
    }
    if (!blocks.empty()) {
        std::string text = util::join(blocks, "\n\n");
        if (book->cut) text += kXlsxXmlCutNote;
        return {std::move(text), std::nullopt};
    }
    // A read that ended on its caps is not read again by hand, which would
    // hold the same cells without them.
    if (book->cut) return {std::nullopt, std::string(kXlsxXmlCut)};
    return {};
}

// Every `t` of each `si`, phonetic runs included; empty items keep their place.
Result<std::vector<std::string>> package_shared_strings(std::string_view xml) {
    std::vector<std::string> strings;
    std::string current;
    bool in_t = false;
    TRY_VOID(read_xml_keeping(xml, [&](const XmlEvent& e) {
        if (e.kind == XmlEventKind::Start && e.local == "si") current.clear();
        else if (e.kind == XmlEventKind::Start && e.local == "t") in_t = true;
        else if (e.kind == XmlEventKind::End && e.local == "t") in_t = false;
        else if ((e.kind == XmlEventKind::End || e.kind == XmlEventKind::Empty) && e.local == "si") {
            strings.push_back(e.kind == XmlEventKind::Empty ? std::string() : std::move(current));
            current.clear();
        } else if (e.kind == XmlEventKind::Text && in_t) {
            current.append(e.text);
        }
        return true;
    }));
    return strings;
}

std::optional<size_t> shared_index(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    size_t index = 0;
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return index;
}

// The stored value texts of one worksheet part; malformed XML ends the part
// with the lines gathered so far, a refused part is an error. The cell texts
// are charged to `text_left`; past it the part ends there and `cut` is set.
Result<std::vector<std::string>> package_sheet_lines(std::string_view xml,
                                                     const std::vector<std::string>& shared,
                                                     uint64_t& text_left, bool& cut) {
    std::vector<std::string> lines, row;
    std::string value;
    bool shared_cell = false, collecting = false;
    TRY_VOID(read_xml_keeping(xml, [&](const XmlEvent& e) {
        const bool start = e.kind == XmlEventKind::Start || e.kind == XmlEventKind::Empty;
        const bool end = e.kind == XmlEventKind::End || e.kind == XmlEventKind::Empty;
        if (start && e.local == "c") {
            shared_cell = false;
            for (const auto& a : e.attributes)
                if (a.name == "t") shared_cell = a.value == "s";
        }
        if (start && (e.local == "v" || e.local == "t")) collecting = true;
        if (e.kind == XmlEventKind::Text && collecting) value.append(e.text);
        if (end && (e.local == "v" || e.local == "t")) collecting = false;
        if (end && e.local == "c") {
            std::string text = util::trim(value);
            if (shared_cell)
                if (auto i = shared_index(text); i && *i < shared.size()) text = shared[*i];
            value.clear();
            if (text.size() > text_left) {
                // The row ends at the cell that passes the budget.
                cut = true;
                if (!row.empty()) lines.push_back(util::join(row, " | "));
                return false;
            }
            text_left -= text.size();
            if (!text.empty()) row.push_back(std::move(text));
        }
        if (end && e.local == "row") {
            if (!row.empty()) lines.push_back(util::join(row, " | "));
            row.clear();
        }
        return true;
    }));
    return lines;
}

}  // namespace

Result<std::string> read_xlsx_xml(std::string_view bytes) {
    auto first = through_spreadsheet_reader(bytes);
    if (first.text) return std::move(*first.text);
    if (first.refused) return fail(std::move(*first.refused));
    return read_xlsx_package_text(bytes);
}

Result<std::string> read_xlsx_package_text(std::string_view bytes) {
    const auto parts = TRY(read_package_entries(bytes, [](std::string_view name) {
        return name == kSharedStringsPart || (name.starts_with(kWorksheetPrefix) && name.ends_with(".xml"));
    }));
    std::vector<std::string> shared;
    std::vector<const PackageEntry*> sheets;
    for (const auto& part : parts) {
        if (part.name == kSharedStringsPart) {
            auto strings = package_shared_strings(part.bytes);
            if (!strings) return fail(fmt::format("{}: {}", part.name, strings.error()));
            for (auto& s : *strings) shared.push_back(std::move(s));
        } else {
            sheets.push_back(&part);
        }
    }
    std::sort(sheets.begin(), sheets.end(), [](auto* a, auto* b) { return a->name < b->name; });
    // Each cell that names a shared string gets a copy of it: the cells share
    // the first reader's text budget, and the sheets end where it runs out.
    uint64_t text_left = kXlsxXmlMaxTextBytes;
    bool cut = false;
    std::vector<std::string> blocks;
    for (size_t k = 0; k < sheets.size() && !cut; ++k) {
        auto read = package_sheet_lines(sheets[k]->bytes, shared, text_left, cut);
        if (!read) return fail(fmt::format("{}: {}", sheets[k]->name, read.error()));
        const auto& lines = *read;
        if (!lines.empty()) blocks.push_back(sheet_block(k + 1, sheets[k]->name, lines));
    }
    if (blocks.empty())
        return fail(cut ? std::string(kXlsxXmlCut) : "表格文件中未提取到有效单元格文本");
    std::string text = util::join(blocks, "\n\n");
    if (cut) text += kXlsxXmlCutNote;
    return text;
}

}  // namespace tq::office
