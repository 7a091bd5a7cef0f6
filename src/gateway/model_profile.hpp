#pragma once
// Model profiles (models.json). A profile never holds its key: the key lives
// in the secret store under model_key_secret_name(id) and the profile carries
// only the presence flag.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::gateway {

inline constexpr std::string_view kModelsFileName = "models.json";

struct ModelProfile {
    std::string id;
    std::string name;
    std::string kind;  // openai, anthropic, responses, ollama, comfyui
    std::string base_url;
    std::string model;
    float temperature = 0.3f;
    bool active = false;
    bool has_api_key = false;
    std::string tier;  // standard, strong, cheap or empty
    double cost_per_1k_usd = 0;
    // A key is stored, for another address: set from the secret store, not
    // stored with the record.
    bool key_elsewhere = false;
    // The stored entry opens for no one: set from the secret store too.
    bool key_damaged = false;
    // Why a stored key opens for no one, when more than damage can be told:
    // "otherKey" (sealed under another machine's, account's or key file's
    // key) or "keyFile" (this user's key file cannot be read); set from the
    // secret store too, and sent only when set.
    std::string key_fault{};

    bool operator==(const ModelProfile&) const = default;
};
const json::Record<ModelProfile>& json_record(const ModelProfile*);

// "model_key:{id}"
std::string model_key_secret_name(std::string_view id);

// The three profiles used when models.json is missing or holds none.
std::vector<ModelProfile> default_model_profiles();

// Reads the file form; a profile missing id, name, kind, baseUrl or model, a
// duplicate member or a wrong type fails the whole list.
Result<std::vector<ModelProfile>> read_model_profiles_text(std::string_view text);

// One profile in the file's member order.
json::Json serialize_model_profile(const ModelProfile& p);
// The "models" member of a reply: one compact array, file member order.
std::string serialize_models_entry(const std::vector<ModelProfile>& profiles);

// The value form for snapshots and undo: keys in ascending order, the
// temperature widened to double as it stands, non-finite numbers as null.
json::Json model_profile_to_json(const ModelProfile& p);
json::Json model_profile_to_json(const std::vector<ModelProfile>& profiles);

// Writes the list in the file form (pretty array, "[]" when empty) through
// the atomic write. Errors: "序列化失败: {}" or the atomic write's texts.
Status save_model_profiles_to(const std::filesystem::path& file,
                              const std::vector<ModelProfile>& profiles);
// save_model_profiles_to models.json in the data folder.
Status save_models_file(const std::filesystem::path& data_dir,
                        const std::vector<ModelProfile>& profiles);

}  // namespace tq::gateway
