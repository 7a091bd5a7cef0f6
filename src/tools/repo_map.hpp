#pragma once
// The repository panel's symbol map: every call walks the workspace afresh,
// extracts top-level declarations of the known source kinds and ranks files
// by how widely their symbol names occur across the scanned texts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::tools {

// One regular file of the workspace walk. `dir_fd` is the open folder that
// holds it (valid during the visit only), `name` its name in that folder.
struct WorkspaceFile {
    const std::filesystem::path& path;
    std::string rel_path;  // "/"-separated, invalid UTF-8 replaced
    int dir_fd;
    std::string_view name;
};

inline constexpr size_t kWorkspaceWalkDepth = 6;

// Regular files below `root` in depth-first order: hidden names skipped, the
// ignore files honoured (git's only inside a work tree), links neither
// followed nor reported, six levels at most. The visitor answers false to stop.
void workspace_file_walk(const std::filesystem::path& root,
                         const std::function<bool(const WorkspaceFile&)>& visit);

struct RepoMapFile {
    std::string rel_path;
    std::string lang;
    uint64_t lines = 0;
    uint64_t rank = 0;
    std::vector<std::string> symbols;
};

struct RepoMapReport {
    uint64_t total_files = 0;
    uint64_t total_symbols = 0;
    std::string markdown_map;
    std::vector<RepoMapFile> files;
};

void to_json(nlohmann::ordered_json& j, const RepoMapFile& f);
void to_json(nlohmann::ordered_json& j, const RepoMapReport& r);

inline constexpr uint64_t kRepoMapDefaultFiles = 60;
inline constexpr size_t kRepoMapMaxRecorded = 320;
inline constexpr uint64_t kRepoMapMaxFileBytes = 524288;
inline constexpr size_t kRepoMapMaxSymbols = 24;

RepoMapReport build_repo_map(const std::filesystem::path& root, std::optional<uint64_t> max_files);

// The command: fails only when the root is not an existing folder.
Result<RepoMapReport> repo_map_generate(const std::filesystem::path& root,
                                        std::optional<uint64_t> max_files);

// Lines as an editor counts them: a final line break adds no empty line.
uint64_t count_text_lines(std::string_view text);

}  // namespace tq::tools
