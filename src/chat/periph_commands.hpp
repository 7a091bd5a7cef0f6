#pragma once
// Thin command handlers for file cards and speech: they read arguments,
// call the module and shape the reply.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"
#include "util/result.hpp"

namespace tq::chat {

using Json = nlohmann::ordered_json;

Result<Json> open_workspace_file_cmd(const std::filesystem::path& workspace_root,
                                     const core::Args& args);
Result<Json> download_workspace_file_cmd(const std::filesystem::path& workspace_root,
                                         const core::Args& args);
Result<Json> voice_status_cmd(const core::Args& args);
Result<Json> voice_speak_cmd(const core::Args& args);
Result<Json> voice_stop_cmd(const core::Args& args);
Result<Json> voice_listen_cmd(const core::Args& args);

// Binds the handlers above to the application state.
void register_periph_commands(core::CommandTable& table);

}  // namespace tq::chat
