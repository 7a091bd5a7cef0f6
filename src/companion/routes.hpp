#pragma once
// One gateway request, read whole by the listener: route it and answer (the
// event stream keeps its connection).
#include <memory>
#include <string>

#include "companion/backend.hpp"
#include "companion/http.hpp"
#include "companion/hub.hpp"

namespace tq::companion {

inline constexpr std::string_view kUnauthorized = "未授权：请先使用 6 位配对码完成手机配对";
inline constexpr std::string_view kNoSuchRoute = "未找到接口";
inline constexpr std::string_view kBodyTooLarge = "请求体超过 1 MiB 上限";
inline constexpr std::string_view kNoSuchSession = "会话不存在";
inline constexpr int64_t kMessageIdSeconds = 300;
inline constexpr size_t kMessageIdEntries = 500;

// Owns nothing: the caller closes `fd` afterwards.
void handle_companion_request(int fd, GatewayRequest req, CompanionHub& hub,
                              CompanionBackend& backend, ShutdownSignal& shutdown);

// A request from this process's relay client: from loopback with the hub's mark.
bool carries_relay_mark(const GatewayRequest& req, const CompanionHub& hub);

// Shows a token of a paired device; counts nothing and changes nothing.
bool holds_device_token(CompanionHub& hub, std::string_view token);

// The reply kept for a repeated chat send, or none (expired entries go first).
std::optional<json::Json> lookup_phone_message(CompanionHub& hub, std::string_view msg_id);
void dedupe_phone_message(CompanionHub& hub, std::string_view msg_id, const json::Json& reply);

}  // namespace tq::companion
