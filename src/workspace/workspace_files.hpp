#pragma once
// The workspace root and its file operations: listing one folder, reading a
// text file for the editor, the line search and packing a folder. Every path
// is relative to the root and passes the workspace path confinement first.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"
#include "workspace/zip_writer.hpp"

namespace tq::workspace {

struct WorkspaceEntry {
    std::string name;
    std::string relPath;
    bool isDir = false;
    uint64_t size = 0;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceEntry& e);

struct WorkspaceSearchHit {
    std::string file;
    uint64_t line = 0;
    std::string content;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceSearchHit& h);

struct WorkspaceText {
    std::string relPath;
    std::string content;
    uint64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceText& t);

inline constexpr uint64_t kEditorMaxBytes = 2'097'152;
inline constexpr uint64_t kSearchMaxHits = 200;
inline constexpr uint64_t kSearchMaxFiles = 4000;
inline constexpr uint64_t kSearchMaxFileBytes = 524'288;
inline constexpr size_t kSearchHitChars = 180;
inline constexpr size_t kPackMaxNames = 180;

// The "workspace" folder of the data folder, created when missing (a failure
// to create it is left for the first command to report).
std::filesystem::path default_workspace_dir(const std::filesystem::path& data_dir);

// One folder level, folders first, then by name byte by byte. Names beginning
// with "." are left out unless `show_hidden`, except ".tavro".
Result<std::vector<WorkspaceEntry>> list_workspace_dir(const std::filesystem::path& root,
                                                       std::string_view rel_dir, bool show_hidden);

// A UTF-8 text file of at most 2 MiB, for the page's editor.
Result<WorkspaceText> read_workspace_text(const std::filesystem::path& root,
                                          std::string_view rel_path);

// Lines containing `query` without regard to case, in walk order; at most
// `max_results` hits (capped at 200, at least 1) over at most 4000 files.
Result<std::vector<WorkspaceSearchHit>> search_workspace_text(const std::filesystem::path& root,
                                                              std::string_view query,
                                                              uint64_t max_results);

// Packs the non-ignored files of a folder (relative; "." or empty for the
// root) into a ZIP in the workspace; the default archive path carries the
// local time `now`.
Result<OfficeExportResult> pack_workspace_dir(const std::filesystem::path& root,
                                              std::string_view dir_rel,
                                              std::optional<std::string_view> output_rel,
                                              util::SysTime now);

}  // namespace tq::workspace
