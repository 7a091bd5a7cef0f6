#pragma once
// The per-user private folder for lock files and local sockets.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tq::platform {

// Where to look: the value of XDG_RUNTIME_DIR (may be empty) and the shared
// temporary folder used when it is unusable.
struct RuntimeDirSources {
    std::string xdg_runtime_dir;
    std::filesystem::path tmp_base = "/tmp";
};

// $XDG_RUNTIME_DIR/tavro-qenta when that variable names an absolute folder;
// otherwise /tmp/tavro-qenta-$UID, which must be a real folder (not a link)
// of this user with mode exactly 0700. Created 0700 when missing.
Result<std::filesystem::path> private_runtime_dir();
Result<std::filesystem::path> private_runtime_dir(const RuntimeDirSources& sources);

}  // namespace tq::platform
