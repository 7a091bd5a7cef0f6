/*
 * Puts one question to several models at once and gathers their answers into a report for
 * comparison. arena_compare trims the question, picks profiles through arena_selection and runs
 * the given OneProfileCall for each on its own thread; an error returned for one model lands in
 * that model's entry and leaves the others alone. one_profile_call supplies a call that does the
 * real request: it prepares the messages for the target, shapes them by the profile's kind, sends
 * them and reduces the reply to text and usage. The AppState behind it is then used from several
 * threads at the same time.
 */
#include "gateway/arena.hpp"

#include <chrono>
#include <future>

#include "core/app_state.hpp"
#include "core/secret_store.hpp"
#include "gateway/discovery.hpp"
#include "gateway/privacy.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/sender.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

constexpr size_t kArenaMaxModels = 4;
constexpr size_t kArenaDefaultModels = 3;
constexpr std::string_view kArenaSystemPrompt = "请精准、结构化地直接回答用户问题。";

// ---- one-profile call --------------------------------------------------
// TEMPORARY ADAPTER: stands in for the gateway's tool-calling completion
// (`chat_completion_with_tools`) until it is on main; swap the body of
// one_profile_call for that routine with a one-profile candidate list.
// Kept deliberately small: one shaped, non-streamed request with retries,
// masking for remote targets, the answer text and usage.
const json::Json* string_at(const json::Json& v, const char* pointer) {
    // Null stands for a missing path and for a value of another type, and the catch turns a
    // throwing lookup into null as well. The result points into `v` and dies with it.
    try {
        const auto ptr = json::Json::json_pointer(pointer);
        if (!v.contains(ptr) || !v.at(ptr).is_string()) return nullptr;
        return &v.at(ptr);
    } catch (...) {
        return nullptr;
    }
}

// An answer without usable text yields "", which adapter_call still reports as a success.
std::string answer_text_of(const json::Json& body, WireShape shape) {
    if (shape == WireShape::messages) {
        std::string out;
        if (auto c = body.find("content"); c != body.end() && c->is_array()) {
            for (const auto& part : *c)
                if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
                    part["text"].is_string())
                    out += part["text"].get<std::string>();
        }
        return out;
    }
    if (shape == WireShape::responses) {
        // The "output_text" string wins when present; otherwise the text parts of the output items
        // are joined without a separator, and items without a content array are skipped.
        if (auto t = string_at(body, "/output_text")) return t->get<std::string>();
        std::string out;
        if (auto o = body.find("output"); o != body.end() && o->is_array()) {
            for (const auto& item : *o) {
                if (!item.is_object() || !item.contains("content") || !item["content"].is_array()) continue;
                for (const auto& part : item["content"])
                    if (part.is_object() && part.contains("text") && part["text"].is_string())
                        out += part["text"].get<std::string>();
            }
        }
        return out;
    }
    if (auto t = string_at(body, "/choices/0/message/content")) return t->get<std::string>();
    return {};
}

Result<OneProfileAnswer> adapter_call(core::AppState& state, const ModelProfile& profile,
                                      const std::vector<Json>& messages, std::string_view effort) {
    RouteCandidate cand;
    static_cast<ModelProfile&>(cand) = profile;
    // A missing key stops the call before anything is sent, except for the two kinds named below,
    // which go on without one.
    cand.api_key = core::dpapi_decrypt_secret(state.secrets, model_key_secret_name(profile.id));
    if (!cand.api_key && profile.kind != "ollama" && profile.kind != "comfyui")
        return fail(fmt::format("[{}] 云端模型尚未配置 API Key", profile.name));

    OutboundMessages outbound = prepare_outbound_privacy(profile.kind, profile.base_url, messages);
    const WireShape shape = shape_of_kind(profile.kind);
    ModelRequest req;
    req.api_key = cand.api_key;
    req.messages_shape = shape == WireShape::messages;
    // Only the responses body takes the effort; the other two builders are called without it.
    const std::optional<std::string> eff = std::string(effort);
    switch (shape) {
        case WireShape::messages:
            req.url = anthropic_messages_url(profile.base_url);
            req.body = build_anthropic_body(cand, outbound.messages, nullptr, false);
            break;
        case WireShape::responses:
            req.url = responses_url(profile.base_url);
            req.body = build_responses_body(cand, outbound.messages, nullptr, false, eff);
            break;
        case WireShape::chat_completions:
            req.url = chat_completions_url(profile.base_url);
            req.body = build_chat_completions_body(cand, outbound.messages, nullptr, false);
            break;
    }
    // One client shared by the calls that find state.http empty; the language makes its
    // construction happen once even when several arena threads arrive together.
    static const util::HttpClient fallback;
    const util::HttpClient& http = state.http ? *state.http : fallback;
    const SendOutcome out = send_with_retry(http, req, std::nullopt);
    if (out.kind != SendKind::response) return fail(transport_failure_line(profile.name, out.error));
    if (!out.is_2xx()) return fail(status_failure_line(profile.name, out.status, out.body));
    auto parsed = json::parse(out.body);
    if (!parsed) return fail(fmt::format("[{}] 模型返回了无法解析的内容", profile.name));
    OneProfileAnswer answer;
    answer.text = answer_text_of(*parsed, shape);
    if (outbound.mask) answer.text = restore_masked_text(*outbound.mask, answer.text);
    answer.usage = parse_token_usage(*parsed);
    return answer;
}
// ---- end of the temporary adapter --------------------------------------

}  // namespace

// The returned callable holds a reference, so `state` must outlive every use of it, including
// calls still running on other threads.
OneProfileCall one_profile_call(core::AppState& state) {
    return [&state](const ModelProfile& profile, const std::vector<Json>& messages, std::string_view effort) {
        return adapter_call(state, profile, messages, effort);
    };
}

// The pointer is never read; its type alone picks the overload. The record is built on first use
// and shared afterwards.
const json::Record<ArenaEntry>& json_record(const ArenaEntry*) {
    static const json::Record<ArenaEntry> r("ArenaEntry", {
                                                              json::required("modelId", &ArenaEntry::modelId),
                                                              json::required("modelName", &ArenaEntry::modelName),
                                                              json::required("ok", &ArenaEntry::ok),
                                                              json::required("durationMs", &ArenaEntry::durationMs),
                                                              json::required("output", &ArenaEntry::output),
                                                              json::required("error", &ArenaEntry::error),
                                                              json::required("promptTokens", &ArenaEntry::promptTokens),
                                                              json::required("completionTokens", &ArenaEntry::completionTokens),
                                                              json::required("cachedTokens", &ArenaEntry::cachedTokens),
                                                          });
    return r;
}

const json::Record<ArenaReport>& json_record(const ArenaReport*) {
    static const json::Record<ArenaReport> r("ArenaReport", {
                                                                json::required("prompt", &ArenaReport::prompt),
                                                                json::required("entries", &ArenaReport::entries),
                                                            });
    return r;
}

// From profiles a to e, no ids give a, b and c, while ids e, x, b give e and b, in the order
// asked.
std::vector<ModelProfile> arena_selection(const std::vector<ModelProfile>& profiles,
                                          const std::vector<std::string>& model_ids) {
    std::vector<ModelProfile> out;
    if (model_ids.empty()) {
        for (size_t i = 0; i < profiles.size() && i < kArenaDefaultModels; ++i) out.push_back(profiles[i]);
        return out;
    }
    for (const auto& id : model_ids) {
        // The limit counts profiles found, so unknown ids take no place, whereas an id given twice
        // takes two.
        if (out.size() >= kArenaMaxModels) break;
        auto it = std::find_if(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == id; });
        if (it != profiles.end()) out.push_back(*it);
    }
    return out;
}

Result<ArenaReport> arena_compare(const std::vector<ModelProfile>& profiles,
                                  const std::vector<std::string>& model_ids, std::string_view prompt,
                                  const OneProfileCall& call) {
    const std::string question = util::trim(prompt);
    if (question.empty()) return fail("擂台测试问题不能为空");
    const std::vector<ModelProfile> selected = arena_selection(profiles, model_ids);
    if (selected.empty()) return fail("未找到可用的对比模型");

    const std::vector<Json> messages = {Json{{"role", "system"}, {"content", kArenaSystemPrompt}},
                                        Json{{"role", "user"}, {"content", question}}};
    std::vector<std::future<ArenaEntry>> calls;
    for (const auto& profile : selected) {
        // launch::async starts each call on its own thread instead of waiting for get(). `call`
        // and `messages` are shared by reference: `calls` is declared after `messages`, so if
        // get() throws, the futures are destroyed first and their destructors wait for the running
        // threads. The profile is copied per thread.
        calls.push_back(std::async(std::launch::async, [&call, &messages, profile] {
            ArenaEntry e;
            e.modelId = profile.id;
            e.modelName = profile.name;
            const auto start = std::chrono::steady_clock::now();
            auto answer = call(profile, messages, "medium");
            // Taken before the outcome is looked at, so failed calls carry a duration too, with
            // the time of any retries inside `call`.
            e.durationMs = elapsed_ms(start);
            if (answer) {
                e.ok = true;
                e.output = answer->text;
                // A reply without usage still counts as ok; the token fields then keep their
                // initial values.
                if (answer->usage) {
                    e.promptTokens = answer->usage->prompt_tokens;
                    e.completionTokens = answer->usage->completion_tokens;
                    e.cachedTokens = answer->usage->cached_tokens;
                }
            } else {
                e.error = answer.error();
            }
            return e;
        }));
    }
    ArenaReport report{question, {}};
    // Entries follow the order of selection, not of finishing. Calls of 2, 5 and 3 seconds take
    // about 5 in all. An exception thrown inside a call comes out of get() here and ends the
    // comparison, unlike a returned error.
    for (auto& f : calls) report.entries.push_back(f.get());
    return report;
}

}  // namespace tq::gateway
