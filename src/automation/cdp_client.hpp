#pragma once
// Our own minimal DevTools-protocol client, on one of two transports: the
// pipes of a browser we start (its descriptors 3 and 4, each message a JSON
// text ended by a NUL byte), which is how the program drives its browsers,
// so no debugging port is ever open; or a loopback WebSocket whose handshake
// and frames are written and read by hand. Replies are matched to requests
// by id. Also the helpers that find a local browser and a free port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::automation {

inline constexpr std::string_view kCdpBrowserVar = "TAVRO_CDP_BROWSER";
// Drives the browser over its descriptors 3 and 4 instead of a TCP port.
inline constexpr std::string_view kCdpPipeSwitch = "--remote-debugging-pipe";
inline constexpr size_t kCdpMaxFramePayload = 16 * 1024 * 1024;
inline constexpr size_t kCdpMaxHandshakeHeader = 8192;
inline constexpr int kCdpCallReplyFrames = 80;
inline constexpr int kCdpCallFrameSeconds = 15;
inline constexpr std::string_view kNoBrowserText = "未检测到本机 Microsoft Edge 或 Chrome，无法启动受控浏览器";

class CdpPipe;

// One way to talk to a target: a WebSocket connection (`fd`), used by one
// owner at a time, or a session on a browser's pipe, which several threads
// may use at once. Sessions of one pipe share it; a copy made by cdp_session
// is another handle on the same session.
struct CdpClient {
    util::UniqueFd fd;
    std::shared_ptr<CdpPipe> pipe;
    std::string session_id;  // on a pipe: the attached target's session, "" for the browser itself
    uint64_t next_request_id = 1;
};

// Pipes for a browser started with --remote-debugging-pipe: `to_browser`
// and `from_browser` are ours; the browser's two ends go to its descriptors
// 3 and 4 and are closed here once it runs. All four are close-on-exec.
struct CdpPipeEnds {
    util::UniqueFd to_browser, from_browser;
    util::UniqueFd browser_reads, browser_writes;
};
Result<CdpPipeEnds> make_cdp_pipe_ends();
// The browser-level client on our two ends; a reader thread starts here.
Result<CdpClient> cdp_open_pipe(util::UniqueFd to_browser, util::UniqueFd from_browser);
// Another handle on `on`'s pipe, for `session_id` ("" for the browser).
CdpClient cdp_session(const CdpClient& on, std::string session_id);
// The first target of type "page" in a Target.getTargets reply.
std::optional<std::string> first_page_target_id(const json::Json& reply);
// A flat session on a target of `on`'s browser.
Result<CdpClient> cdp_attach(const CdpClient& on, std::string_view target_id);
void cdp_detach(CdpClient& session);
// Ends every wait on the client's connection at once; later calls fail.
void cdp_interrupt(CdpClient& client);

// TAVRO_CDP_BROWSER, then the fixed install paths; the first regular file.
std::optional<std::filesystem::path> find_cdp_browser();
Result<uint16_t> pick_free_port();
// http(s) or an inline HTML page; the trimmed address.
Result<std::string> check_controlled_url(std::string_view url);

Result<CdpClient> cdp_connect(std::string_view ws_url);
// WebSocket only.
Status cdp_send_frame(CdpClient& client, uint8_t opcode, std::string_view payload);
// One whole text message; pings are answered and other frames skipped. On a
// pipe: the session's next event.
Result<std::string> cdp_read_frame(CdpClient& client, int timeout_seconds);
// The reply's `result` (null when it has none).
Result<json::Json> cdp_call(CdpClient& client, std::string_view method, const json::Json& params,
                            int frame_seconds = kCdpCallFrameSeconds);

// GET /json/list on 127.0.0.1:port; the parsed body when it is a JSON array.
Result<json::Json> fetch_target_list(uint16_t port, std::chrono::milliseconds limit);
// The first page target's webSocketDebuggerUrl in a target list.
std::optional<std::string> first_page_ws_url(const json::Json& targets);

}  // namespace tq::automation
