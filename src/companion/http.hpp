#pragma once
// The gateway's side of HTTP/1.1: reading one request under its limits,
// form decoding, the origin rule and byte-exact responses.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::companion {

inline constexpr size_t kReadChunk = 4096;
inline constexpr size_t kMaxHeadBytes = 65536;
inline constexpr size_t kMaxBodyBytes = 1048576;
inline constexpr std::chrono::seconds kReadTimeout{10};
// The head must be in this soon: a host opening connections and trickling
// bytes holds each slot a few seconds at most.
inline constexpr std::chrono::seconds kHeadTimeout{5};
// Head and body together, so a trickling client cannot hold a permit.
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};

struct GatewayRequest {
    std::string method;
    std::string path;                            // form-decoded
    std::map<std::string, std::string> query;    // form-decoded; a later repeat wins
    std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
    std::string body;
    std::string client_address;
    // Content-Length announced more than kMaxBodyBytes: the body was not read.
    bool body_too_large = false;
    // Carried by this process's relay client (set by the handler).
    bool via_relay = false;

    const std::string* header(std::string_view name) const;
    const std::string* query_value(std::string_view name) const;
    // Whom wrong tokens and codes are counted against.
    std::string guess_key() const;
};

// nullopt: close without a reply (a broken, oversized, slow or silent request).
std::optional<GatewayRequest> read_gateway_request(int fd, std::string client_address);

// "%XX" to its byte, "+" to a blank; a "%" without two hex digits stays.
// Invalid UTF-8 in the result becomes U+FFFD.
std::string form_decode(std::string_view text);

// Empty when allowed, else the refusal message.
std::optional<std::string> check_request_origin(const GatewayRequest& request);

// Empty when the Host header names this machine (one of its addresses,
// "localhost" or its host name) or is absent, else the refusal message. A
// page whose own name was made to point at this machine sends its own name.
std::optional<std::string> check_request_host(const GatewayRequest& request);

// The device token: "Bearer "/"bearer " header, else the `token` query value.
std::string request_token(const GatewayRequest& request);

// Head then body, two writes; false when a write failed.
bool write_http_response(int fd, int status, std::string_view reason, std::string_view content_type,
                         std::string_view body);
// Keys in ascending byte order at every level, compact.
bool write_companion_json(int fd, int status, const json::Json& value);

json::Json ok_reply(json::Json fields = json::Json::object());
json::Json error_reply(std::string_view message);

}  // namespace tq::companion
