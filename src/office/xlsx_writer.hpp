#pragma once
// XLSX workbooks written from sheets of text: inline strings, four cell
// styles, a frozen and filtered header row, banded rows, fitted column
// widths and an automatic totals row of SUM formulas.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "workspace/zip_writer.hpp"

namespace tq::office {

struct SheetSpec {
    std::string name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    // Every cell of the given rows is written as a value: a text starting
    // "=" stays text. For cells copied from documents, which must never turn
    // into formulas; a totals row the writer adds is still a formula.
    bool cells_as_values = false;
};

// The elements of a "sheets" array as sheets ("name" or "sheetName",
// "headers", "rows"); a missing name is "Sheet{n}".
std::vector<SheetSpec> read_sheet_specs(const nlohmann::json& sheets);
// The string elements of a JSON array, in order; others are skipped.
std::vector<std::string> collect_json_strings(const nlohmann::json& array);

// A1 column letters of a 0-based index: 0 -> A, 25 -> Z, 26 -> AA.
std::string column_letters(size_t index);
// A usable sheet name for sheet number n (1-based), before collisions.
std::string clean_sheet_name(std::string_view wanted, size_t n);
// Whether a cell text is written as a number.
bool is_number_cell(std::string_view text);

Result<workspace::OfficeExportResult> write_xlsx_workbook(const std::filesystem::path& root,
                                                          std::string_view rel,
                                                          const std::vector<SheetSpec>& sheets);

}  // namespace tq::office
