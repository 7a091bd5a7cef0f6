#pragma once
// The summary of up to 40 workspace documents: every document reviewed, its
// tables merged into one ledger, the ledger grouped by an owner, department
// or status column, a fixed-layout Markdown report, and optional XLSX and
// DOCX exports of it. Local, no model.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::office {

inline constexpr size_t kSummaryMaxDocuments = 40;
inline constexpr int kSummaryWalkDepth = 4;

struct SummaryRequest {
    std::vector<std::string> paths = {};  // workspace-relative files or folders
    std::optional<std::string> groupBy = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> exportXlsx = std::nullopt;
    std::optional<std::string> exportDocx = std::nullopt;
};

struct SummaryGroup {
    std::string key;
    uint64_t count = 0;
    std::string percent;  // "66.7%"
    uint64_t sourceCount = 0;
    std::vector<std::string> items;
};

// The report's time is read through util::now() in local time.
Result<json::Json> summarize_office_documents(const std::filesystem::path& root, const SummaryRequest& request);

// A cell of a Markdown table kept in its column: line breaks become spaces
// and bars are escaped.
std::string markdown_cell(std::string_view text);

}  // namespace tq::office
