/*
 * Turns engines on this machine into model profiles, either one at a time from a given address or
 * in bulk from what Ollama reports. Both ways skip models already covered, derive a readable id
 * from the names, and save the list while still holding its lock. Settings are copied out and the
 * network probe finishes before the profile lock is taken, so a slow engine does not block other
 * users of the list.
 */
#include "gateway/local_engines.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "memory/memory_store.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::gateway {

namespace {

constexpr size_t kLocalSlugChars = 40;
constexpr size_t kOllamaSlugChars = 32;
constexpr std::string_view kEmptyLocalText = "本地引擎地址与模型名称不能为空";
constexpr std::string_view kOllamaOfflineText = "本机 Ollama 未启动或无法访问";

bool ascii_iequal(std::string_view a, std::string_view b) {
    return util::to_lower_ascii(a) == util::to_lower_ascii(b);
}

bool is_ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each character of the first `limit` ones through `map`.
template <class Map>
std::string map_chars(std::string_view text, size_t limit, Map map) {
    std::string out;
    const std::string head = util::take_chars(text, limit);
    size_t i = 0;
    while (i < head.size()) {
        const unsigned char b = static_cast<unsigned char>(head[i]);
        // The lead byte gives the length: 110xxxxx means 2 bytes, 1110xxxx means 3, and other
        // non-ASCII values are taken as 4.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
        // A sequence cut short at the end must not carry the index past the text.
        if (i + len > head.size()) len = head.size() - i;
        out.push_back(len == 1 ? map(static_cast<char>(b)) : '-');
        i += len;
    }
    return out;
}

// The fallback client is built once and shared, so the returned reference stays valid even when
// the state has no client of its own.
const util::HttpClient& client_of(core::AppState& state) {
    static const util::HttpClient fallback;
    return state.http ? *state.http : fallback;
}

json::Json profiles_json(const std::vector<ModelProfile>& profiles) {
    json::Json out = json::Json::array();
    for (const auto& p : profiles) out.push_back(serialize_model_profile(p));
    return out;
}

}  // namespace

json::Json ollama_import_json(const OllamaImportReport& r) {
    return json::Json{{"online", r.online},
                      {"discovered", r.discovered},
                      {"importedCount", r.importedCount},
                      {"models", profiles_json(r.models)}};
}

// The length limit applies to the joined text, so a long engine name leaves less room for the
// model. "LM Studio" with "qwen2.5:7b" gives "lm-studio-qwen2-5-7b".
std::string local_engine_slug(std::string_view engine_name, std::string_view model) {
    const std::string joined = fmt::format("{}-{}", engine_name, model);
    return map_chars(joined, kLocalSlugChars, [](char c) -> char {
        if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return c;
        return '-';
    });
}

// Unlike local_engine_slug, this keeps upper case, turns underscores into dashes and strips dashes
// at both ends. A name without ASCII letters or digits gives an empty slug, and unique_profile_id
// then keeps the resulting ids apart.
std::string ollama_slug(std::string_view model) {
    std::string s = map_chars(model, kOllamaSlugChars,
                              [](char c) -> char { return is_ascii_alnum(static_cast<unsigned char>(c)) ? c : '-'; });
    const auto first = s.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of('-');
    return s.substr(first, last - first + 1);
}

// Tries base, then base-2, base-3 and so on; slugs are shortened and simplified, so different
// models can share a base. The answer holds only while the list is unchanged, so callers keep the
// lock until the profile is added.
std::string unique_profile_id(const std::vector<ModelProfile>& profiles, const std::string& base) {
    auto taken = [&](const std::string& id) {
        return std::any_of(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == id; });
    };
    if (!taken(base)) return base;
    for (size_t n = 2;; ++n) {
        std::string id = fmt::format("{}-{}", base, n);
        if (!taken(id)) return id;
    }
}

Result<std::vector<ModelProfile>> add_local_engine_profile(core::AppState& state, std::string_view engine_name,
                                                           std::string_view base_url, std::string_view model_name) {
    const std::string base = trim_base_url(base_url);
    const std::string model = util::trim(model_name);
    if (base.empty() || model.empty()) return fail(std::string(kEmptyLocalText));

    auto models = state.models.lock();
    for (const auto& p : *models) {
        // An existing pair of address and model is a success, not an error: the list comes back
        // unchanged and nothing is written. The address ignores ASCII case, the model name does
        // not.
        if (ascii_iequal(p.base_url, base) && p.model == model) return *models;
    }
    // ComfyUI is recognised by the engine name or by its usual port in the address, and this
    // choice sets both kind and tier.
    const bool comfy = util::to_lower_unicode(engine_name).find("comfyui") != std::string::npos ||
                       base.find(":8188") != std::string::npos;
    ModelProfile p;
    p.id = unique_profile_id(*models, "local-" + local_engine_slug(engine_name, model));
    p.name = fmt::format("{} · {}", engine_name, model);
    p.kind = comfy ? "comfyui" : "ollama";
    p.base_url = base;
    p.model = model;
    p.temperature = 0.3f;
    p.tier = comfy ? "standard" : "cheap";
    models->push_back(std::move(p));
    TRY_VOID(save_models_file(state.data_dir, *models));
    return *models;
}

OllamaStatus check_ollama(core::AppState& state) {
    // Copies the address so that the settings lock is released before the probe starts.
    const std::string url = state.settings.lock()->ollama_url;
    if (state.memory) memory::clear_embed_model_cache(*state.memory);
    return probe_ollama(client_of(state), url);
}

uint64_t merge_ollama_models(std::vector<ModelProfile>& profiles, const std::vector<std::string>& names,
                             std::string_view probed_base) {
    std::string base(probed_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/v1";
    uint64_t added = 0;
    for (const auto& name : names) {
        // The search includes profiles added earlier in this loop, so a name reported twice is
        // added once.
        const bool covered = std::any_of(profiles.begin(), profiles.end(), [&](const ModelProfile& p) {
            return p.kind == "ollama" && ascii_iequal(p.model, name);
        });
        if (covered) continue;
        ModelProfile p;
        p.id = unique_profile_id(profiles, "ollama-" + ollama_slug(name));
        p.name = fmt::format("Ollama · {}", name);
        p.kind = "ollama";
        p.base_url = base;
        p.model = name;
        p.temperature = 0.3f;
        p.tier = "cheap";
        profiles.push_back(std::move(p));
        ++added;
    }
    // An empty report keeps the current default, and the code below relies on names.front()
    // existing.
    if (names.empty()) return added;
    auto reported = [&](const std::string& model) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_iequal(n, model); });
    };
    for (const auto& p : profiles) {
        if (!p.active || p.kind != "ollama" || reported(p.model)) continue;
        // The default names a model Ollama no longer has: move it to the first pulled one.
        for (auto& q : profiles) q.active = q.kind == "ollama" && ascii_iequal(q.model, names.front());
        break;
    }
    return added;
}

Result<OllamaImportReport> import_ollama_models(core::AppState& state) {
    const std::string url = state.settings.lock()->ollama_url;
    const OllamaStatus status = probe_ollama(client_of(state), url);
    // An offline engine ends the import here, before any profile is touched.
    if (!status.online) return fail(status.error.value_or(std::string(kOllamaOfflineText)));

    OllamaImportReport report;
    report.discovered = status.models;
    auto models = state.models.lock();
    // Counts new profiles only, whereas discovered also lists the models that were already
    // covered.
    report.importedCount = merge_ollama_models(*models, status.models, status.baseUrl);
    // Saved even when nothing was imported, because the merge may still have moved the default.
    TRY_VOID(save_models_file(state.data_dir, *models));
    report.models = *models;
    return report;
}

}  // namespace tq::gateway
