#pragma once
#include <filesystem>

namespace tq::workspace {

// The `workspace` folder of the data folder, created with its parents when
// missing. A creation failure is left for the first use to report.
std::filesystem::path default_workspace_dir(const std::filesystem::path& data_dir);

}  // namespace tq::workspace
