/*
 * Derives the default workspace path and tries to create it, with filesystem errors swallowed
 * through `ec`.
 */
#include "workspace/default_dir.hpp"

#include <system_error>

namespace tq::workspace {

std::filesystem::path default_workspace_dir(const std::filesystem::path& data_dir) {
    auto dir = data_dir / "workspace";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace tq::workspace
