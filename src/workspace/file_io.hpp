#pragma once
// Whole-file reads and confined writes shared by the patch engine and the
// checkpoints, with errors in the caller's own wording.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/workspace_path.hpp"
#include "util/result.hpp"

namespace tq::workspace {

// The file's bytes; the error is the system's description alone.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// A workspace file's bytes through the workspace road: regular files only.
// The error is the system's description alone, or the road's refusal.
Result<std::string> read_workspace_bytes(const core::WorkspaceRoot& ws, std::string_view rel);

// The system's description of an errno value.
std::string system_error_text(int err);

// Writes `bytes` as the whole file `rel` beneath `root`, creating its parent
// folders, with every step resolved beneath the root. A failure to create a
// folder is reported as `mkdir_text`, a failed write as `write_text` (each
// with one "{}" for the system error); refusals of the confinement are passed
// on word for word.
Status write_confined_file(const std::filesystem::path& root, std::string_view rel,
                           std::string_view bytes, std::string_view mkdir_text,
                           std::string_view write_text);

}  // namespace tq::workspace
