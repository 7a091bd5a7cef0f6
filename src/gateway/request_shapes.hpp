#pragma once
// The three wire shapes a model call speaks: chat completions, Messages and
// Responses. Endpoint URLs from a profile's base URL, provider headers, and
// request bodies built from the one chat-completions message list.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/model_select.hpp"
#include "util/http_client.hpp"

namespace tq::gateway {

using Json = nlohmann::ordered_json;

enum class WireShape { chat_completions, messages, responses };

// An assistant message of the list may carry the Messages provider's own
// thinking and redacted_thinking blocks (signatures included) under this
// member; they go back first in that message, unchanged, because the
// endpoint refuses a tool-use continuation without them. The other shapes
// never send it.
inline constexpr const char* kThinkingBlocksMember = "thinking_blocks";
// A "thinking" or "redacted_thinking" block of a Messages answer.
bool is_thinking_block(const Json& block);

// "anthropic" -> Messages, "responses" -> Responses, anything else chat completions.
WireShape shape_of_kind(std::string_view kind);

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kOpenRouterReferer = "https://tavro-qenta.app";
inline constexpr std::string_view kOpenRouterTitle = "Tavro";

std::string chat_completions_url(std::string_view base_url);
std::string anthropic_messages_url(std::string_view base_url);
std::string responses_url(std::string_view base_url);

bool is_gemini_host(std::string_view base_url);
bool is_zhipu_host(std::string_view base_url);
bool is_openrouter_host(std::string_view url);

std::string strip_models_prefix(std::string_view base_url, std::string_view model);
// Clamped to the host's range and rounded to two decimals; null when not finite.
Json temperature_value(std::string_view base_url, float temperature);

// Adds the key header (trimmed; none for a blank key) and the OpenRouter
// attribution headers.
void provider_headers(util::HttpRequest& request, std::string_view endpoint_url,
                      const std::optional<std::string>& api_key, bool messages_shape);
// Serialises the body and sets Content-Type unless the request has one.
void post_json(util::HttpRequest& request, const Json& body);

// The chat-completions body of a call: model, temperature, stream, messages;
// tools and tool_choice only when not streamed and `tools` is a non-empty
// array; stream_options when streamed, except for Ollama and the GLM host.
Json build_chat_completions_body(const RouteCandidate& candidate, std::vector<Json> messages,
                                 const Json* tools, bool stream);
Json build_anthropic_body(const RouteCandidate& candidate, const std::vector<Json>& messages,
                          const Json* tools, bool stream);
Json build_responses_body(const RouteCandidate& candidate, const std::vector<Json>& messages,
                          const Json* tools, bool stream,
                          const std::optional<std::string>& reasoning_effort);

std::optional<Json> to_anthropic_tool(const Json& tool);
std::optional<Json> to_responses_tool(const Json& tool);

// Chat-completions and Messages shapes; true when a member was added.
bool apply_reasoning_params(Json& body, bool messages_shape, bool is_ollama,
                            const std::optional<std::string>& effort);
void strip_reasoning_params(Json& body, bool messages_shape, float temperature);

// The trimmed, lower-cased effort when it names a level ("low", "medium",
// "high", "extra"); none for "auto", blank and anything else.
std::optional<std::string> normalized_effort(const std::optional<std::string>& effort);

}  // namespace tq::gateway
