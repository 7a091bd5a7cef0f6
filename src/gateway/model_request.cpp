#include "gateway/model_request.hpp"

namespace tq::gateway {

ShapedRequest build_model_request(const RouteCandidate& sent, WireShape shape,
                                  const std::vector<Json>& messages, const Json* tools, bool stream,
                                  const std::optional<std::string>& reasoning_effort) {
    ShapedRequest out;
    ModelRequest& request = out.request;
    request.api_key = sent.api_key;
    request.messages_shape = shape == WireShape::messages;
    switch (shape) {
        case WireShape::messages:
            request.url = anthropic_messages_url(sent.base_url);
            request.body = build_anthropic_body(sent, messages, tools, stream);
            out.reasoning = apply_reasoning_params(request.body, true, false, reasoning_effort);
            break;
        case WireShape::responses:
            request.url = responses_url(sent.base_url);
            request.body = build_responses_body(sent, messages, tools, stream, reasoning_effort);
            out.reasoning = request.body.contains("reasoning");
            break;
        case WireShape::chat_completions:
            request.url = chat_completions_url(sent.base_url);
            request.body = build_chat_completions_body(sent, messages, tools, stream);
            out.reasoning = apply_reasoning_params(request.body, false, sent.kind == "ollama",
                                                   reasoning_effort);
            break;
    }
    return out;
}

}  // namespace tq::gateway
