/*
 * Lists, loads and saves background images and videos, and offers the three operations as
 * commands. A scan walks the local folder and, if present, the legacy one, and turns each fitting
 * file into an item. Loading and saving first pass the name through the same name check and
 * extension lookup, and only then build a path from it. Files are typed by extension alone; their
 * content is never inspected. Saving writes only to the local folder, and no state is kept between
 * calls, so each scan reads the disk afresh.
 */
#include "core/wallpaper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/store_files.hpp"
#include "platform/known_folders.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalSource = "local";
constexpr std::string_view kLegacySource = "legacy";
constexpr std::string_view kLegacyPrefix = "bg-";
constexpr std::string_view kBadName = "非法壁纸文件名";

struct TypeRow {
    std::string_view ext;
    WallpaperType type;
};
// The lookup compares against a lower-cased extension, so a new row must be lower case and without
// the dot. The views point at string literals, so a copied type stays valid for the whole run.
constexpr std::array<TypeRow, 7> kTypes = {{
    {"jpg", {"image/jpeg", "image"}},
    {"jpeg", {"image/jpeg", "image"}},
    {"png", {"image/png", "image"}},
    {"gif", {"image/gif", "image"}},
    {"webp", {"image/webp", "image"}},
    {"mp4", {"video/mp4", "video"}},
    {"webm", {"video/webm", "video"}},
}};

fs::path local_dir(const fs::path& data_dir) { return data_dir / "wallpapers"; }

// The id is formatted before the name is moved away; swapping those two lines would leave the id
// without its name. Source "local" and name "sea.png" give "local:sea.png".
WallpaperItem make_item(std::string_view source, std::string name, WallpaperType type, uint64_t size) {
    WallpaperItem item;
    item.id = fmt::format("{}:{}", source, name);
    item.name = std::move(name);
    item.kind = std::string(type.kind);
    item.mime = std::string(type.mime);
    item.size_bytes = size;
    item.source = std::string(source);
    return item;
}

// Every problem only makes the list shorter.
void scan_folder(const fs::path& folder, std::string_view source, bool legacy_only,
                 std::vector<WallpaperItem>& out) {
    // A folder that is missing or cannot be opened sets the code instead of throwing, and adds
    // nothing to the list.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto& entry = *it;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec)) continue;
        // The prefix and type tests run on the cleaned name, the same text the item will carry.
        std::string name = util::sanitize_utf8(entry.path().filename().string());
        if (legacy_only && !name.starts_with(kLegacyPrefix)) continue;
        auto type = wallpaper_mime(name);
        if (!type) continue;
        uint64_t size = entry.file_size(entry_ec);
        // Empty files are left out as well as oversized ones, matching the 1 byte to 24 MB range
        // that saving accepts.
        if (entry_ec || size == 0 || size > kWallpaperMaxBytes) continue;
        out.push_back(make_item(source, std::move(name), *type, size));
    }
}

// Reads the whole file in 64 KB pieces. The size is tested before opening, to turn away a large
// file early, and again after each piece, so the buffer passes the limit by at most one piece.
Result<std::string> read_wallpaper(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("读取壁纸失败: {}", std::strerror(errno)));
    if (static_cast<uint64_t>(st.st_size) > kWallpaperMaxBytes) return fail("壁纸文件超过 24MB 限制");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("读取壁纸字节失败: {}", std::strerror(errno)));
    std::string bytes;
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the call before any data came; the read is simply repeated.
            if (errno == EINTR) continue;
            // Closing may change errno, so the cause is kept first for the message.
            int err = errno;
            ::close(fd);
            return fail(fmt::format("读取壁纸字节失败: {}", std::strerror(err)));
        }
        if (n == 0) break;
        bytes.append(buf.data(), static_cast<size_t>(n));
        // The file may have grown since it was measured.
        if (bytes.size() > kWallpaperMaxBytes) {
            ::close(fd);
            return fail("壁纸文件超过 24MB 限制");
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace

Result<std::string> check_wallpaper_name(std::string_view name) {
    std::string trimmed = util::trim(name);
    // The length 3 is needed to put the NUL in the set; without it the literal would end at the
    // backslash. Two dots are refused anywhere, so "a..b.png" fails too.
    if (trimmed.empty() || trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
        trimmed.find("..") != std::string::npos)
        return fail(std::string(kBadName));
    return trimmed;
}

// Only the text after the last dot counts: "sea.old.PNG" is looked up as "png", while "sea." gives
// an empty extension that matches no row.
std::optional<WallpaperType> wallpaper_mime(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string ext = util::to_lower_ascii(file_name.substr(dot + 1));
    for (const auto& row : kTypes) {
        if (row.ext == ext) return row.type;
    }
    return std::nullopt;
}

std::optional<fs::path> legacy_wallpaper_dir() {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    fs::path dir = *roaming / "Tavro" / "media";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

json::Json serialize_wallpaper_item(const WallpaperItem& item) {
    json::Json j = json::Json::object();
    j["id"] = item.id;
    j["name"] = item.name;
    j["kind"] = item.kind;
    j["mime"] = item.mime;
    j["sizeBytes"] = item.size_bytes;
    j["source"] = item.source;
    return j;
}

std::vector<WallpaperItem> wallpaper_scan_local(const fs::path& data_dir) {
    std::vector<WallpaperItem> items;
    scan_folder(local_dir(data_dir), kLocalSource, false, items);
    if (auto legacy = legacy_wallpaper_dir()) scan_folder(*legacy, kLegacySource, true, items);
    // Plain byte order already puts "legacy" before "local", since 'e' sorts before 'o'.
    std::sort(items.begin(), items.end(), [](const WallpaperItem& a, const WallpaperItem& b) {
        if (a.source != b.source) return a.source < b.source;
        return a.name < b.name;
    });
    return items;
}

// All checks of name, type and source come before the file is touched.
Result<WallpaperMedia> wallpaper_load_media(const fs::path& data_dir, std::string_view source,
                                            std::string_view name_in) {
    const std::string name = TRY(check_wallpaper_name(name_in));
    auto type = wallpaper_mime(name);
    if (!type) return fail("不支持的壁纸媒体格式");
    fs::path folder;
    if (source == kLocalSource) {
        folder = local_dir(data_dir);
    } else if (source == kLegacySource) {
        // Keeps loading to the same names a scan lists, so other files in that folder cannot be
        // read through this call.
        if (!name.starts_with(kLegacyPrefix)) return fail("旧版媒体目录仅允许读取 bg-* 壁纸文件");
        auto legacy = legacy_wallpaper_dir();
        if (!legacy) return fail("未找到旧版Tavro媒体目录");
        folder = *legacy;
    } else {
        return fail("未知壁纸来源");
    }
    const std::string bytes = TRY(read_wallpaper(folder / name));
    return WallpaperMedia{std::string(type->kind), std::string(type->mime), util::base64_encode(bytes)};
}

Result<WallpaperItem> wallpaper_save_local(const fs::path& data_dir, std::string_view name_in,
                                           std::string_view base64_data) {
    const std::string name = TRY(check_wallpaper_name(name_in));
    auto type = wallpaper_mime(name);
    if (!type) return fail("仅支持 JPG / PNG / WebP / GIF / MP4 / WebM 壁纸");
    // A data URL's header ends at the first comma.
    if (auto comma = base64_data.find(','); comma != std::string_view::npos) base64_data.remove_prefix(comma + 1);
    // Base64 has no comma in its alphabet, so bare data arrives here whole, while
    // "data:image/png;base64,AAAA" arrives as "AAAA".
    auto bytes = util::base64_decode(util::trim_view(base64_data));
    if (!bytes) return fail(fmt::format("壁纸编码解析失败: {}", bytes.error()));
    // The limit applies to decoded bytes. Base64 spends 4 characters on 3 bytes, so a file of
    // exactly 24 MB comes in as 32 MB of text.
    if (bytes->empty() || bytes->size() > kWallpaperMaxBytes) return fail("壁纸大小必须在 1B ~ 24MB 之间");
    const fs::path folder = local_dir(data_dir);
    std::error_code ec;
    // A folder that already exists is no error, so this can run on every save.
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("创建壁纸目录失败: {}", ec.message()));
    // Through a temporary file, so a failed write never spoils the wallpaper
    // saved earlier under the same name.
    auto written = write_file_atomic(folder / name, *bytes);
    if (!written) return fail(fmt::format("保存壁纸失败: {}", written.error()));
    return make_item(kLocalSource, name, *type, bytes->size());
}

// A failing TRY inside a handler ends it at once with that error as the command's result. The scan
// has no such exit: with nothing found it answers an empty array.
void register_wallpaper_commands(CommandTable& table) {
    table.add("wallpaper_scan_local", [](AppState& state, const Args&) -> Result<Json> {
        Json list = Json::array();
        for (const auto& item : wallpaper_scan_local(state.data_dir)) list.push_back(serialize_wallpaper_item(item));
        return list;
    });
    table.add("wallpaper_load_media", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string source = TRY(args.text("source"));
        const std::string name = TRY(args.text("name"));
        const WallpaperMedia media = TRY(wallpaper_load_media(state.data_dir, source, name));
        Json reply = Json::object();
        reply["kind"] = media.kind;
        reply["mime"] = media.mime;
        reply["base64"] = media.base64;
        return reply;
    });
    table.add("wallpaper_save_local", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string name = TRY(args.text("name"));
        const std::string data = TRY(args.text("base64Data"));
        return serialize_wallpaper_item(TRY(wallpaper_save_local(state.data_dir, name, data)));
    });
}

}  // namespace tq::core
