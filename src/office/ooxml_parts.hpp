#pragma once
// Package relationships and the workbook part of XLSX and XLSB (not a public
// header).
#include <string>
#include <string_view>
#include <vector>

#include "office/sheet_collector.hpp"

namespace tq::office::detail {

struct Relationship {
    std::string id;
    std::string type;    // as written
    std::string target;  // resolved to an entry name
};

// The relationships of `part` (from "dir/_rels/name.rels"); none when absent.
Result<std::vector<Relationship>> read_relationships(const ZipReader& zip, std::string_view part,
                                                     ReadBudget& budget);

struct WorkbookSheet {
    std::string name;
    std::string part;  // entry name of the worksheet
};
struct WorkbookParts {
    std::vector<WorkbookSheet> sheets;
    std::string shared_strings;  // entry name, may be absent from the archive
};

// Sheets in workbook order from xl/workbook.xml.
Result<WorkbookParts> read_workbook_parts(const ZipReader& zip, std::string_view workbook, ReadBudget& budget);

// Joins the sheet relationship ids with the relationships of the workbook.
Result<WorkbookParts> resolve_workbook_parts(const ZipReader& zip, std::string_view workbook,
                                             const std::vector<std::pair<std::string, std::string>>& name_and_rid,
                                             std::string_view default_shared_strings, ReadBudget& budget);

}  // namespace tq::office::detail
