#pragma once
// Remote MCP servers over streamable HTTP: each call opens its own session
// (initialize, the initialized notification, the request, a closing DELETE)
// and reads the reply from a JSON body or an event stream.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::mcp {

inline constexpr auto kHttpCallTimeout = std::chrono::seconds(15);
inline constexpr size_t kHttpMaxBody = 16u << 20;

// Answers the reply's `result` (the whole reply when it has none) or an error text.
Result<json::Json> mcp_http_request(const util::HttpClient& client, std::string_view url,
                                    const std::optional<std::string>& secret, std::string_view method,
                                    const json::Json& params);

// The JSON-RPC reply inside an event-stream body: the last frame carrying
// `result` or `error`; notifications and server requests are skipped.
Result<json::Json> reply_from_event_stream(std::string_view body);

}  // namespace tq::mcp
