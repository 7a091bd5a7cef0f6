#pragma once
// Bringing models that run on this machine into the profile list: one model
// of a local engine, or every pulled Ollama model.
#include <string>
#include <string_view>
#include <vector>

#include "gateway/engine_probe.hpp"
#include "gateway/model_profile.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::gateway {

struct OllamaImportReport {
    bool online = true;
    std::vector<std::string> discovered;
    uint64_t importedCount = 0;
    std::vector<ModelProfile> models;
};
json::Json ollama_import_json(const OllamaImportReport& report);

// "{engine}-{model}", first 40 characters, ASCII letters lower-cased, digits
// and "_" kept, everything else "-".
std::string local_engine_slug(std::string_view engine_name, std::string_view model);
// First 32 characters, ASCII letters and digits kept, everything else "-",
// leading and trailing "-" removed.
std::string ollama_slug(std::string_view model);
// `base` when no profile has it, else "{base}-2", "{base}-3" ...
std::string unique_profile_id(const std::vector<ModelProfile>& profiles, const std::string& base);

Result<std::vector<ModelProfile>> add_local_engine_profile(core::AppState& state,
                                                           std::string_view engine_name,
                                                           std::string_view base_url,
                                                           std::string_view model_name);

// Empties the memory store's embedding-model cache, then probes.
OllamaStatus check_ollama(core::AppState& state);

// The list edit of an import, on the list as given (no lock, no write).
uint64_t merge_ollama_models(std::vector<ModelProfile>& profiles, const std::vector<std::string>& names,
                             std::string_view probed_base);
Result<OllamaImportReport> import_ollama_models(core::AppState& state);

}  // namespace tq::gateway
