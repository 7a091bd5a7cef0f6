#pragma once
// Finding a local ComfyUI: its install folder and weight files on disk, and
// the running server's state, graphics card and checkpoint list.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "gateway/engine_probe.hpp"

namespace tq::gateway {

// TAVRO_COMFY_DIR (trimmed, when not blank), then the home folder's
// "ComfyUI_windows_portable" and "ComfyUI".
std::vector<std::filesystem::path> comfy_install_candidates();
std::optional<std::filesystem::path> find_comfy_install(const std::vector<std::filesystem::path>& candidates);
// Weight file names below an install folder: unique, byte order, the first 32.
std::vector<std::string> scan_comfy_weights(const std::filesystem::path& install);
// "本机生图在线 · {label} {memory}{folder}" pieces: the card label of a
// statistics device name.
std::string comfy_gpu_label(std::string_view device_name);

// Never fails: an unreachable server gives an offline row.
LocalEngineStatus detect_comfyui(const util::HttpClient& http, std::string_view address);

}  // namespace tq::gateway
