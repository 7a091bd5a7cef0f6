#pragma once
// A table of contents of one workspace file: headings turned into sections
// with line ranges, each scored against an optional focus question, and the
// text of the best section.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tq::knowledge {

struct PageIndexNode {
    std::string node_id;
    int level = 1;
    std::string title;
    size_t start_line = 0, end_line = 0;
    size_t chars = 0;
    std::string summary;
    double score = 0;
};

struct PageIndexReport {
    std::string rel_path;
    size_t total_lines = 0;
    std::vector<PageIndexNode> nodes;
    std::string matched_excerpt;
};

// Files larger than this are refused rather than read whole.
inline constexpr uintmax_t kPageIndexMaxBytes = 16u * 1024u * 1024u;
inline constexpr size_t kFallbackBlockLines = 45;
inline constexpr size_t kMaxBlocks = 40;

// The office-document reader: file name and Base64 bytes -> text or its error.
using DocumentToText = std::function<Result<std::string>(std::string_view file_name, std::string_view base64)>;

// Sections of a text (no file access).
PageIndexReport index_text(std::string_view rel_path, std::string_view text,
                           const std::optional<std::string>& focus_query);

Result<PageIndexReport> inspect_page_index(const std::filesystem::path& workspace_root, std::string_view rel_path,
                                           const std::optional<std::string>& focus_query,
                                           const DocumentToText& document_to_text);

nlohmann::ordered_json serialize_page_index(const PageIndexReport& report);

}  // namespace tq::knowledge
