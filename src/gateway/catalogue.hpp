#pragma once
// The built-in provider catalogue and turning one of its rows into a model
// profile ("preset-{id}").
#include <optional>
#include <string>
#include <vector>

#include "gateway/model_profile.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::gateway {

struct ProviderCatalogItem {
    std::string id;
    std::string name;
    std::string wire = "chat";  // chat, anthropic, image, agent
    bool openaiCompat = true;
    std::string baseUrl;
    std::string model;
    std::string keyUrl;
    std::vector<std::string> goodAt;
    std::string note;
    std::string tier;
};
const json::Record<ProviderCatalogItem>& json_record(const ProviderCatalogItem*);

// The catalogue, read once per process; empty when the stored text is unreadable.
std::vector<ProviderCatalogItem> provider_catalog_rows();
json::Json provider_catalog_json();

// The profile a row becomes, before any list is touched. Errors: the unknown
// preset and the missing base URL texts.
Result<ModelProfile> preset_profile(const std::vector<ProviderCatalogItem>& rows,
                                    const std::string& preset_id,
                                    const std::optional<std::string>& base_url_override,
                                    const std::optional<std::string>& model_override);

// Stores the key when given, replaces or appends "preset-{id}", writes
// models.json; answers the whole profile list.
Result<std::vector<ModelProfile>> install_provider_preset(
    core::AppState& state, const std::string& preset_id, const std::optional<std::string>& api_key,
    const std::optional<std::string>& base_url_override,
    const std::optional<std::string>& model_override);

}  // namespace tq::gateway
