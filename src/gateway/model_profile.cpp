/*
 * Turns model profiles into JSON and back, and supplies the starting list. One member table drives
 * both reading and writing. The single-profile reply and the snapshot form start from its output
 * and then add or overwrite members, while saving hands the typed list to the atomic writer. The
 * secret store is not consulted here: the key flags must already be set in the profile.
 */
#include "gateway/model_profile.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/store_files.hpp"

namespace tq::gateway {

using json::Json;

const json::Record<ModelProfile>& json_record(const ModelProfile*) {
    using P = ModelProfile;
    // Built once on first use and shared by reference afterwards. These names are the file format,
    // so a new member belongs under defaulted: as a required one it would make a list of profiles
    // saved without it fail to read.
    static const json::Record<ModelProfile> r(
        "ModelProfile", {
                            json::required("id", &P::id),
                            json::required("name", &P::name),
                            json::required("kind", &P::kind),
                            json::required("baseUrl", &P::base_url),
                            json::required("model", &P::model),
                            json::defaulted("temperature", &P::temperature),
                            json::defaulted("active", &P::active),
                            json::defaulted("hasApiKey", &P::has_api_key),
                            json::defaulted("tier", &P::tier),
                            json::defaulted("costPer1kUsd", &P::cost_per_1k_usd),
                        });
    return r;
}

std::string model_key_secret_name(std::string_view id) { return fmt::format("model_key:{}", id); }

std::vector<ModelProfile> default_model_profiles() {
    // The values are positional, so a field inserted in the middle of ModelProfile would shift
    // them. Only the first profile starts active, and routing asks no key of its kind.
    return {
        {"ollama-local", "本地 Ollama（离线优先）", "ollama", "http://127.0.0.1:11434/v1",
         "qwen2.5:14b", 0.3f, true, false, "cheap", 0.0},
        {"deepseek-cloud", "DeepSeek 云端（可选）", "openai", "https://api.deepseek.com/v1",
         "deepseek-chat", 0.3f, false, false, "standard", 0.001},
        {"zhipu-cloud", "智谱 GLM（可选）", "openai", "https://open.bigmodel.cn/api/paas/v4",
         "glm-4-flash", 0.3f, false, false, "cheap", 0.0002},
    };
}

Result<std::vector<ModelProfile>> read_model_profiles_text(std::string_view text) {
    return json::read_text<std::vector<ModelProfile>>(text);
}

Json serialize_model_profile(const ModelProfile& p) {
    Json value = json::write_value(p);
    // Known from the secret store, so never part of the stored record.
    value["keyElsewhere"] = p.key_elsewhere;
    value["keyDamaged"] = p.key_damaged;
    if (!p.key_fault.empty()) value["keyFault"] = p.key_fault;
    return value;
}

std::string serialize_models_entry(const std::vector<ModelProfile>& profiles) {
    return json::write_compact(profiles);
}

namespace {

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json model_profile_to_json(const ModelProfile& p) {
    // A temperature of 0.3f becomes 0.30000001192092896 in this form. Both numbers are replaced
    // before the sort, so the sorted result holds the final values. The three key-state members
    // added by serialize_model_profile are absent here.
    Json value = json::write_value(p);
    // The value form carries the float as widened, unlike the file form.
    value["temperature"] = finite_or_null(static_cast<double>(p.temperature));
    value["costPer1kUsd"] = finite_or_null(p.cost_per_1k_usd);
    return json::sorted(std::move(value));
}

Json model_profile_to_json(const std::vector<ModelProfile>& profiles) {
    Json list = Json::array();
    for (const auto& p : profiles) list.push_back(model_profile_to_json(p));
    return list;
}

Status save_model_profiles_to(const std::filesystem::path& file,
                              const std::vector<ModelProfile>& profiles) {
    return core::write_json_atomic(file, profiles);
}

Status save_models_file(const std::filesystem::path& data_dir,
                        const std::vector<ModelProfile>& profiles) {
    return save_model_profiles_to(data_dir / kModelsFileName, profiles);
}

}  // namespace tq::gateway
