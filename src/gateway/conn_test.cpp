/*
 * Tests whether a model profile answers, and reports latency with a short reply preview or an
 * error text. test_model_connectivity finds the profile and key in the app state, and
 * test_profile_connectivity runs probe_profile and scrubs the sent key from its texts. For a
 * ComfyUI address the probe only detects the engine; otherwise it sends one tiny prompt in the
 * profile's wire format, with one altered retry after certain 400 replies. Other HTTP failures,
 * and errors inside a 2xx body, go through diagnose_model_error, which may list the provider's
 * models.
 */
#include "gateway/conn_test.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "gateway/comfy_discovery.hpp"
#include "gateway/discovery.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/sender.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

// Applies to each request, so a probe with its retry can last 50 s, before any model listing.
constexpr auto kProbeLimit = std::chrono::seconds(25);
constexpr std::string_view kProbePrompt = "请回复 OK";
constexpr size_t kPreviewChars = 80;
constexpr size_t kErrorBodyChars = 160;
constexpr size_t kSuggestedModels = 4;

bool test_is_2xx(int status) { return status >= 200 && status < 300; }
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Removes all trailing slashes, so "host/v1//" becomes "host/v1" and the ends_with tests on the
// result see the last path segment.
std::string base_without_slashes(std::string_view base) {
    std::string b = util::trim(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

// The result points into v and must not outlive it. With non_blank, a string of spaces counts as
// absent, which lets the caller try its next candidate.
const json::Json* string_at(const json::Json& v, const char* pointer, bool non_blank) {
    try {
        const auto ptr = json::Json::json_pointer(pointer);
        if (!v.contains(ptr)) return nullptr;
        const json::Json& x = v.at(ptr);
        if (!x.is_string()) return nullptr;
        if (non_blank && util::trim(x.get_ref<const std::string&>()).empty()) return nullptr;
        return &x;
    } catch (...) {
        return nullptr;
    }
}

ModelTestResult failed(std::chrono::steady_clock::time_point start, std::string error) {
    return {false, elapsed_ms(start), "", std::move(error)};
}

}  // namespace

// The pointer argument only selects the overload and is not read; the record is built once, on the
// first call.
const json::Record<ModelTestResult>& json_record(const ModelTestResult*) {
    static const json::Record<ModelTestResult> r("ModelTestResult",
                                                 {
                                                     json::required("ok", &ModelTestResult::ok),
                                                     json::required("latencyMs", &ModelTestResult::latencyMs),
                                                     json::required("replyPreview", &ModelTestResult::replyPreview),
                                                     json::defaulted("error", &ModelTestResult::error),
                                                 });
    return r;
}

// status is what the caller passes, 200 for an error found inside a successful reply. The latency
// is taken at the end, so it includes any retry and the model listing.
ModelTestResult diagnose_model_error(const util::HttpClient& http, int status, std::string_view body,
                                     const ModelProfile& profile, const std::optional<std::string>& key,
                                     std::chrono::steady_clock::time_point start) {
    const std::string lower = util::to_lower_ascii(body);
    // A 404 is enough alone. Otherwise "model" must appear with one of the phrases: "model x does
    // not exist" matches, "invalid key" does not.
    const bool model_named =
        status == 404 || (contains(lower, "model") &&
                          (contains(lower, "not found") || contains(lower, "not exist") || contains(lower, "invalid") ||
                           contains(lower, "unknown") || contains(lower, "no endpoints")));
    // Redacted before the cut, because a secret sliced at character 160 might no longer be
    // recognised.
    std::string error =
        fmt::format("HTTP {}: {}", status, util::take_chars(redact_error_text(body_text(body)), kErrorBodyChars));
    if (model_named) {
        DiscoveryRequest req{profile.id, profile.name, profile.kind, profile.base_url, profile.model, key};
        auto found = fetch_models_for_provider(req, http);
        // The hint is an extra: if the listing fails or is empty, the plain HTTP error stands.
        // With 30 models it names four ids and the total of 30.
        if (found && found->totalCount > 0) {
            std::vector<std::string> ids;
            for (size_t i = 0; i < found->models.size() && i < kSuggestedModels; ++i) ids.push_back(found->models[i].id);
            error += fmt::format(" ｜ 诊断：该 API 实际可用 {} 个模型（如 {}），请点「查可用模型」一键切换",
                                 found->totalCount, util::join(ids, ", "));
        }
    }
    return failed(start, std::move(error));
}

namespace {

ModelTestResult probe_profile(const util::HttpClient& http, const ModelProfile& profile,
                              const std::optional<std::string>& key) {
    const auto start = std::chrono::steady_clock::now();
    // Must precede the key check: test_model_connectivity reads no key for such a profile, so it
    // would be rejected as an unconfigured cloud model.
    if (is_comfyui_endpoint(profile.kind, profile.base_url)) {
        const LocalEngineStatus st = detect_comfyui(http, profile.base_url);
        if (st.online) {
            return {true, elapsed_ms(start), fmt::format("{} · {} 个权重", st.note, st.models.size()), std::nullopt};
        }
        return failed(start, st.note);
    }
    // No request has been made yet, hence the latency of 0.
    if (profile.kind != "ollama" && !key) return {false, 0, "", std::string("云端模型尚未配置 API Key")};

    // Kinds other than these two, ollama included, are probed as chat completions.
    const WireShape shape = profile.kind == "anthropic"   ? WireShape::messages
                            : profile.kind == "responses" ? WireShape::responses
                                                          : WireShape::chat_completions;
    const std::string model = strip_models_prefix(profile.base_url, profile.model);
    const std::string b = base_without_slashes(profile.base_url);
    const json::Json user_message = json::Json{{"role", "user"}, {"content", kProbePrompt}};
    util::HttpRequest req;
    json::Json body;
    switch (shape) {
        case WireShape::messages:
            // "host/v1/messages" is kept, "host/v1" gains "/messages", and "host" gains
            // "/v1/messages".
            req.url = b.ends_with("/v1/messages") ? b : b.ends_with("/v1") ? b + "/messages" : b + "/v1/messages";
            body = json::Json{{"model", model},
                              {"max_tokens", 64},
                              {"temperature", 0.1},
                              {"messages", json::Json::array({user_message})}};
            break;
        case WireShape::responses:
            req.url = b.ends_with("/responses") ? b : b + "/responses";
            body = json::Json{{"model", model}, {"input", json::Json::array({user_message})}, {"stream", false}};
            break;
        case WireShape::chat_completions:
            req.url = chat_completions_url(profile.base_url);
            // The float 0.2f widened to double is 0.20000000298023224, so the body does not hold
            // exactly 0.2.
            body = json::Json{{"model", model},
                              {"temperature", static_cast<double>(0.2f)},
                              {"max_tokens", 128},
                              {"stream", false},
                              {"messages", json::Json::array({user_message})}};
            break;
    }
    req.reach = util::Reach::UserConfigured;  // the profile's own base URL
    req.total_timeout = kProbeLimit;
    // Runs after the switch because it needs the final URL.
    provider_headers(req, req.url, key, shape == WireShape::messages);
    post_json(req, body);

    auto res = http.send(req);
    if (!res) return failed(start, fmt::format("连接失败（请检查网络/代理）：{}", res.error().message));
    if (!test_is_2xx(res->status)) {
        const std::string text = body_text(res->body);
        const std::string lower = util::to_lower_ascii(text);
        const bool token_words = contains(lower, "max_completion_tokens") ||
                                 contains(lower, "unsupported parameter") || contains(lower, "temperature");
        // Only a chat completions 400 that mentions one of these words earns a retry; everything
        // else is diagnosed at once.
        if (!(res->status == 400 && shape == WireShape::chat_completions && token_words)) {
            return diagnose_model_error(http, res->status, text, profile, key, start);
        }
        // Newer models refuse max_tokens and a custom temperature: ask once more without them.
        body.erase("max_tokens");
        body.erase("temperature");
        body["max_completion_tokens"] = 128;
        // The copy keeps the URL, limits and provider headers. The old body and Content-Type are
        // dropped so that post_json can fill the request afresh without leaving a duplicate
        // header.
        util::HttpRequest retry = req;
        retry.body.clear();
        retry.headers.erase(std::remove_if(retry.headers.begin(), retry.headers.end(),
                                           [](const auto& h) { return util::to_lower_ascii(h.first) == "content-type"; }),
                            retry.headers.end());
        post_json(retry, body);
        res = http.send(retry);
        if (!res) return failed(start, res.error().message);
        if (!test_is_2xx(res->status)) return diagnose_model_error(http, res->status, body_text(res->body), profile, key, start);
    }

    // An unparsable 2xx body becomes null. No error or text is then found in it, so the status
    // alone decides and the preview stays "OK".
    auto parsed = json::parse(res->body);
    const json::Json answer = parsed ? std::move(*parsed) : json::Json();
    if (answer.is_object()) {
        // A 2xx reply can still carry a failure. A null error does not count, since the Responses
        // API sends "error": null on success.
        if (auto err = answer.find("error"); err != answer.end() && !err->is_null()) {
            std::string message;
            if (err->is_object() && err->contains("message") && (*err)["message"].is_string()) {
                message = (*err)["message"].get<std::string>();
            } else {
                message = json::write_compact(*err);
            }
            // Passes a literal 200, whichever 2xx status arrived.
            return diagnose_model_error(http, 200, message, profile, key, start);
        }
    }
    std::string text = "OK";
    const json::Json* found = nullptr;
    switch (shape) {
        case WireShape::messages:
            found = string_at(answer, "/content/0/text", false);
            break;
        case WireShape::responses:
            found = string_at(answer, "/output_text", false);
            if (!found) found = string_at(answer, "/output/0/content/0/text", false);
            break;
        case WireShape::chat_completions:
            // A reasoning model can use up its 128 tokens before writing any content, so blank
            // content falls through to the reasoning fields.
            for (const char* p : {"/choices/0/message/content", "/choices/0/message/reasoning_content",
                                  "/choices/0/message/reasoning"}) {
                if ((found = string_at(answer, p, true))) break;
            }
            break;
    }
    if (found) text = found->get<std::string>();
    return {true, elapsed_ms(start), util::take_chars(util::trim(text), kPreviewChars), std::nullopt};
}

}  // namespace

ModelTestResult test_profile_connectivity(const util::HttpClient& http, const ModelProfile& profile,
                                          const std::optional<std::string>& key) {
    ModelTestResult r = probe_profile(http, profile, key);
    // Applied to successes too, because a server may echo the key in its reply as well as in an
    // error.
    r.replyPreview = scrub_sent_key(r.replyPreview, key);
    if (r.error) r.error = scrub_sent_key(*r.error, key);
    return r;
}

Result<ModelTestResult> test_model_connectivity(const std::string& profile_id, core::AppState& state) {
    std::optional<ModelProfile> profile;
    {
        // The lock is held only while the profile is copied; the probe below can take many seconds
        // and must not block other users of the model list.
        auto models = state.models.lock();
        auto it = std::find_if(models->begin(), models->end(), [&](const ModelProfile& p) { return p.id == profile_id; });
        if (it != models->end()) profile = *it;
    }
    if (!profile) return fail("找不到指定模型配置");
    // Created once and shared by later calls; it serves only when the app state has no client.
    static const util::HttpClient fallback;
    const util::HttpClient& http = state.http ? *state.http : fallback;
    std::optional<std::string> key;
    // For a ComfyUI profile the secret store is not read and the key stays empty.
    if (!is_comfyui_endpoint(profile->kind, profile->base_url)) {
        key = core::read_key(state.secrets, core::model_key_slot(*profile));
    }
    return test_profile_connectivity(http, *profile, key);
}

}  // namespace tq::gateway
