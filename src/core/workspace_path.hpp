#pragma once
// Confinement of outside-supplied relative paths to the workspace root.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tq::core {

// Resolves `rel` inside `root` (created when missing) or refuses it with an
// "ERR_PATH_ESCAPE" message. The answer is the resolved root joined with the
// plain parts of `rel`; links inside the workspace keep their own names.
Result<std::filesystem::path> confine_workspace_path(const std::filesystem::path& root,
                                                     std::string_view rel);

// Confines `rel`, creates its missing parent folders and writes `bytes` as the
// whole file. Every step resolves beneath the root, so a link swapped in after
// the check cannot lead the write outside. Answers the number of bytes written.
Result<size_t> write_workspace_file(const std::filesystem::path& root, std::string_view rel,
                                    std::string_view bytes);

}  // namespace tq::core
