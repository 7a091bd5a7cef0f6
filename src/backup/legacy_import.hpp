#pragma once
// Carrying over the data folder of the previous desktop edition: model
// profiles with their keys, MCP servers, HTTP tools, memories and the user
// profile. The old folder is only read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/held_records.hpp"
#include "gateway/model_profile.hpp"
#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
class SecretStore;
}  // namespace tq::core
namespace tq::memory {
class MemoryStore;
}

namespace tq::backup {

// Written into the data folder once the start-up import has run there.
inline constexpr std::string_view kLegacyImportDoneFile = "legacy_import.done";

struct LegacyImportReport {
    std::string sourceDir;
    // Models that entered the list; those held wait for the user (heldModels).
    uint64_t importedModels = 0, heldModels = 0, updatedKeys = 0, importedMcp = 0, importedHttpTools = 0, importedNotes = 0;
    bool importedUserProfile = false;
    // A profile that differs from this machine's waits for the user to take it.
    bool heldUserProfile = false;
    std::string activeModelId;
    std::vector<std::string> warnings;
};
const json::Record<LegacyImportReport>& json_record(const LegacyImportReport*);

struct LegacyImport {
    LegacyImportReport report;
    std::vector<gateway::ModelProfile> models;
    mcp::McpServerList mcp_servers;
    tools::HttpToolList http_tools;
    // Models at an address new to this machine and tools new to it, as a
    // restore holds them.
    std::vector<HeldItem> held;
    // The notes it added: their text came from that folder, not from the user.
    std::vector<std::string> notes;
};

// Folders holding device.json first, then those with only providers.json,
// config.json or mcp.json.
std::vector<std::string> detect_legacy_dirs();
// A file of the folder being imported, read as it stands: nothing is ever
// written beside it. Nothing when it is absent, no plain file, unreadable,
// over the store cap (then said in `warnings`) or not UTF-8.
std::optional<std::string> read_legacy_text(const std::filesystem::path& path,
                                            std::vector<std::string>& warnings);
std::optional<json::Json> read_legacy_json(const std::filesystem::path& path,
                                           std::vector<std::string>& warnings);
std::string legacy_slug(std::string_view text);

// `still_held`: the entries a restore or import holds now, whose records in
// the lists given are not this machine's own.
Result<LegacyImport> import_legacy_data(const std::string& folder, std::vector<gateway::ModelProfile> models,
                                        mcp::McpServerList mcp_servers, tools::HttpToolList http_tools,
                                        memory::MemoryStore* memory, core::SecretStore& secrets,
                                        const std::vector<HeldItem>& still_held = {});

// The page's import: lists written and swapped one after another.
Result<LegacyImportReport> legacy_import_data(core::AppState& state, std::string_view source_dir);

// The start-up import: once per data folder, from the first detected folder,
// unless TAVRO_QENTA_DATA_DIR is set or a model already has a key.
void auto_import_legacy(core::AppState& state);

}  // namespace tq::backup
