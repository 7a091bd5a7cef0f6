#pragma once
// Which model names an endpoint really serves and whether the configured one
// is among them: a local ComfyUI, the Ollama tag list, the native Gemini
// list, the OpenAI-compatible or Messages "/models" lists, and at last a
// small built-in list of well-known names of five vendors.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
class Args;
}  // namespace tq::core

namespace tq::gateway {

struct DiscoveryRequest {
    std::string profileId;
    std::string providerName;
    std::string kind;
    std::string baseUrl;
    std::string currentModel;
    std::optional<std::string> apiKey;
};

struct DiscoveredModel {
    std::string id;
    std::string ownedBy;
    std::optional<uint64_t> contextLength;  // left out of the JSON when unknown
    bool freeTier = false;
};

struct ProviderModelsReport {
    std::string profileId;
    std::string providerName;
    std::string endpointUsed;
    std::string source;  // comfyui_checkpoints, ollama_tags, gemini_native, live_api, fallback_catalog
    uint64_t totalCount = 0;
    std::string activeModel;
    bool activeModelValid = false;
    uint64_t latencyMs = 0;
    std::vector<DiscoveredModel> models;
    std::string note;
};
json::Json provider_models_json(const ProviderModelsReport& report);

inline constexpr std::string_view kGeminiModelsUrl =
    "https://generativelanguage.googleapis.com/v1beta/models?pageSize=100";

// Fixed public endpoints (the Gemini list) are fetched from the URL this
// answers; reports keep naming the public URL. The default answers the URL.
using EndpointResolver = std::function<std::string(const std::string& url)>;
void set_endpoint_resolver(EndpointResolver resolver);
std::string resolve_endpoint(const std::string& url);

std::vector<DiscoveredModel> parse_model_list(const json::Json& value, bool strip_prefix);
void sort_discovered_models(std::vector<DiscoveredModel>& models, std::string_view current_model);
bool is_comfyui_endpoint(std::string_view kind, std::string_view base_url);
// The "/models" URLs tried for a normalised base, in order.
std::vector<std::string> live_model_list_candidates(const std::string& base, bool messages_shape);

Result<ProviderModelsReport> fetch_models_for_provider(const DiscoveryRequest& request,
                                                       const util::HttpClient& http);

// Resolves the endpoint from the arguments and the saved profile. A saved
// key goes only to the saved profile's own scheme, host and port.
Result<DiscoveryRequest> resolve_discovery_request(core::AppState& state, const core::Args& args);

// Milliseconds of a monotonic span, whole seconds and the truncated rest.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace tq::gateway
