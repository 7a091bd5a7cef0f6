/*
 * Saves edited model profiles and puts a new model name on an existing one, answering each command
 * with the whole updated list. Both commands read their arguments first, then lock the shared
 * model list, change it in memory, write it to disk and build the reply before the lock is
 * released. When a command makes a profile the default, smart routing is switched off under a
 * second lock, on the settings. The order is models first, settings second; code that takes both
 * the other way round could deadlock.
 */
#include "gateway/profile_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "core/settings.hpp"
#include "gateway/model_profile.hpp"
#include "gateway/request_shapes.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace tq::gateway {

// The pointer argument only selects the overload and is not read. The quoted names are the JSON
// keys the caller has to use.
const json::Record<SaveModelInput>& json_record(const SaveModelInput*) {
    using S = SaveModelInput;
    static const json::Record<S> r("SaveModelInput",
                                   {
                                       json::defaulted("id", &S::id),
                                       json::required("name", &S::name),
                                       json::required("kind", &S::kind),
                                       json::required("baseUrl", &S::baseUrl),
                                       json::required("model", &S::model),
                                       json::defaulted("temperature", &S::temperature),
                                       json::defaulted("active", &S::active),
                                       json::defaulted("apiKey", &S::apiKey),
                                       json::defaulted("tier", &S::tier),
                                       json::defaulted("costPer1kUsd", &S::costPer1kUsd),
                                   });
    return r;
}

namespace {

core::Json profile_list_reply(const std::vector<ModelProfile>& profiles) {
    core::Json out = core::Json::array();
    for (const auto& p : profiles) out.push_back(serialize_model_profile(p));
    return out;
}

// The match is exact and case-sensitive: "ollama" is kept, while "Ollama", a blank or an unknown
// kind becomes "openai".
std::string normalized_kind(const std::string& kind) {
    for (std::string_view k : {"anthropic", "responses", "ollama", "comfyui"})
        if (kind == k) return kind;
    return "openai";
}

// A missing or unknown tier becomes the empty string, so a profile saved here holds one of the
// three names or nothing.
std::string normalized_tier(const std::optional<std::string>& tier) {
    if (!tier) return {};
    for (std::string_view t : {"standard", "strong", "cheap"})
        if (*tier == t) return *tier;
    return {};
}

// White space goes first, since a trailing blank would hide the slashes: " host/v1// " becomes
// "host/v1".
std::string trimmed_base_url(std::string_view url) {
    std::string s = util::trim(url);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Making a profile the default hands routing back to the user's choice.
void turn_off_smart_routing(core::AppState& state, bool always) {
    auto settings = state.settings.lock();
    // Without `always`, the settings file is written only when there is a flag to clear. A failed
    // write is ignored, and the flags still stay off in memory.
    if (!always && !settings->smart_routing_enabled && !settings->smart_routing_opt_in) return;
    settings->smart_routing_enabled = false;
    settings->smart_routing_opt_in = false;
    (void)core::save_settings(state.data_dir, *settings);
}

}  // namespace

Result<core::Json> cmd_save_model_profile(core::AppState& state, const core::Args& args) {
    SaveModelInput input = TRY(args.record<SaveModelInput>("input"));

    // A blank id means a new profile. Any other id is used untrimmed, so it must equal the stored
    // one exactly to replace that profile.
    std::string id = input.id && !util::trim(*input.id).empty() ? *input.id
                                                                   : util::make_id("mdl_", 8);
    std::optional<std::string> key;
    // A blank key counts as none typed, which leads to follow_edit below instead of storing a
    // blank over an existing key.
    if (input.apiKey && !util::trim(*input.apiKey).empty()) key = util::trim(*input.apiKey);
    const bool make_active = input.active.value_or(false);

    core::Json reply;
    {
        auto list = state.models.lock();
        if (make_active)
            for (auto& p : *list) p.active = false;
        ModelProfile profile;
        profile.id = id;
        profile.name = util::trim(input.name);
        profile.kind = normalized_kind(input.kind);
        profile.base_url = trimmed_base_url(input.baseUrl);
        profile.model = util::trim(input.model);
        profile.temperature =
            input.temperature ? std::clamp(*input.temperature, 0.0f, 2.0f) : 0.3f;
        // std::clamp lets NaN through, because every comparison with NaN is false, so NaN has to
        // be replaced by the default here.
        if (input.temperature && std::isnan(*input.temperature)) profile.temperature = 0.3f;
        profile.cost_per_1k_usd = input.costPer1kUsd ? std::max(*input.costPer1kUsd, 0.0) : 0.0;
        // The first profile of an empty list becomes the default even when that was not asked for.
        // Smart routing is left alone in that case, as only make_active switches it off.
        profile.active = make_active || list->empty();
        profile.tier = normalized_tier(input.tier);

        auto it = std::find_if(list->begin(), list->end(),
                               [&](const ModelProfile& p) { return p.id == id; });
        // The user saved this record: a key typed here is for its address,
        // and a key it could read before follows the address the user gave.
        if (key)
            TRY_VOID(core::store_key(state.secrets, core::model_key_slot(profile), *key));
        else
            TRY_VOID(core::follow_edit(
                state.secrets,
                it != list->end() ? std::optional(core::model_key_slot(*it)) : std::nullopt,
                core::model_key_slot(profile)));
        // Runs after the key step, so the flags are set from the secrets as this save leaves them.
        core::set_key_flags(state.secrets, profile);
        if (it != list->end())
            *it = std::move(profile);
        else
            list->push_back(std::move(profile));
        TRY_VOID(save_models_file(state.data_dir, *list));
        if (make_active) turn_off_smart_routing(state, false);
        reply = profile_list_reply(*list);
    }
    return reply;
}

Result<core::Json> cmd_switch_profile_model(core::AppState& state, const core::Args& args) {
    auto id = TRY(args.text("id"));
    auto model = TRY(args.text("model"));
    auto set_active = TRY(args.boolean("setActive"));
    std::string trimmed = util::trim(model);
    if (trimmed.empty()) return fail(std::string(kEmptyModelNameText));

    auto list = state.models.lock();
    // The id is looked up before anything changes, so an unknown one returns an error with the
    // list and settings untouched.
    bool found = false;
    for (auto& p : *list)
        if (p.id == id) found = true;
    if (!found) return fail(fmt::format("未找到模型端点：{}", id));
    for (auto& p : *list)
        if (p.id == id) p.model = strip_models_prefix(p.base_url, trimmed);
    if (set_active) {
        // One pass both sets the new default and clears the old one.
        for (auto& p : *list) p.active = p.id == id;
        turn_off_smart_routing(state, true);
    }
    TRY_VOID(save_models_file(state.data_dir, *list));
    return profile_list_reply(*list);
}

void register_profile_commands(core::CommandTable& table) {
    table.add("save_model_profile", cmd_save_model_profile);
    table.add("switch_profile_model", cmd_switch_profile_model);
}

}  // namespace tq::gateway
