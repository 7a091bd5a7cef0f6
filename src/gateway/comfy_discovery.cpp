/*
 * Looks for ComfyUI in two ways, on disk and over HTTP, and merges both into one status row.
 * detect_comfyui drives it: the candidate folders are narrowed to one install, whose weight files
 * fill the model list before the network is touched, so an offline row can still name models. The
 * statistics request then decides whether the row is online and supplies the note. Only after that
 * is the server's checkpoint list fetched and added to the names from disk.
 */
#include "gateway/comfy_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::gateway {

namespace fs = std::filesystem;

namespace {

// The two requests run one after the other, so their limits add up to 4.2 s; when the first fails,
// the second is not sent.
constexpr auto kStatsLimit = std::chrono::milliseconds(1200);
constexpr auto kCheckpointsLimit = std::chrono::milliseconds(3000);
constexpr size_t kLocalWeightLimit = 32;
constexpr size_t kServerCheckpointLimit = 48;

// The error_code overloads turn an unreadable path into a plain "no" instead of an exception;
// is_dir does the same.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A variable set to an empty string counts as unset, so an empty USERPROFILE still lets HOME be
// tried.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool is_2xx(int status) { return status >= 200 && status < 300; }

}  // namespace

std::vector<fs::path> comfy_install_candidates() {
    std::vector<fs::path> out;
    if (auto dir = env_text("TAVRO_COMFY_DIR")) {
        std::string t = util::trim(*dir);
        if (!t.empty()) out.emplace_back(t);
    }
    auto home = env_text("USERPROFILE");
    if (!home) home = env_text("HOME");
    if (home) {
        out.push_back(fs::path(*home) / "ComfyUI_windows_portable");
        out.push_back(fs::path(*home) / "ComfyUI");
    }
    return out;
}

// The first match wins, so the order of the candidates is their priority.
std::optional<fs::path> find_comfy_install(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        // Accepts a folder that wraps a "ComfyUI" directory, the program folder itself, or a
        // wrapper that so far holds only a checkpoints folder.
        if (is_file(c / "ComfyUI" / "main.py") || is_file(c / "main.py") ||
            is_dir(c / "ComfyUI" / "models" / "checkpoints")) {
            return c;
        }
    }
    return std::nullopt;
}

std::vector<std::string> scan_comfy_weights(const fs::path& install) {
    static const std::vector<fs::path> folders = {
        fs::path("ComfyUI") / "models" / "checkpoints",
        fs::path("models") / "checkpoints",
        fs::path("ComfyUI") / "models" / "diffusion_models",
        fs::path("ComfyUI") / "models" / "unet",
    };
    std::set<std::string> names;  // byte order, each once
    for (const auto& sub : folders) {
        std::error_code ec;
        fs::directory_iterator it(install / sub, ec);
        // An install normally has just some of these folders, so one that can't be opened is
        // skipped and the rest are still scanned.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (!is_file(it->path())) continue;
            // Lower-casing lets "MODEL.CKPT" pass the comparison; the stored name keeps its own
            // case.
            std::string ext = util::to_lower_ascii(it->path().extension().string());
            if (ext != ".safetensors" && ext != ".ckpt" && ext != ".gguf") continue;
            std::string name = it->path().filename().string();
            if (!util::is_valid_utf8(name)) continue;
            names.insert(std::move(name));
        }
    }
    std::vector<std::string> out(names.begin(), names.end());
    // The cut comes after sorting, so the same files always give the same 32 names; in byte order
    // "Zeta" comes before "alpha".
    if (out.size() > kLocalWeightLimit) out.resize(kLocalWeightLimit);
    return out;
}

// "cuda:0 RTX 4090 : native" is cut at " : " to "cuda:0 RTX 4090", then loses its first word
// because that contains a colon, leaving "RTX 4090". A bare "cuda:0" gives an empty label, and
// "GPU" stays as it is.
std::string comfy_gpu_label(std::string_view device_name) {
    std::string_view label = device_name;
    if (auto cut = label.find(" : "); cut != std::string_view::npos) label = label.substr(0, cut);
    const auto blank = label.find(' ');
    const std::string_view first = label.substr(0, blank);
    if (first.find(':') != std::string_view::npos) {
        label = blank == std::string_view::npos ? std::string_view{} : label.substr(blank + 1);
    }
    return util::trim(label);
}

LocalEngineStatus detect_comfyui(const util::HttpClient& http, std::string_view address) {
    LocalEngineStatus row{"comfyui", "ComfyUI（本机生图/视频）", "comfyui", trim_base_url(address), false, {}, ""};
    const auto install = find_comfy_install(comfy_install_candidates());
    if (install) row.models = scan_comfy_weights(*install);

    util::HttpRequest stats_req;
    stats_req.url = row.baseUrl + "/system_stats";
    stats_req.reach = util::Reach::UserConfigured;  // the local engine's address
    stats_req.total_timeout = kStatsLimit;
    auto stats = http.send(stats_req);
    if (!stats || !is_2xx(stats->status)) {
        row.note = install ? fmt::format("本机已安装 {}（待启动 :8188）", install->string())
                           : std::string("未检测到监听端口或本机安装目录");
        return row;
    }
    row.online = true;
    auto parsed = json::parse(stats->body);
    // A body that can't be parsed becomes null; the row stays online with the label "GPU" and no
    // memory figure.
    const json::Json body = parsed ? std::move(*parsed) : json::Json();
    std::string label = "GPU";
    std::string memory;
    if (body.is_object()) {
        const auto name_ptr = json::Json::json_pointer("/devices/0/name");
        const auto vram_ptr = json::Json::json_pointer("/devices/0/vram_total");
        if (body.contains(name_ptr) && body.at(name_ptr).is_string()) label = body.at(name_ptr).get<std::string>();
        // The byte count is divided by 2^30, so 25769803776 becomes "24.0GB"; a negative,
        // fractional or missing value leaves the memory out.
        if (body.contains(vram_ptr) && body.at(vram_ptr).is_number_unsigned()) {
            memory = fmt::format("{:.1f}GB", static_cast<double>(body.at(vram_ptr).get<uint64_t>()) /
                                                 static_cast<double>(1ull << 30));
        }
    }
    label = comfy_gpu_label(label);
    const std::string folder = install ? fmt::format(" · {}", install->string()) : std::string();
    row.note = util::trim(fmt::format("本机生图在线 · {} {}{}", label, memory, folder));

    util::HttpRequest ckpt_req;
    ckpt_req.url = row.baseUrl + "/object_info/CheckpointLoaderSimple";
    ckpt_req.reach = util::Reach::UserConfigured;
    ckpt_req.total_timeout = kCheckpointsLimit;
    auto ckpt = http.send(ckpt_req);
    // A failure from here on leaves the row online with just the names found on disk.
    if (ckpt && is_2xx(ckpt->status)) {
        auto list = json::parse(ckpt->body);
        const auto ptr = json::Json::json_pointer("/CheckpointLoaderSimple/input/required/ckpt_name/0");
        if (list && list->is_object() && list->contains(ptr) && list->at(ptr).is_array()) {
            size_t taken = 0;
            for (const auto& v : list->at(ptr)) {
                if (taken >= kServerCheckpointLimit) break;
                if (!v.is_string()) continue;
                std::string name = util::trim(v.get<std::string>());
                if (name.empty()) continue;
                // Counted before the duplicate check, so names already found on disk use up the 48
                // too; the list can reach 32 + 48 = 80 entries.
                ++taken;
                if (std::find(row.models.begin(), row.models.end(), name) == row.models.end()) {
                    row.models.push_back(std::move(name));
                }
            }
        }
    }
    return row;
}

}  // namespace tq::gateway
