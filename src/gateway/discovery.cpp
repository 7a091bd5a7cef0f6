/*
 * Finds out which model names an endpoint serves by trying sources in a fixed order and turning
 * the first usable answer into one report. resolve_discovery_request lays the command's arguments
 * over the saved profile and picks the key; fetch_models_for_provider then normalises the base URL
 * and chooses a ComfyUI, Ollama, Gemini or live route. The Ollama and Gemini routes may decline,
 * which passes control to the live route, and that one ends in a built-in table for known hosts.
 * The routes share one Context, which has to be filled before any of them runs. The endpoint
 * resolver is process-wide state and sits behind a lock.
 */
#include "gateway/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "gateway/comfy_discovery.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/sender.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::gateway {

namespace {

// An Ollama address that stays silent costs up to this long before the live route starts, and that
// route may then spend up to kListLimit on each candidate URL.
constexpr auto kOllamaTagsLimit = std::chrono::seconds(6);
constexpr auto kListLimit = std::chrono::seconds(15);
constexpr size_t kBodyExcerptChars = 160;
constexpr size_t kGeminiBodyExcerptChars = 180;

constexpr std::string_view kAnthropicHost = "api.anthropic.com";
constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kEditedEndpointName = "当前编辑端点";

struct VendorRow {
    std::string_view id;
    bool free;
};
struct VendorTable {
    std::string_view host;
    std::string_view owner;
    std::vector<VendorRow> rows;
};

// Hosts are searched for inside the lower-cased base URL, so they must be written in lower case,
// and the first matching table wins. The flag of a row becomes freeTier, which also moves the row
// up when the report is sorted.
const std::vector<VendorTable>& vendor_tables() {
    static const std::vector<VendorTable> tables = {
        {"bigmodel.cn",
         "zhipu",
         {{"glm-4.5-flash", true},
          {"glm-4.5-air", false},
          {"glm-4.5", false},
          {"glm-4-flash", true},
          {"glm-4-plus", false},
          {"glm-4v-flash", true},
          {"glm-z1-flash", true},
          {"glm-z1-air", false}}},
        {"deepseek.com", "deepseek", {{"deepseek-chat", false}, {"deepseek-reasoner", false}}},
        {kGeminiHost,
         "google",
         {{"gemini-2.5-flash", true},
          {"gemini-2.5-pro", false},
          {"gemini-2.0-flash", true},
          {"gemini-2.0-flash-lite", true}}},
        {"integrate.api.nvidia.com",
         "nvidia",
         {{"deepseek-ai/deepseek-v3.2", false},
          {"deepseek-ai/deepseek-r1", false},
          {"qwen/qwen2.5-coder-32b-instruct", false},
          {"meta/llama-3.3-70b-instruct", false}}},
        {"openrouter.ai",
         "openrouter",
         {{"deepseek/deepseek-chat-v3-0324:free", true},
          {"google/gemini-2.5-flash", false},
          {"anthropic/claude-sonnet-4", false},
          {"openai/gpt-4.1-mini", false}}},
    };
    return tables;
}

// A function-local static is built on first use, so a resolver can be installed during start-up
// whatever the initialisation order of other globals.
Guarded<EndpointResolver>& endpoint_resolver() {
    static Guarded<EndpointResolver> r;
    return r;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Removes the suffix as often as it repeats: "/v1/v1" without "/v1" becomes an empty string. The
// empty-suffix test is needed because every string ends with "", which would loop forever.
std::string strip_all_suffix(std::string s, std::string_view suffix) {
    while (!suffix.empty() && s.ends_with(suffix)) s.resize(s.size() - suffix.size());
    return s;
}

bool is_2xx(int status) { return status >= 200 && status < 300; }

// A provider's body as shown to the user: valid text, secrets redacted, cut
// by characters.
std::string body_excerpt(std::string_view body, size_t chars) {
    return util::take_chars(redact_error_text(body_text(body)), chars);
}

// An unreadable body becomes JSON null, which parse_model_list and at_pointer both treat as having
// nothing in it, so callers need no separate parse error path.
json::Json parse_or_null(std::string_view body) {
    auto v = json::parse(body);
    return v ? std::move(*v) : json::Json();
}

// The result points into v and is valid only as long as v lives and stays unchanged. A missing
// path and a malformed pointer both give nullptr instead of an exception.
const json::Json* at_pointer(const json::Json& v, const char* pointer) {
    try {
        const auto ptr = json::Json::json_pointer(pointer);
        if (!v.contains(ptr)) return nullptr;
        return &v.at(ptr);
    } catch (...) {
        return nullptr;
    }
}

bool listed(const std::vector<DiscoveredModel>& models, std::string_view current) {
    return std::any_of(models.begin(), models.end(), [&](const DiscoveredModel& m) { return m.id == current; });
}

// Holds references to the request and the client, so it must not outlive the discover_models call
// that builds it. That function fills base, lower_base, active and messages_shape before any route
// reads them.
struct Context {
    const DiscoveryRequest& req;
    const util::HttpClient& http;
    std::chrono::steady_clock::time_point start;
    std::string base;
    std::string lower_base;
    std::string active;
    bool messages_shape = false;

    ProviderModelsReport report(std::string source, std::string endpoint, std::vector<DiscoveredModel> models) const {
        ProviderModelsReport r;
        r.profileId = req.profileId;
        r.providerName = req.providerName;
        r.endpointUsed = std::move(endpoint);
        r.source = std::move(source);
        r.activeModel = active;
        // Sorting, the validity check and the count all need the list, so they come before it is
        // moved into the report.
        sort_discovered_models(models, active);
        r.activeModelValid = listed(models, active);
        r.totalCount = models.size();
        r.models = std::move(models);
        return r;
    }
    // Called last by each route, so the latency covers parsing and sorting as well as any earlier
    // attempt that failed: start is taken once, at the top of discover_models.
    ProviderModelsReport done(ProviderModelsReport r) const {
        r.latencyMs = elapsed_ms(start);
        return r;
    }
};

// Always yields a report, even when the engine is offline and no weights were found; there is no
// fall-through to the live route from here.
ProviderModelsReport comfy_route(const Context& c) {
    const LocalEngineStatus status = detect_comfyui(c.http, c.base);
    std::vector<DiscoveredModel> models;
    for (const auto& name : status.models) models.push_back({name, "comfyui-local", std::nullopt, true});
    ProviderModelsReport r = c.report("comfyui_checkpoints", c.base + "/object_info/CheckpointLoaderSimple",
                                      std::move(models));
    r.activeModelValid = listed(r.models, c.active) || (!r.models.empty() && c.active == "comfyui-local");
    if (status.online) {
        r.note = fmt::format("ComfyUI 在线，发现 {} 个本机生图权重（{}）", r.totalCount, status.note);
    } else if (!r.models.empty()) {
        r.note = fmt::format("ComfyUI 待启动，已从本机磁盘扫描到 {} 个权重（{}）", r.totalCount, status.note);
    } else {
        r.note = status.note;
    }
    return c.done(std::move(r));
}

// Declines on a transport error, a status outside 2xx or a body that is not JSON, and the caller
// then tries the live route. Readable JSON without any models still counts as an answer and gives
// a report with zero entries.
std::optional<ProviderModelsReport> ollama_route(const Context& c) {
    util::HttpRequest req;
    req.url = strip_all_suffix(c.base, "/v1") + "/api/tags";
    req.reach = util::Reach::UserConfigured;  // the profile's own base URL
    req.total_timeout = kOllamaTagsLimit;
    auto res = c.http.send(req);
    if (!res || !is_2xx(res->status)) return std::nullopt;
    auto body = json::parse(res->body);
    if (!body) return std::nullopt;
    ProviderModelsReport r = c.report("ollama_tags", req.url, parse_model_list(*body, false));
    r.note = fmt::format("已从本机 Ollama 发现 {} 个已拉取模型", r.totalCount);
    return c.done(std::move(r));
}

// A value: the report or the command's failure; nothing: go on with the live route.
std::optional<Result<ProviderModelsReport>> gemini_route(const Context& c) {
    const std::string key = c.req.apiKey ? util::trim(*c.req.apiKey) : std::string();
    // A blank key ends the command before any request is sent; it does not fall through to the
    // live route.
    if (key.empty()) return fail("Google Gemini 尚未配置 API Key，请先点击「编辑/配密钥」保存密钥");
    util::HttpRequest req;
    req.url = resolve_endpoint(std::string(kGeminiModelsUrl));
    req.total_timeout = kListLimit;
    req.headers.emplace_back("x-goog-api-key", key);
    auto res = c.http.send(req);
    if (!res) return fail(fmt::format("连接 Google Gemini 失败（请检查代理或网络）：{}", res.error().message));
    if (!is_2xx(res->status)) {
        // 400 is grouped with 401 and 403 because Google answers 400 for a malformed or invalid
        // API key. Another status outside 2xx, such as 404 or 500, hands over to the live route
        // instead of failing the command.
        if (res->status == 400 || res->status == 401 || res->status == 403) {
            return fail(fmt::format("Google Gemini 密钥校验未通过 (HTTP {})：{}", res->status,
                                    body_excerpt(res->body, kGeminiBodyExcerptChars)));
        }
        return std::nullopt;
    }
    // The ids lose their "models/" prefix here. The endpoint reported is the public URL, even if
    // the resolver sent the request elsewhere.
    ProviderModelsReport r =
        c.report("gemini_native", std::string(kGeminiModelsUrl), parse_model_list(parse_or_null(res->body), true));
    r.note = r.activeModelValid
                 ? fmt::format("Google Gemini 实时发现 {} 个支持对话的模型（当前模型有效）", r.totalCount)
                 : fmt::format("Google Gemini 实时发现 {} 个可用对话模型；当前配置「{}」不在列表中，请直接点击下方可用模型切换！",
                               r.totalCount, c.active);
    return c.done(std::move(r));
}

// Tries the candidate URLs in order and returns on the first non-empty list. Other failures are
// only remembered, each replacing the one before, so the final message or catalogue note quotes
// the last candidate's failure.
Result<ProviderModelsReport> live_route(const Context& c) {
    std::string last_failure;
    for (const auto& url : live_model_list_candidates(c.base, c.messages_shape)) {
        util::HttpRequest req;
        req.url = url;
        req.reach = util::Reach::UserConfigured;  // below the profile's own base URL
        req.total_timeout = kListLimit;
        provider_headers(req, url, c.req.apiKey, c.messages_shape);
        auto res = c.http.send(req);
        if (!res) {
            last_failure = fmt::format("网络请求失败：{}", res.error().message);
            continue;
        }
        // A refused key stops everything: no further candidate is tried and the built-in table is
        // not offered, so the user sees the key problem and not a list of names.
        if (res->status == 401 || res->status == 403) {
            return fail(fmt::format("API Key 鉴权失败 (HTTP {})：请检查密钥是否有效/未过期 — {}", res->status,
                                    body_excerpt(res->body, kBodyExcerptChars)));
        }
        if (!is_2xx(res->status)) {
            last_failure = fmt::format("HTTP {}: {}", res->status, body_excerpt(res->body, kBodyExcerptChars));
            continue;
        }
        const json::Json body = parse_or_null(res->body);
        // A 2xx answer can still carry an error object. Without this check its message would be
        // lost and the failure reported as an empty list.
        if (const json::Json* msg = at_pointer(body, "/error/message"); msg && msg->is_string()) {
            last_failure = fmt::format("上游返回错误：{}", redact_error_text(msg->get<std::string>()));
            continue;
        }
        auto models = parse_model_list(body, contains(url, kGeminiHost));
        if (models.empty()) {
            last_failure = fmt::format("{} 返回了空的模型列表", url);
            continue;
        }
        ProviderModelsReport r = c.report("live_api", url, std::move(models));
        if (r.activeModelValid) {
            r.note = fmt::format("实时拉取到 {} 个可用模型（当前模型「{}」有效）", r.totalCount, c.active);
        } else if (!c.active.empty()) {
            r.note = fmt::format("实时拉取到 {} 个可用模型；⚠️ 当前「{}」不在可用列表中，请点击下方模型切换！",
                                 r.totalCount, c.active);
        } else {
            r.note = fmt::format("实时拉取到 {} 个可用模型，请点击任一模型选用", r.totalCount);
        }
        return c.done(std::move(r));
    }
    // Reached only when no candidate gave a list and none refused the key. The names come from the
    // table and were not confirmed by the endpoint, which is why the source differs and the base
    // URL is reported in place of a list URL.
    for (const auto& table : vendor_tables()) {
        if (!contains(c.lower_base, table.host)) continue;
        std::vector<DiscoveredModel> models;
        for (const auto& row : table.rows) models.push_back({std::string(row.id), std::string(table.owner), std::nullopt, row.free});
        ProviderModelsReport r = c.report("fallback_catalog", c.base, std::move(models));
        r.note = fmt::format("实时 /models 未返回列表（{}），已列出 {} 个该厂商官方常用模型供一键切换", last_failure,
                             r.totalCount);
        return c.done(std::move(r));
    }
    return fail(last_failure.empty() ? std::string("未能拉取到可用模型列表") : last_failure);
}

// Blank text counts as absent, so an emptied form field falls back to the saved value.
bool present(const std::optional<std::string>& s) { return s && !util::trim(*s).empty(); }

}  // namespace

json::Json provider_models_json(const ProviderModelsReport& r) {
    json::Json models = json::Json::array();
    for (const auto& m : r.models) {
        json::Json o{{"id", m.id}, {"ownedBy", m.ownedBy}};
        if (m.contextLength) o["contextLength"] = *m.contextLength;
        o["freeTier"] = m.freeTier;
        models.push_back(std::move(o));
    }
    return json::Json{{"profileId", r.profileId},       {"providerName", r.providerName},
                      {"endpointUsed", r.endpointUsed}, {"source", r.source},
                      {"totalCount", r.totalCount},     {"activeModel", r.activeModel},
                      {"activeModelValid", r.activeModelValid}, {"latencyMs", r.latencyMs},
                      {"models", std::move(models)},    {"note", r.note}};
}

void set_endpoint_resolver(EndpointResolver resolver) { *endpoint_resolver().lock() = std::move(resolver); }

// The callable is copied under the lock and run after the lock is released, so a slow resolver
// blocks nobody and one that calls set_endpoint_resolver cannot deadlock. An empty function leaves
// the URL as it is.
std::string resolve_endpoint(const std::string& url) {
    EndpointResolver fn = *endpoint_resolver().lock();
    return fn ? fn(url) : url;
}

// Splits the span so that both parts are truncated: 2.3457 s gives 2 * 1000 + 345700000 / 1000000
// = 2345.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto span = std::chrono::steady_clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - secs);
    return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000;
}

// Accepts {"data": [...]}, {"models": [...]} or a bare array, with "data" preferred when both are
// arrays. Any other shape gives an empty list, and unusable entries are skipped without failing
// the rest.
std::vector<DiscoveredModel> parse_model_list(const json::Json& value, bool strip_prefix) {
    const json::Json* array = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("data"); it != value.end() && it->is_array()) {
            array = &*it;
        } else if (auto m = value.find("models"); m != value.end() && m->is_array()) {
            array = &*m;
        }
    } else if (value.is_array()) {
        array = &value;
    }
    std::vector<DiscoveredModel> out;
    if (!array) return out;
    for (const auto& el : *array) {
        if (!el.is_object()) continue;
        const json::Json* id_value = nullptr;
        // The first key that exists decides, whatever its type: an entry with a numeric "id" and a
        // textual "name" is dropped, not read by its name.
        for (const char* key : {"id", "name", "model"}) {
            if (auto it = el.find(key); it != el.end()) {
                id_value = &*it;
                break;
            }
        }
        if (!id_value || !id_value->is_string()) continue;
        std::string id = util::trim(id_value->get<std::string>());
        if (id.empty()) continue;
        // Gemini also lists models that cannot chat, such as embedding models; those are left out.
        // Entries without this field, as in OpenAI-style lists, are kept.
        if (auto methods = el.find("supportedGenerationMethods"); methods != el.end() && methods->is_array()) {
            if (std::find(methods->begin(), methods->end(), json::Json("generateContent")) == methods->end()) continue;
        }
        // Must come before the duplicate check, so that "models/gemini-2.5-pro" and
        // "gemini-2.5-pro" become one entry. The 7 is the length of "models/".
        if (strip_prefix && id.size() >= 7 && id.starts_with("models/")) id = id.substr(7);
        // The first entry with a given id wins; a later duplicate adds nothing to it.
        if (listed(out, id)) continue;
        DiscoveredModel m;
        m.id = std::move(id);
        for (const char* key : {"owned_by", "displayName"}) {
            if (auto it = el.find(key); it != el.end()) {
                if (it->is_string()) m.ownedBy = it->get<std::string>();
                break;
            }
        }
        for (const char* key : {"context_length", "inputTokenLimit"}) {
            if (auto it = el.find(key); it != el.end()) {
                // A negative, fractional or textual length leaves the field unset, so it is
                // treated as unknown.
                if (it->is_number_unsigned()) m.contextLength = it->get<uint64_t>();
                break;
            }
        }
        // The ":free" suffix settles it without looking at the price. Otherwise the prompt price
        // must be exactly the text "0" or "0.0"; a missing or numeric price leaves the flag false.
        if (m.id.ends_with(":free")) {
            m.freeTier = true;
        } else if (const json::Json* p = at_pointer(el, "/pricing/prompt"); p && p->is_string()) {
            const auto& s = p->get_ref<const std::string&>();
            m.freeTier = s == "0" || s == "0.0";
        }
        out.push_back(std::move(m));
    }
    return out;
}

// The current model comes first, then free ones, then ids in byte order. With "b" current, paid
// "a", paid "b" and free "c" come out as b, c, a.
void sort_discovered_models(std::vector<DiscoveredModel>& models, std::string_view current) {
    std::stable_sort(models.begin(), models.end(), [&](const DiscoveredModel& a, const DiscoveredModel& b) {
        const bool ac = a.id == current, bc = b.id == current;
        if (ac != bc) return ac;
        if (a.freeTier != b.freeTier) return a.freeTier;
        return a.id < b.id;
    });
}

// Either the kind or the address is enough: 8188 is ComfyUI's default port, and the name may
// appear anywhere in the URL.
bool is_comfyui_endpoint(std::string_view kind, std::string_view base_url) {
    const std::string lower = util::to_lower_ascii(util::trim(base_url));
    return util::to_lower_ascii(kind) == "comfyui" || contains(lower, ":8188") || contains(lower, "comfyui");
}

// Expects a base without trailing slashes, because the suffix tests compare its very end.
std::vector<std::string> live_model_list_candidates(const std::string& base, bool messages_shape) {
    if (messages_shape) {
        // Bases ending in "/v1/messages", in "/v1" or in the bare host all lead to the same
        // "/v1/models" URL.
        return {strip_all_suffix(strip_all_suffix(base, "/v1/messages"), "/v1") + "/v1/models"};
    }
    const std::string c = strip_all_suffix(strip_all_suffix(base, "/chat/completions"), "/responses");
    std::vector<std::string> out{c + "/models"};
    if (!(c.ends_with("/v1") || c.ends_with("/v4") || c.ends_with("/openai") || c.ends_with("/v1beta"))) {
        out.push_back(c + "/v1/models");
    }
    if (contains(c, kGeminiHost) && c.ends_with("/v1beta")) out.push_back(c + "/openai/models");
    return out;
}

namespace {

// The order of the tests is the priority of the routes. ComfyUI is final once chosen, while Ollama
// and Gemini return nothing when the live route should take over.
Result<ProviderModelsReport> discover_models(const DiscoveryRequest& request, const util::HttpClient& http) {
    Context c{request, http, std::chrono::steady_clock::now(), {}, {}, {}, false};
    c.base = util::trim(request.baseUrl);
    while (!c.base.empty() && c.base.back() == '/') c.base.pop_back();
    if (c.base.empty()) return fail("请先填写 API Base URL 后再拉取可用模型");
    c.lower_base = util::to_lower_ascii(c.base);
    c.active = strip_models_prefix(c.base, request.currentModel);
    c.messages_shape = request.kind == "anthropic" || contains(c.lower_base, kAnthropicHost);

    if (is_comfyui_endpoint(request.kind, c.base)) return comfy_route(c);
    // 11434 is Ollama's default port, so a profile of another kind that points there is asked for
    // its tag list first.
    if (request.kind == "ollama" || contains(c.base, ":11434")) {
        if (auto r = ollama_route(c)) return std::move(*r);
    }
    if (contains(c.lower_base, kGeminiHost)) {
        if (auto r = gemini_route(c)) return std::move(*r);
    }
    return live_route(c);
}

}  // namespace

// The one exit from all routes. Both the error and the note may quote a provider's body that
// echoes the key, so both are scrubbed here and a new route is covered without extra work.
Result<ProviderModelsReport> fetch_models_for_provider(const DiscoveryRequest& request, const util::HttpClient& http) {
    auto report = discover_models(request, http);
    if (!report) return fail(scrub_sent_key(report.error(), request.apiKey));
    report->note = scrub_sent_key(report->note, request.apiKey);
    return report;
}

// Each field is taken from the argument if it is not blank, then from the saved profile, then from
// a default. A profile id that matches nothing is kept as given and is not an error.
Result<DiscoveryRequest> resolve_discovery_request(core::AppState& state, const core::Args& args) {
    const auto profile_id = TRY(args.opt_text("profileId"));
    const auto kind = TRY(args.opt_text("kind"));
    const auto base_url = TRY(args.opt_text("baseUrl"));
    const auto api_key = TRY(args.opt_text("apiKey"));
    const auto current_model = TRY(args.opt_text("currentModel"));

    std::optional<ModelProfile> profile;
    if (present(profile_id)) {
        // The profile is copied out so that the list is unlocked again before any secret is read.
        auto models = state.models.lock();
        auto it = std::find_if(models->begin(), models->end(), [&](const ModelProfile& p) { return p.id == *profile_id; });
        if (it != models->end()) profile = *it;
    }
    DiscoveryRequest req;
    req.profileId = profile ? profile->id : profile_id.value_or("");
    req.providerName = profile ? profile->name : std::string(kEditedEndpointName);
    req.kind = present(kind) ? *kind : profile ? profile->kind : std::string("openai");
    req.baseUrl = present(base_url) ? *base_url : profile ? profile->base_url : std::string();
    req.currentModel = present(current_model) ? *current_model : profile ? profile->model : std::string();
    // A key passed in the arguments wins over a stored one. If no branch applies, apiKey stays
    // unset.
    if (present(api_key)) {
        req.apiKey = *api_key;
    } else if (profile) {
        // The saved key belongs to the saved endpoint: an edited address
        // reads it only when it names that endpoint.
        ModelProfile asked = *profile;
        asked.kind = req.kind;
        asked.base_url = req.baseUrl;
        req.apiKey = core::read_key(state.secrets, core::model_key_slot(asked));
    } else if (present(profile_id) && present(base_url)) {
        // A profile still being created: the key typed in its editor waits
        // unbound under the id it will be saved with and goes to the address
        // that editor names. A key bound to any identity is never read here.
        req.apiKey = core::read_unbound_key(state.secrets, model_key_secret_name(*profile_id));
    }
    return req;
}

}  // namespace tq::gateway
