#pragma once
// Probing the model engines that run on this machine: Ollama, ComfyUI and
// the usual OpenAI-compatible local servers. Every probe is one short
// request; an engine that does not answer is an offline row, never an error.
#include <optional>
#include <string>
#include <vector>

#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::gateway {

struct LocalEngineStatus {
    std::string id;
    std::string name;
    std::string kind;  // "ollama" or "comfyui"
    std::string baseUrl;
    bool online = false;
    std::vector<std::string> models;
    std::string note;
};
const json::Record<LocalEngineStatus>& json_record(const LocalEngineStatus*);

struct OllamaStatus {
    bool online = false;
    std::string baseUrl;
    std::vector<std::string> models;
    std::optional<std::string> error;  // null when online
};
const json::Record<OllamaStatus>& json_record(const OllamaStatus*);

struct LocalEngineRow {
    std::string id;
    std::string name;
    std::string base_url;
};
const std::vector<LocalEngineRow>& local_engine_catalog();

// Where each row of the engine catalogue and ComfyUI are looked for; tests
// point them at loopback stand-ins.
struct EngineProbeTargets {
    std::vector<LocalEngineRow> engines = local_engine_catalog();
    std::string comfy_url = "http://127.0.0.1:8188";
};

// White space at both ends, then every trailing "/".
std::string trim_base_url(std::string_view url);

OllamaStatus probe_ollama(const util::HttpClient& http, std::string_view address);
LocalEngineStatus probe_openai_compatible(const util::HttpClient& http, const LocalEngineRow& row);
// Ollama first, then ComfyUI and the catalogue servers at once; rows in the
// order Ollama, ComfyUI, then the catalogue's.
std::vector<LocalEngineStatus> probe_local_engines(const util::HttpClient& http,
                                                   std::string_view ollama_url,
                                                   const EngineProbeTargets& targets = {});

}  // namespace tq::gateway
