#include "office/sheet_collector.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office::detail {

void SheetCollector::Box::add(uint64_t r0, uint64_t r1, uint64_t c0, uint64_t c1) {
    first_row = std::min(first_row, r0);
    last_row = std::max(last_row, r1);
    first_col = std::min(first_col, c0);
    last_col = std::max(last_col, c1);
}

bool SheetCollector::add_row(uint64_t row, uint64_t repeat, std::span<const RowCell> cells) {
    if (budget_.cut || complete_) return false;
    if (repeat == 0) return true;
    // Rows come top to bottom. A row number at or above the last one read is
    // damage; reading it as the next row keeps its cells and never adds to a
    // row already kept, so no row is gathered twice.
    row = std::max(row, next_row_);
    // No later row can lie inside the sheet bounds.
    if (row >= kMaxSheetRows) {
        complete_ = true;
        return false;
    }
    repeat = std::min(repeat, kMaxSheetRows - row);
    next_row_ = row + repeat;

    // Any row past the kept window ends the sheet's reading, blank or not: the
    // range may go on, which is all its caller needs of the rows beyond.
    // finish() then hands over every row up to the window's end, the blank
    // ones after the last kept row included, each charged as one cell.
    if (!box_.empty() && row >= box_.first_row + max_rows_) {
        const uint64_t blank_rows = box_.first_row + max_rows_ - box_.last_row - 1;
        if (blank_rows > budget_.cells_left) {
            budget_.cut = true;
            return false;
        }
        budget_.cells_left -= blank_rows;
        box_.add(row, row, box_.first_col, box_.last_col);
        complete_ = true;
        return false;
    }

    // The row's non-blank cells inside the sheet bounds.
    std::vector<const RowCell*> live;
    uint64_t c0 = UINT64_MAX, c1 = 0, copy_cells = 0, copy_bytes = 0;
    for (const auto& cell : cells) {
        if (cell.column >= kMaxSheetColumns || cell.repeat == 0 || is_blank(cell.text)) continue;
        const uint64_t n = std::min(cell.repeat, kMaxSheetColumns - cell.column);
        live.push_back(&cell);
        c0 = std::min(c0, cell.column);
        c1 = std::max(c1, cell.column + n - 1);
        copy_cells += n;
        copy_bytes += n * cell.text.size();
    }
    if (live.empty()) return true;

    // finish() hands each kept row over dense, from the range's first column
    // to the row's last one, and the first row to the range's last column:
    // that width is what a row costs, not its live cells. A range that grows
    // wider makes every row kept before it wider too.
    const Box before = box_;
    box_.add(row, row + repeat - 1, c0, c1);
    const uint64_t widen = before.empty() ? 0
                                          : (before.first_col - box_.first_col) * kept_rows_ +
                                                (box_.last_col - before.last_col);
    // The blank rows above this one that finish() hands over as empty rows.
    const uint64_t blank_rows = before.empty() ? 0 : row - before.last_row - 1;
    const uint64_t row_cells = std::max(c1 - box_.first_col + 1, copy_cells);
    const uint64_t window_end = box_.first_row + max_rows_;
    if (row + repeat > window_end) complete_ = true;

    const uint64_t keep_until = std::min(row + repeat, window_end);
    for (uint64_t r = row; r < keep_until; ++r) {
        // Copies beyond the first of each run are counted before they are made.
        const uint64_t copies = r == row ? copy_cells - live.size() : copy_cells;
        const uint64_t charge = row_cells + (r == row ? widen + blank_rows : 0);
        if (charge > budget_.cells_left || copy_bytes > budget_.text_left ||
            copies > budget_.repeat_copies_left) {
            // The caps end the read here, as if the sheet ended above this row;
            // a sheet's first row ends inside it instead, keeping the cells
            // that fit, so a sheet of one huge row still gives what was read.
            box_ = before;
            if (r > row) box_.add(row, r - 1, c0, c1);
            next_row_ = r;
            complete_ = false;
            if (r == row && before.empty() && !splitting_) {
                const auto head = fitting_head(live);
                if (!head.empty()) {
                    splitting_ = true;
                    add_row(row, 1, head);
                    splitting_ = false;
                }
            }
            budget_.cut = true;
            complete_ = false;
            return false;
        }
        budget_.cells_left -= charge;
        budget_.text_left -= copy_bytes;
        budget_.repeat_copies_left -= copies;
        auto& out = kept_[r];
        out.reserve(copy_cells);
        for (const RowCell* cell : live) {
            const uint64_t n = std::min(cell->repeat, kMaxSheetColumns - cell->column);
            for (uint64_t k = 0; k < n; ++k) out.emplace_back(cell->column + k, cell->text);
        }
        ++kept_rows_;
    }
    return !complete_;
}

std::vector<RowCell> SheetCollector::fitting_head(std::span<const RowCell* const> live) const {
    std::vector<RowCell> head;
    uint64_t text_left = budget_.text_left, copies_left = budget_.repeat_copies_left;
    for (const RowCell* cell : live) {
        const uint64_t n = std::min(cell->repeat, kMaxSheetColumns - cell->column);
        const uint64_t size = std::max<uint64_t>(cell->text.size(), 1);
        const uint64_t fit = std::min({n, text_left / size, copies_left + 1});
        if (fit > 0) {
            head.push_back({cell->column, fit, cell->text});
            text_left -= fit * cell->text.size();
            copies_left -= fit - 1;
        }
        if (fit < n) break;
    }
    return head;
}

SheetRange SheetCollector::finish(std::string name) {
    SheetRange range;
    range.name = std::move(name);
    if (box_.empty()) return range;
    const uint64_t height = std::min<uint64_t>(box_.last_row - box_.first_row + 1, max_rows_);
    range.rows.resize(height);
    const auto by_column = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Each kept row is released as it is handed over, so the cells are never
    // held twice.
    for (auto it = kept_.begin(); it != kept_.end(); it = kept_.erase(it)) {
        auto& [r, cells] = *it;
        if (r < box_.first_row || r - box_.first_row >= height) continue;
        // A later cell of the same column wins.
        if (!std::is_sorted(cells.begin(), cells.end(), by_column))
            std::stable_sort(cells.begin(), cells.end(), by_column);
        auto& out = range.rows[r - box_.first_row];
        out.resize(cells.back().first - box_.first_col + 1);
        for (auto& [c, text] : cells) out[c - box_.first_col] = std::move(text);
    }
    auto& head = range.rows.front();
    head.resize(box_.last_col - box_.first_col + 1);
    return range;
}

bool is_blank(std::string_view text) { return util::trim_view(text).empty(); }

void append_capped(std::string& out, std::string_view piece) {
    if (out.size() >= kMaxCellTextBytes) return;
    out.append(piece.substr(0, kMaxCellTextBytes - out.size()));
}

Status stream_xml_entry(const ZipReader& zip, uint64_t index, ReadBudget& budget, XmlEventReader& xml) {
    std::optional<std::string> xml_error;
    auto got = zip.stream(index, budget.inflate_left + 1, [&](std::string_view chunk) {
        if (auto fed = xml.feed(chunk); !fed) xml_error = fed.error();
        return !xml_error && !xml.stopped();
    });
    if (!got) return fail(got.error());
    if (*got > budget.inflate_left) return fail(std::string(kInflateTooLarge));
    budget.inflate_left -= *got;
    if (xml_error) return fail(*xml_error);
    if (xml.stopped()) return ok();
    return xml.finish();
}

Status check_declared_sizes(const ZipReader& zip, std::span<const std::string> parts,
                            const ReadBudget& budget) {
    uint64_t declared = 0;
    for (const auto& name : parts) {
        const auto at = zip.find(name);
        if (!at) continue;
        if (auto e = zip.entry(*at)) declared += std::min(e->size, budget.inflate_left + 1);
        if (declared > budget.inflate_left) return fail(std::string(kInflateTooLarge));
    }
    return ok();
}

Result<std::string> read_small_entry(const ZipReader& zip, std::string_view name, ReadBudget& budget) {
    const auto index = zip.find(name);
    if (!index) return fail(fmt::format("缺少工作簿部件 {}", name));
    auto bytes = zip.read(*index, std::min<uint64_t>(budget.inflate_left + 1, kPackageMaxEntryBytes + 1));
    if (!bytes) return fail(fmt::format("解压文档条目 {} 失败: {}", name, bytes.error()));
    if (bytes->size() > budget.inflate_left) return fail(std::string(kInflateTooLarge));
    if (bytes->size() > kPackageMaxEntryBytes)
        return fail(fmt::format("工作簿部件 {} {}", name, kPartTooLarge));
    budget.inflate_left -= bytes->size();
    return bytes;
}

}  // namespace tq::office::detail
