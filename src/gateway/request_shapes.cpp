/*
 * Turns one chat-completions message list into a request for any of three wire shapes, and works
 * out the endpoint URL and headers that go with it. shape_of_kind picks the shape, whose URL
 * function and body builder belong together; provider_headers and post_json then fill in the HTTP
 * request. Reasoning effort takes two paths: the Responses builder handles it itself, while the
 * other two bodies get it afterwards from apply_reasoning_params, and strip_reasoning_params takes
 * it out again. The functions share no mutable state and work only on their arguments.
 */
#include "gateway/request_shapes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

// Host names must be written in lower case here, because contains_lower lowers only the URL it
// searches.
constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kZhipuHost = "open.bigmodel.cn";
constexpr std::string_view kOpenRouterHost = "openrouter.ai";

// The result points into the caller's string, so that string must outlive it. This is why the URL
// functions keep the trimmed copy in a named variable.
std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool contains_lower(std::string_view haystack, std::string_view needle) {
    return util::to_lower_ascii(haystack).find(needle) != std::string::npos;
}

// Returns null both for a missing key and for a value that is no object, so callers can probe
// unchecked input. The pointer is good only while `obj` lives unchanged.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Like member, but for a nested path: a step missing on the way gives null instead of an
// exception.
const Json* pointer(const Json& value, const char* path) {
    Json::json_pointer p(path);
    return value.contains(p) ? &value.at(p) : nullptr;
}

std::optional<std::string> string_member(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// A message without a string role is treated as the user's.
std::string role_of(const Json& message) { return string_member(message, "role").value_or("user"); }

// JSON has no NaN or infinity, so these become null.
Json float_number(float t) {
    if (!std::isfinite(t)) return nullptr;
    return json::float32_value(t);
}

// Arguments as the chat-completions form carries them (JSON text), as an object.
Json arguments_as_value(const Json* args) {
    if (!args) return Json::object();
    if (args->is_string()) {
        // Text that does not parse becomes an empty object, so one malformed call from the history
        // does not stop the whole request.
        auto parsed = json::parse(args->get<std::string>());
        return parsed ? *parsed : Json::object();
    }
    return *args;
}

// The opposite direction for the Responses shape: text is passed on as it stands, without a check
// that it parses, and other values are serialised.
std::string arguments_as_text(const Json* args) {
    if (!args) return "{}";
    if (args->is_string()) return args->get<std::string>();
    return json::write_compact(*args);
}

Json tool_parameters(const Json& function) {
    if (const Json* p = member(function, "parameters")) return *p;
    // A function declared without parameters still gets a schema, that of an object with no
    // properties.
    return Json{{"type", "object"}, {"properties", Json::object()}};
}

struct ToolParts {
    std::string name;
    std::string description;
    Json parameters;
};

// Common first step of both tool converters. A tool without a function object or a string name
// gives none, and the body builders then leave it out; a missing description becomes empty text.
std::optional<ToolParts> tool_parts(const Json& tool) {
    const Json* function = member(tool, "function");
    if (!function || !function->is_object()) return std::nullopt;
    auto name = string_member(*function, "name");
    if (!name) return std::nullopt;
    return ToolParts{*name, string_member(*function, "description").value_or(""),
                     tool_parameters(*function)};
}

}  // namespace

bool is_thinking_block(const Json& block) {
    const std::optional<std::string> type = string_member(block, "type");
    // A missing type compares unequal to both names, so such a block is not a thinking block.
    return type == "thinking" || type == "redacted_thinking";
}

WireShape shape_of_kind(std::string_view kind) {
    if (kind == "anthropic") return WireShape::messages;
    if (kind == "responses") return WireShape::responses;
    return WireShape::chat_completions;
}

std::string chat_completions_url(std::string_view base_url) {
    std::string trimmed = util::trim(base_url);
    std::string_view b = strip_trailing_slashes(trimmed);
    // A base that already names the endpoint is kept, so "host/v1/chat/completions/" only loses
    // its slash and "host/v1" gains the path.
    if (b.ends_with("/chat/completions")) return std::string(b);
    // Gemini serves this shape under an extra "openai" segment. A base that already ends in
    // "/v1beta/openai" fails this test and gets the plain suffix below, so the segment is not
    // doubled.
    if (is_gemini_host(b) && b.ends_with("/v1beta"))
        return fmt::format("{}/openai/chat/completions", b);
    return fmt::format("{}/chat/completions", b);
}

std::string anthropic_messages_url(std::string_view base_url) {
    std::string trimmed = util::trim(base_url);
    std::string_view b = strip_trailing_slashes(trimmed);
    // The longest ending is tested first: "host/v1/messages" is kept, "host/v1" gains "/messages",
    // and "host" gains "/v1/messages".
    if (b.ends_with("/v1/messages")) return std::string(b);
    if (b.ends_with("/v1")) return fmt::format("{}/messages", b);
    return fmt::format("{}/v1/messages", b);
}

std::string responses_url(std::string_view base_url) {
    // No trimming here: white space around the base stays in the endpoint.
    std::string_view b = strip_trailing_slashes(base_url);
    if (b.ends_with("/responses")) return std::string(b);
    // A base ending in "/openai" already holds its version or route, so no "/v1" is put in
    // between.
    if (b.ends_with("/v1") || b.ends_with("/openai")) return fmt::format("{}/responses", b);
    return fmt::format("{}/v1/responses", b);
}

bool is_gemini_host(std::string_view base_url) { return contains_lower(base_url, kGeminiHost); }
bool is_zhipu_host(std::string_view base_url) { return contains_lower(base_url, kZhipuHost); }
bool is_openrouter_host(std::string_view url) { return contains_lower(url, kOpenRouterHost); }

std::string strip_models_prefix(std::string_view base_url, std::string_view model) {
    std::string id = util::trim(model);
    // 7 is the length of "models/", so "models/abc" becomes "abc" on the Gemini host. On other
    // hosts the prefix stays, as it may be part of the name.
    if (is_gemini_host(base_url) && id.starts_with("models/")) id.erase(0, 7);
    return id;
}

Json temperature_value(std::string_view base_url, float temperature) {
    double t = json::float32_value(temperature);
    // Must come before the clamp, which would turn infinity into the upper limit instead of null.
    if (!std::isfinite(t)) return nullptr;
    // On the Zhipu host 0 becomes 0.05 and 1 becomes 0.95; elsewhere 0 and 1 stay and 3 becomes 2.
    t = is_zhipu_host(base_url) ? std::clamp(t, 0.05, 0.95) : std::clamp(t, 0.0, 2.0);
    // Removes the noise of widening a float: 0.7f is about 0.69999999 as a double and goes out as
    // 0.7.
    t = std::round(t * 100.0) / 100.0;
    if (!std::isfinite(t)) return nullptr;
    return t;
}

// Headers are appended without looking for earlier ones, so a second call on the same request
// would send them twice.
void provider_headers(util::HttpRequest& request, std::string_view endpoint_url,
                      const std::optional<std::string>& api_key, bool messages_shape) {
    if (api_key) {
        std::string key = util::trim(*api_key);
        if (!key.empty()) {
            if (messages_shape) {
                request.headers.emplace_back("x-api-key", key);
                request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
            } else {
                request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
            }
        }
    }
    // Stands outside the key test, so the attribution headers go out even for a call without a
    // key.
    if (is_openrouter_host(endpoint_url)) {
        request.headers.emplace_back("HTTP-Referer", std::string(kOpenRouterReferer));
        request.headers.emplace_back("X-Title", std::string(kOpenRouterTitle));
    }
}

void post_json(util::HttpRequest& request, const Json& body) {
    request.method = "POST";
    request.body = json::write_compact(body);
    // Header names ignore case, so "content-type" set by the caller counts too. Add such a header
    // before this call, or the request ends up with two.
    for (const auto& [name, value] : request.headers)
        if (util::to_lower_ascii(name) == "content-type") return;
    request.headers.emplace_back("Content-Type", "application/json");
}

Json build_chat_completions_body(const RouteCandidate& candidate, std::vector<Json> messages,
                                 const Json* tools, bool stream) {
    Json body = Json::object();
    body["model"] = strip_models_prefix(candidate.base_url, candidate.model);
    body["temperature"] = temperature_value(candidate.base_url, candidate.temperature);
    body["stream"] = stream;
    body["messages"] = Json(std::move(messages));
    // The list was taken by value, so the thinking blocks are removed from this body only and the
    // caller's history keeps them for a later Messages call.
    for (Json& m : body["messages"])
        if (m.is_object()) m.erase(kThinkingBlocksMember);
    if (!stream && tools && tools->is_array() && !tools->empty()) {
        body["tools"] = *tools;
        body["tool_choice"] = "auto";
    }
    // Asks for token usage in the stream, which chat completions leave out unless told.
    if (stream && candidate.kind != "ollama" && !is_zhipu_host(candidate.base_url))
        body["stream_options"] = Json{{"include_usage", true}};
    return body;
}

Json build_anthropic_body(const RouteCandidate& candidate, const std::vector<Json>& messages,
                          const Json* tools, bool stream) {
    std::vector<std::string> system_texts;
    Json out = Json::array();
    for (const Json& m : messages) {
        if (!m.is_object()) continue;
        const std::string role = role_of(m);
        const Json* content = member(m, "content");
        if (role == "system") {
            // The Messages API takes system text in a member of its own, so it is collected here
            // and joined after the loop. Trimming is only for the blank test; the text goes out
            // unchanged.
            if (content && content->is_string() && !util::trim(content->get<std::string>()).empty())
                system_texts.push_back(content->get<std::string>());
            continue;
        }
        if (role == "tool") {
            // This shape has no tool role: a result travels as a block in a user message, tied to
            // its call by id. Content that is not a string becomes empty text.
            Json block = {{"type", "tool_result"},
                          {"tool_use_id", string_member(m, "tool_call_id").value_or("tc_0")},
                          {"content", content && content->is_string() ? content->get<std::string>()
                                                                      : std::string()}};
            out.push_back(Json{{"role", "user"}, {"content", Json::array({block})}});
            continue;
        }
        if (role == "assistant") {
            Json blocks = Json::array();
            // Thinking blocks come before the text and the tool calls; appending in another order
            // would break the rule stated for kThinkingBlocksMember.
            if (const Json* thinking = member(m, kThinkingBlocksMember); thinking && thinking->is_array())
                for (const Json& block : *thinking)
                    if (is_thinking_block(block)) blocks.push_back(block);
            if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
                blocks.push_back(Json{{"type", "text"}, {"text", *content}});
            if (const Json* calls = member(m, "tool_calls"); calls && calls->is_array()) {
                for (const Json& call : *calls) {
                    if (!call.is_object()) continue;
                    const Json* name = pointer(call, "/function/name");
                    // A call without a name cannot be run or answered, so it is dropped and the
                    // rest of the message is kept.
                    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
                        continue;
                    blocks.push_back(
                        Json{{"type", "tool_use"},
                             {"id", string_member(call, "id").value_or("tu_1")},
                             {"name", *name},
                             {"input", arguments_as_value(pointer(call, "/function/arguments"))}});
                }
            }
            // The API refuses an empty assistant message, so a single space stands in when nothing
            // usable was found.
            if (blocks.empty()) blocks.push_back(Json{{"type", "text"}, {"text", " "}});
            out.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
            continue;
        }
        // Any role other than system, tool and assistant ends up here and is sent as the user's.
        if (!content) continue;
        if (content->is_string()) {
            out.push_back(Json{{"role", "user"}, {"content", *content}});
        } else if (content->is_array()) {
            Json blocks = Json::array();
            for (const Json& part : *content) {
                if (!part.is_object()) continue;
                if (string_member(part, "type") == "image_url") {
                    const Json* url = pointer(part, "/image_url/url");
                    if (!url || !url->is_string()) continue;
                    const std::string& u = url->get_ref<const std::string&>();
                    // Only inline images are passed on. In "data:image/png;base64,AAAA" the marker
                    // is at 14, so the media type is the 9 characters from 5 and the data starts
                    // at 14 + 8 = 22.
                    size_t marker = u.find(";base64,");
                    if (marker == std::string::npos) continue;
                    std::string media =
                        u.starts_with("data:") ? u.substr(5, marker - 5) : "image/png";
                    blocks.push_back(Json{{"type", "image"},
                                          {"source",
                                           {{"type", "base64"},
                                            {"media_type", media},
                                            {"data", u.substr(marker + 8)}}}});
                } else if (auto text = string_member(part, "text")) {
                    blocks.push_back(Json{{"type", "text"}, {"text", *text}});
                }
            }
            out.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
        }
    }
    // The API needs at least one message, so a list that held only system text still gets a short
    // user prompt.
    if (out.empty()) out.push_back(Json{{"role", "user"}, {"content", "请回答"}});

    Json body = Json::object();
    body["model"] = candidate.model;
    body["max_tokens"] = 4096;
    // Unlike the chat-completions body, the temperature is neither clamped nor rounded here.
    body["temperature"] = float_number(candidate.temperature);
    body["stream"] = stream;
    body["messages"] = std::move(out);
    if (!system_texts.empty()) body["system"] = util::join(system_texts, "\n\n");
    if (tools && tools->is_array()) {
        Json converted = Json::array();
        for (const Json& t : *tools)
            if (auto c = to_anthropic_tool(t)) converted.push_back(std::move(*c));
        // Tools are also sent with streamed calls in this shape. The member is left out when no
        // tool could be converted.
        if (!converted.empty()) body["tools"] = std::move(converted);
    }
    return body;
}

Json build_responses_body(const RouteCandidate& candidate, const std::vector<Json>& messages,
                          const Json* tools, bool stream,
                          const std::optional<std::string>& reasoning_effort) {
    std::vector<std::string> instructions;
    Json input = Json::array();
    // Call ids already sent as function_call items: a tool result is sent
    // beside its call, since the endpoint refuses an output without one.
    std::vector<std::string> sent_calls;
    for (const Json& m : messages) {
        if (!m.is_object()) continue;
        const std::string role = role_of(m);
        const Json* content = member(m, "content");
        if (role == "system") {
            if (content && content->is_string())
                instructions.push_back(content->get<std::string>());
            continue;
        }
        if (role == "tool") {
            // The fallback equals the id given below to a first call without one, so a lone call
            // and its result still pair up when both lack an id.
            std::string call_id = string_member(m, "tool_call_id").value_or("call_0");
            std::string output =
                content && content->is_string() ? content->get<std::string>() : std::string();
            // The list is read in order, so a result is paired only with a call that stands before
            // it.
            if (std::find(sent_calls.begin(), sent_calls.end(), call_id) != sent_calls.end()) {
                input.push_back(Json{{"type", "function_call_output"},
                                     {"call_id", call_id},
                                     {"output", std::move(output)}});
            } else {
                // Its call was cut from the history: keep the result as plain
                // user text rather than send an output the endpoint refuses.
                input.push_back(Json{{"role", "user"}, {"content", std::move(output)}});
            }
            continue;
        }
        const std::string wire_role = role == "assistant" ? "assistant" : "user";
        if (content && content->is_string()) {
            input.push_back(Json{{"role", wire_role}, {"content", *content}});
        } else if (content && content->is_array()) {
            Json parts = Json::array();
            for (const Json& part : *content) {
                if (!part.is_object()) continue;
                auto type = string_member(part, "type");
                if (type == "text") {
                    if (auto text = string_member(part, "text"))
                        parts.push_back(Json{{"type", "input_text"}, {"text", *text}});
                } else if (type == "image_url") {
                    const Json* url = pointer(part, "/image_url/url");
                    if (url && url->is_string())
                        parts.push_back(Json{{"type", "input_image"}, {"image_url", *url}});
                }
            }
            // A message whose parts were all unusable adds no item, though its tool calls are
            // still sent below.
            if (!parts.empty())
                input.push_back(Json{{"role", wire_role}, {"content", std::move(parts)}});
        }
        if (wire_role != "assistant") continue;
        const Json* calls = member(m, "tool_calls");
        if (!calls || !calls->is_array()) continue;
        size_t position = 0;
        for (const Json& call : *calls) {
            if (!call.is_object()) continue;
            const Json* name = pointer(call, "/function/name");
            if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
                continue;
            std::string call_id =
                string_member(call, "id").value_or(fmt::format("call_{}", position++));
            sent_calls.push_back(call_id);
            input.push_back(
                Json{{"type", "function_call"},
                     {"call_id", call_id},
                     {"name", *name},
                     {"arguments", arguments_as_text(pointer(call, "/function/arguments"))}});
        }
    }

    Json body = Json::object();
    body["model"] = candidate.model;
    body["input"] = std::move(input);
    body["stream"] = stream;
    if (!instructions.empty()) body["instructions"] = util::join(instructions, "\n\n");
    // Effort and temperature exclude each other in this body: with a recognised effort, no
    // temperature is sent. "extra" has no counterpart here and goes out as "high".
    auto effort = normalized_effort(reasoning_effort);
    if (effort)
        body["reasoning"] = Json{{"effort", *effort == "extra" ? "high" : *effort}};
    else
        body["temperature"] = float_number(candidate.temperature);
    if (tools && tools->is_array()) {
        Json converted = Json::array();
        for (const Json& t : *tools)
            if (auto c = to_responses_tool(t)) converted.push_back(std::move(*c));
        if (!converted.empty()) body["tools"] = std::move(converted);
    }
    return body;
}

std::optional<Json> to_anthropic_tool(const Json& tool) {
    auto parts = tool_parts(tool);
    if (!parts) return std::nullopt;
    return Json{{"name", parts->name},
                {"description", parts->description},
                {"input_schema", std::move(parts->parameters)}};
}

std::optional<Json> to_responses_tool(const Json& tool) {
    auto parts = tool_parts(tool);
    if (!parts) return std::nullopt;
    return Json{{"type", "function"},
                {"name", parts->name},
                {"description", parts->description},
                {"parameters", std::move(parts->parameters)}};
}

std::optional<std::string> normalized_effort(const std::optional<std::string>& effort) {
    if (!effort) return std::nullopt;
    std::string e = util::to_lower_ascii(util::trim(*effort));
    if (e == "low" || e == "medium" || e == "high" || e == "extra") return e;
    return std::nullopt;
}

bool apply_reasoning_params(Json& body, bool messages_shape, bool is_ollama,
                            const std::optional<std::string>& effort) {
    // Returning false means the body is unchanged, so there is nothing for strip_reasoning_params
    // to undo.
    if (is_ollama || !body.is_object()) return false;
    auto e = normalized_effort(effort);
    if (!e) return false;
    if (messages_shape) {
        struct Level {
            std::string_view name;
            int budget;
            int max_tokens;
        };
        // max_tokens includes the thinking budget, so it must stay the larger: "low" leaves 4096 -
        // 1024 = 3072 tokens for the answer, the other levels 4096. Each name that
        // normalized_effort can return needs a row.
        static constexpr Level kLevels[] = {{"low", 1024, 4096},
                                            {"medium", 4096, 8192},
                                            {"high", 8192, 12288},
                                            {"extra", 16384, 20480}};
        for (const Level& l : kLevels) {
            if (l.name != *e) continue;
            body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", l.budget}};
            body["max_tokens"] = l.max_tokens;
            // The Messages API does not accept a custom temperature together with thinking.
            body.erase("temperature");
            return true;
        }
        return false;
    }
    body["reasoning_effort"] = *e == "extra" ? "high" : *e;
    return true;
}

void strip_reasoning_params(Json& body, bool messages_shape, float temperature) {
    if (!body.is_object()) return;
    if (messages_shape) {
        body.erase("thinking");
        // Puts back the limit and temperature that build_anthropic_body sets, so keep the two in
        // step. Pass the candidate's own temperature, since apply_reasoning_params erased it from
        // the body.
        body["max_tokens"] = 4096;
        body["temperature"] = float_number(temperature);
    } else {
        // Nothing else needs restoring, because apply_reasoning_params adds just this member to a
        // chat-completions body.
        body.erase("reasoning_effort");
    }
}

}  // namespace tq::gateway
