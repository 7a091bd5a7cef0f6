#pragma once
// Our own minimal DevTools-protocol client over the pipes of a browser we
// start (its descriptors 3 and 4, each message a JSON text ended by a NUL
// byte), so no debugging port is ever open. Replies are matched to requests
// by id. Also the helper that finds a local browser.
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
inline constexpr int kCdpCallFrameSeconds = 15;
inline constexpr std::string_view kNoBrowserText = "未检测到本机 Microsoft Edge 或 Chrome，无法启动受控浏览器";

class CdpPipe;

// A session on a browser's pipe, which several threads may use at once.
// Sessions of one pipe share it; a copy made by cdp_session is another
// handle on the same session.
struct CdpClient {
    std::shared_ptr<CdpPipe> pipe;
    std::string session_id;  // the attached target's session, "" for the browser itself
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
// Also drops the session's unread events.
void cdp_detach(CdpClient& session);
// Keeps the session's events for cdp_read_frame from now on; events of a
// session nobody listens to are dropped as they arrive.
void cdp_listen(CdpClient& client);
// Ends every wait on the client's connection at once; later calls fail.
void cdp_interrupt(CdpClient& client);
// Whether the connection has ended: the browser closed it, or it was interrupted.
bool cdp_closed(const CdpClient& client);

// TAVRO_CDP_BROWSER, then the fixed install paths; the first regular file.
std::optional<std::filesystem::path> find_cdp_browser();
// http(s) or an inline HTML page; the trimmed address.
Result<std::string> check_controlled_url(std::string_view url);

// A command whose reply may come later than one wait: it stays filed across
// waits, so a late reply still counts and the question need not be asked
// again. Dropped when the handle goes.
class CdpPendingCall {
  public:
    CdpPendingCall(CdpPendingCall&& o) noexcept
        : pipe_(std::move(o.pipe_)), id_(o.id_), method_(std::move(o.method_)) {}
    CdpPendingCall& operator=(CdpPendingCall&&) = delete;
    CdpPendingCall(const CdpPendingCall&) = delete;
    CdpPendingCall& operator=(const CdpPendingCall&) = delete;
    ~CdpPendingCall();

  private:
    friend Result<CdpPendingCall> cdp_send(CdpClient&, std::string_view, const json::Json&);
    friend std::optional<Result<json::Json>> cdp_await(CdpPendingCall&, std::chrono::milliseconds);
    CdpPendingCall(std::shared_ptr<CdpPipe> pipe, uint64_t id, std::string method)
        : pipe_(std::move(pipe)), id_(id), method_(std::move(method)) {}
    std::shared_ptr<CdpPipe> pipe_;
    uint64_t id_ = 0;
    std::string method_;
};
Result<CdpPendingCall> cdp_send(CdpClient& client, std::string_view method, const json::Json& params);
// The reply's `result`, or nothing while no reply has come within `limit`.
std::optional<Result<json::Json>> cdp_await(CdpPendingCall& call, std::chrono::milliseconds limit);

// The session's next event (see cdp_listen).
Result<std::string> cdp_read_frame(CdpClient& client, int timeout_seconds);
// The same, waiting `limit` at most (0: only what has come).
Result<std::string> cdp_read_frame(CdpClient& client, std::chrono::milliseconds limit);
// The reply's `result` (null when it has none).
Result<json::Json> cdp_call(CdpClient& client, std::string_view method, const json::Json& params,
                            int frame_seconds = kCdpCallFrameSeconds);

}  // namespace tq::automation
