#pragma once
// The patch engine: one block of patch text that adds, deletes and edits
// files inside the workspace. Hunks carry no line numbers; their old blocks
// are found by content. Every file is checkpointed before it is written.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::workspace {

struct PatchHunkLine {
    char tag = ' ';  // ' ' context, '-' removed, '+' added
    std::string text;
};

struct PatchHunk {
    std::vector<PatchHunkLine> lines;
};

enum class PatchOpKind { Add, Delete, Update };

struct PatchFileOp {
    PatchOpKind kind = PatchOpKind::Update;
    std::string path;                  // as written, trimmed
    std::vector<std::string> content;  // Add
    std::vector<PatchHunk> hunks;      // Update
};

struct PatchOutcome {
    bool ok = true;
    std::vector<std::string> files_touched;
    std::vector<std::string> checkpoints_created;
    std::string summary;
    std::string diff_preview;
};
const json::Record<PatchOutcome>& json_record(const PatchOutcome*);

// CR LF becomes LF, then the text is cut at LF; a final line break makes no
// empty last line.
std::vector<std::string> split_lines(std::string_view text);

// The file operations of a patch text, in text order.
Result<std::vector<PatchFileOp>> parse_patch(std::string_view text);

// The words of `line` (runs of non-white-space characters) joined by single
// spaces.
std::string collapse_whitespace(std::string_view line);

// The lowest position of `block` among `lines`: exact lines first, then
// lines trimmed at both ends, then lines with white space collapsed.
std::optional<size_t> locate_block(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& block);

// Applies the patch below `workspace_root`; checkpoints live below `data_dir`.
// The operations run in order; a failure stops the patch, leaving the
// operations before it done and checkpointed.
Result<PatchOutcome> apply_workspace_patch(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& workspace_root,
                                           std::string_view patch_text);

}  // namespace tq::workspace
