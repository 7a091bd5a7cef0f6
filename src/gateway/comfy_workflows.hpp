#pragma once
// Node graphs for a local ComfyUI server: the weight files its loader nodes
// offer, the engine and graph chosen from a profile's model name, and the
// reading of a finished job's history entry. Nothing here submits or waits.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.hpp"
#include "util/result.hpp"

namespace tq::gateway {

using Json = nlohmann::ordered_json;

// The choices of five loader inputs, in the server's order.
struct ComfyWeights {
    std::vector<std::string> checkpoints;  // CheckpointLoaderSimple.ckpt_name
    std::vector<std::string> unets;        // UNETLoader.unet_name
    std::vector<std::string> gguf_unets;   // UnetLoaderGGUF.unet_name
    std::vector<std::string> clips;        // CLIPLoader.clip_name
    std::vector<std::string> vaes;         // VAELoader.vae_name
};

struct ComfyWorkflow {
    Json graph;  // API workflow format: node id -> {class_type, inputs}
    std::string engine_label;
};

struct ComfyOutputFile {
    std::string filename;
    std::string subfolder;
    std::string type;
    bool operator==(const ComfyOutputFile&) const = default;
};

// GET {base}/object_info/{node_class} (4 s); every failure is an empty list.
std::vector<std::string> comfy_list_weights(const util::HttpClient& client, std::string_view base_url,
                                            std::string_view node_class,
                                            std::string_view input_name);
// The five listings, run at once.
ComfyWeights comfy_loader_nodes(const util::HttpClient& client, std::string_view base_url);

// The first name holding a keyword (keywords in order of preference, names
// ASCII-lower-cased), else the first name; none for an empty list.
std::optional<std::string> pick_weight(const std::vector<std::string>& names,
                                       const std::vector<std::string_view>& keywords);
Result<std::string> require_flux_vae(const std::optional<std::string>& name);

// The graph for `model_name` and the prompt, or the message telling the user
// what is missing. `seed` replaces the clock-derived seed (tests).
Result<ComfyWorkflow> build_comfy_workflow(std::string_view model_name, std::string_view prompt,
                                           const ComfyWeights& weights,
                                           std::optional<uint64_t> seed = std::nullopt);
// (seconds ^ nanoseconds) * 57119440685 + 1, modulo 2^36.
uint64_t comfy_seed_from_clock();

std::optional<ComfyOutputFile> parse_comfy_outputs(const Json& history_entry);
// Compact JSON cut to 260 characters; none for an absent value.
std::optional<std::string> short_error_text(const Json* value);
std::string comfy_error_or_default(const std::optional<std::string>& text);

}  // namespace tq::gateway
