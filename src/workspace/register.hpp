#pragma once
// Binds the workspace, sandbox and terminal commands to the application
// state: each command copies the workspace root from the settings when it
// starts, so a new root takes effect at the next command.
#include <filesystem>
#include <memory>

#include "core/dispatcher.hpp"
#include "workspace/folder_picker.hpp"

namespace tq::workspace {

// The setting workspaceRoot, copied under the settings lock.
std::filesystem::path workspace_root(core::AppState& state);

// The folder dialog the shell provides; null puts back the stand-in, which
// reports that no dialog can be shown.
void install_folder_picker(std::shared_ptr<FolderPicker> picker);

inline constexpr std::string_view kNoFolderDialogText =
    "no folder dialog is available in this session";

void register_workspace_commands(core::CommandTable& table);

}  // namespace tq::workspace
