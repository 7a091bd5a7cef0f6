#pragma once
// The user's standard folders, from the XDG base-directory settings.
// Relative XDG values are ignored, as the XDG rules require.
#include <filesystem>
#include <optional>

namespace tq::platform {

// $HOME when absolute, else the password database. Empty when neither says.
std::optional<std::filesystem::path> profile_dir();
// Data that follows the user: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Data that stays on this machine: $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> local_app_data_dir();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_dir();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_dir();
// XDG_DOWNLOAD_DIR from user-dirs.dirs in the config folder, else ~/Downloads.
// The folder may not exist yet.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace tq::platform
