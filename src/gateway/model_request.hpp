#pragma once
// One candidate's request in its wire shape: the URL, the body and the
// reasoning parameters, shared by the streamed and tool-calling calls.
#include <optional>
#include <string>
#include <vector>

#include "gateway/request_shapes.hpp"
#include "gateway/sender.hpp"

namespace tq::gateway {

struct ShapedRequest {
    ModelRequest request;
    bool reasoning = false;  // reasoning parameters were added to the body
};

// `sent` is the candidate as sent (its temperature already chosen); `tools`
// may be null.
ShapedRequest build_model_request(const RouteCandidate& sent, WireShape shape,
                                  const std::vector<Json>& messages, const Json* tools, bool stream,
                                  const std::optional<std::string>& reasoning_effort);

}  // namespace tq::gateway
