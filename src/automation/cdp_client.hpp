#pragma once
// Our own minimal DevTools-protocol client: one loopback TCP connection, the
// WebSocket handshake and frames written and read by hand, replies matched to
// requests by id. Also the helpers that find a local browser and a free port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::automation {

inline constexpr std::string_view kCdpBrowserVar = "TAVRO_CDP_BROWSER";
inline constexpr size_t kCdpMaxFramePayload = 16 * 1024 * 1024;
inline constexpr size_t kCdpMaxHandshakeHeader = 8192;
inline constexpr int kCdpCallReplyFrames = 80;
inline constexpr int kCdpCallFrameSeconds = 15;
inline constexpr std::string_view kNoBrowserText = "未检测到本机 Microsoft Edge 或 Chrome，无法启动受控浏览器";

// One open connection to a page target. Used by one owner at a time.
struct CdpClient {
    util::UniqueFd fd;
    uint64_t next_request_id = 1;
};

// TAVRO_CDP_BROWSER, then the fixed install paths; the first regular file.
std::optional<std::filesystem::path> find_cdp_browser();
Result<uint16_t> pick_free_port();
// http(s) or an inline HTML page; the trimmed address.
Result<std::string> check_controlled_url(std::string_view url);

Result<CdpClient> cdp_connect(std::string_view ws_url);
Status cdp_send_frame(CdpClient& client, uint8_t opcode, std::string_view payload);
// One whole text message; pings are answered and other frames skipped.
Result<std::string> cdp_read_frame(CdpClient& client, int timeout_seconds);
// The reply's `result` (null when it has none).
Result<json::Json> cdp_call(CdpClient& client, std::string_view method, const json::Json& params,
                            int frame_seconds = kCdpCallFrameSeconds);

// GET /json/list on 127.0.0.1:port; the parsed body when it is a JSON array.
Result<json::Json> fetch_target_list(uint16_t port, std::chrono::milliseconds limit);
// The first page target's webSocketDebuggerUrl in a target list.
std::optional<std::string> first_page_ws_url(const json::Json& targets);

}  // namespace tq::automation
