#pragma once
// Wallpaper files: the user's own in <data>/wallpapers and the older
// edition's backgrounds ("bg-*") read in place from its media folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {

class CommandTable;

inline constexpr uint64_t kWallpaperMaxBytes = 24ull * 1024 * 1024;

struct WallpaperType {
    std::string_view mime;
    std::string_view kind;  // "image" or "video"
};

struct WallpaperItem {
    std::string id;  // "local:{name}" or "legacy:{name}"
    std::string name;
    std::string kind;
    std::string mime;
    uint64_t size_bytes = 0;
    std::string source;  // "local" or "legacy"
};

struct WallpaperMedia {
    std::string kind;
    std::string mime;
    std::string base64;
};

// The trimmed name, or "非法壁纸文件名" when it is empty or could leave the folder.
Result<std::string> check_wallpaper_name(std::string_view name);
// By the extension, ASCII case ignored; nothing for a type that is no wallpaper.
std::optional<WallpaperType> wallpaper_mime(std::string_view file_name);
// <roaming app data>/Tavro/media when it is a folder.
std::optional<std::filesystem::path> legacy_wallpaper_dir();
json::Json serialize_wallpaper_item(const WallpaperItem& item);

// Legacy items first, then local ones, each by name; never fails.
std::vector<WallpaperItem> wallpaper_scan_local(const std::filesystem::path& data_dir);
Result<WallpaperMedia> wallpaper_load_media(const std::filesystem::path& data_dir, std::string_view source,
                                            std::string_view name);
Result<WallpaperItem> wallpaper_save_local(const std::filesystem::path& data_dir, std::string_view name,
                                           std::string_view base64_data);

// wallpaper_scan_local, wallpaper_load_media, wallpaper_save_local.
void register_wallpaper_commands(CommandTable& table);

}  // namespace tq::core
