#pragma once
// The page's workspace file commands as thin functions over the workspace
// root; the command table binds them to the application state.
#include <filesystem>

#include "core/dispatcher.hpp"
#include "workspace/folder_picker.hpp"

namespace tq::workspace {

using core::Args;
using core::Json;

Result<Json> cmd_workspace_list(const std::filesystem::path& root, const Args& args);
Result<Json> cmd_workspace_read(const std::filesystem::path& root, const Args& args);
Result<Json> cmd_workspace_write(const std::filesystem::path& root, const Args& args);
Result<Json> cmd_workspace_search(const std::filesystem::path& root, const Args& args);
Result<Json> cmd_workspace_pack_zip(const std::filesystem::path& root, const Args& args);
Result<Json> cmd_pick_workspace_folder(FolderPicker& picker, const Args& args);

}  // namespace tq::workspace
