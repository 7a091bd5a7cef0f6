#pragma once
// Package relationships and the workbook part of XLSX and XLSB (not a public
// header).
#include <functional>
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
    // The entries still to be read: the shared strings and each listed sheet.
    std::vector<std::string> opened() const {
        std::vector<std::string> names{shared_strings};
        for (const auto& s : sheets) names.push_back(s.part);
        return names;
    }
};

// Sheets in workbook order from xl/workbook.xml.
Result<WorkbookParts> read_workbook_parts(const ZipReader& zip, std::string_view workbook, ReadBudget& budget);

// Joins the sheet relationship ids with the relationships of the workbook.
Result<WorkbookParts> resolve_workbook_parts(const ZipReader& zip, std::string_view workbook,
                                             const std::vector<std::pair<std::string, std::string>>& name_and_rid,
                                             std::string_view default_shared_strings, ReadBudget& budget);

// Reads each listed sheet in order into `book`: after the caps every later
// sheet is named but empty; a sheet that fails carries its error, except
// the workbook inflate cap, which fails the whole read.
Status read_listed_sheets(const WorkbookParts& parts, ReadBudget& budget, Workbook& book,
                          const std::function<Result<SheetRange>(const WorkbookSheet&)>& read_one);

// Counts one shared string against the table cap; false once past it.
class SharedStringCap {
  public:
    explicit SharedStringCap(uint64_t limit) : limit_(limit) {}
    bool take(const std::string& text) {
        held_ += text.size() + kPerString;
        return held_ <= limit_;
    }
    static constexpr std::string_view kTooLarge = "共享字符串超出 64MB 安全上限";

  private:
    static constexpr uint64_t kPerString = 32;  // bookkeeping per held string
    uint64_t limit_;
    uint64_t held_ = 0;
};

}  // namespace tq::office::detail
