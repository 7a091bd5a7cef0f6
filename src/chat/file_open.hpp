#pragma once
// The file cards' buttons: open or reveal a workspace file, and copy one
// into the user's download folder without overwriting anything there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::chat {

struct OpenedFile {
    std::string path;  // absolute, as text (invalid UTF-8 replaced)
    bool revealed = false;
};

struct DownloadedFile {
    std::string saved_path;
    std::string file_name;
    uint64_t bytes = 0;
};

// Opens the file or folder with its default application, or shows it in the
// file manager when `reveal` is true or when opening it could run it.
Result<OpenedFile> open_workspace_file(const std::filesystem::path& workspace_root,
                                       std::string_view rel_path, bool reveal);

// Copies a workspace file into `downloads` (nullopt: the user's download
// folder) under its own name or the first free numbered one.
Result<DownloadedFile> download_workspace_file(
    const std::filesystem::path& workspace_root, std::string_view rel_path,
    std::optional<std::filesystem::path> downloads = std::nullopt);

}  // namespace tq::chat
