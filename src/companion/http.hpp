#pragma once
// The gateway's side of HTTP/1.1: the request as the routes see it, form
// decoding, the Host and origin rules and byte-exact responses.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/http_request_reader.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::companion {

inline constexpr size_t kMaxHeadBytes = 65536;
inline constexpr size_t kMaxBodyBytes = 1048576;
// Head and body together, so a client trickling bytes holds its connection
// a few seconds at most.
inline constexpr std::chrono::seconds kRequestTimeout{8};
inline constexpr std::chrono::seconds kWriteTimeout{30};

inline constexpr std::string_view kBadHostHeader = "请求缺少有效的 Host 头";
inline constexpr std::string_view kBadRequest = "请求格式错误";
inline constexpr std::string_view kRequestTimedOut = "请求超时，请重试";
inline constexpr std::string_view kHeadTooLarge = "请求头过大";
inline constexpr std::string_view kUnsupportedCoding = "不支持的传输编码";

struct GatewayRequest {
    std::string method;
    std::string path;                            // form-decoded
    std::map<std::string, std::string> query;    // form-decoded; a later repeat wins
    std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
    std::string body;
    std::string client_address;
    size_t host_headers = 0;  // Host lines sent
    // Carried by this process's relay client (set by the handler).
    bool via_relay = false;

    const std::string* header(std::string_view name) const;
    const std::string* query_value(std::string_view name) const;
    // Whom wrong tokens and codes are counted against.
    std::string guess_key() const;
};

// The request as read by the listener.
GatewayRequest to_gateway_request(util::HttpIncomingRequest incoming, std::string client_address);

// The refusal message when the Host header is missing, repeated, or not a
// name with an optional port of digits; empty when well formed.
std::optional<std::string> bad_host_header(const GatewayRequest& request);

// "%XX" to its byte, "+" to a blank; a "%" without two hex digits stays.
// Invalid UTF-8 in the result becomes U+FFFD.
std::string form_decode(std::string_view text);

// Empty when allowed, else the refusal message.
std::optional<std::string> check_request_origin(const GatewayRequest& request);

// Empty when the Host header names this machine (one of its addresses,
// "localhost", its host name, "{host}.local" or its canonical name) or is
// absent, else the refusal message. A page whose own name was made to point
// at this machine sends its own name.
std::optional<std::string> check_request_host(const GatewayRequest& request);

// The device token: "Bearer "/"bearer " header, else the `token` query value.
std::string request_token(const GatewayRequest& request);

// One response as written, head and body together.
std::string http_response(int status, std::string_view reason, std::string_view content_type,
                          std::string_view body);
std::string companion_json_response(int status, const json::Json& value);
// The response in one write; false when it failed.
bool write_http_response(int fd, int status, std::string_view reason, std::string_view content_type,
                         std::string_view body);
// Keys in ascending byte order at every level, compact.
bool write_companion_json(int fd, int status, const json::Json& value);

json::Json ok_reply(json::Json fields = json::Json::object());
json::Json error_reply(std::string_view message);

}  // namespace tq::companion
