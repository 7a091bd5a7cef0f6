#pragma once
// The key-less built-in tools: their declarations for models, the dispatcher
// that runs one by its canonical name, and the page's tool-tester command.
#include <filesystem>
#include <string_view>

#include "core/dispatcher.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::core {
class SecretStore;
}

namespace tq::tools {

// The fourteen declarations, cli_probe first and npm_package last.
json::Json builtin_tool_schemas();

// Canonical names only. Never fails as a call: {"error", "ok": false} carries
// every failure, "未知内置免密工具: {}" any name it does not run.
json::Json dispatch_builtin_tool(std::string_view name, const json::Json& args,
                                 const std::filesystem::path& workspace_root,
                                 const util::HttpClient& http, core::SecretStore* secrets);

// run_builtin_tool_cmd
void register_commands(core::CommandTable& table);

}  // namespace tq::tools
