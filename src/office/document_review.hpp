#pragma once
// The offline review of one workspace document: title, heading outline,
// metadata, tables, a text preview and the quality findings (placeholder
// metadata, blank cells, terse or repeated issue descriptions).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "office/office_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::office {

struct OfficeAnomaly {
    std::string source;  // the reviewed document's relPath
    std::string kind;
    std::string detail;
    std::string suggestion;
};

struct OfficeDocumentReview {
    std::string relPath;
    std::string fileName;
    std::string format;
    std::string title;
    std::vector<std::string> headings;
    std::map<std::string, std::string> metadata;
    std::vector<OfficeTable> tables;
    std::vector<OfficeAnomaly> anomalies;  // the first kMaxKeptFindings
    uint64_t charCount = 0;
    std::string textPreview;
    // Every finding counted, kept or not.
    uint64_t anomalyTotal = 0;
    // The tables read, when `tables` was let go after use.
    size_t tableCount = 0;
};

inline constexpr uint64_t kReviewMaxBytes = 20'971'520;
inline constexpr size_t kReviewPreviewChars = 6000;
// A sheet of blank cells would otherwise give millions of findings.
inline constexpr size_t kMaxKeptFindings = 10'000;

// What a review keeps of a document's tables: columns of each, cells and
// cell text over all of them; the rest of a table is left out.
inline constexpr size_t kReviewMaxColumns = 64;
inline constexpr size_t kReviewMaxCells = 200'000;
inline constexpr size_t kReviewMaxCellBytes = 8'388'608;

// What the host spends on one text of a review once it is built: the text,
// its copy in the tool's JSON and that JSON written out (six bytes for a
// control character). Answers and findings are charged by it.
size_t built_text_cost(std::string_view text);
// What the kept findings of one review may cost so built; a finding past it
// is counted and not kept, nor any after it.
inline constexpr size_t kKeptFindingsBudget = 16 * 1024 * 1024;

// What one reader yields before the checks.
struct DocumentReading {
    std::string text;
    uint64_t chars = 0;  // of the whole text, which a bounded answer may cut
    std::string title;
    std::vector<std::string> headings;
    std::map<std::string, std::string> metadata;
    std::vector<OfficeTable> tables;
};

// The read-failure text of each way of reading, a format string for the cause.
std::string_view read_failure_text(std::string_view format);

// The parsing half of the review, by format (the reader child runs it).
Result<DocumentReading> read_document_reading(const std::string& format, const std::string& file_name,
                                              std::string bytes);

// Reads the file through the reader child, then checks what came back.
Result<OfficeDocumentReview> read_office_document(const std::filesystem::path& root, std::string_view path);

// Members in ascending byte order, as the tool results carry them.
json::Json review_to_json(const OfficeDocumentReview& review);
json::Json anomalies_to_json(const std::vector<OfficeAnomaly>& anomalies);

}  // namespace tq::office
