#pragma once
// The loopback listener that receives the browser's redirect at the end of
// an OAuth authorisation. It binds 127.0.0.1 only and reads several
// connections at once, each under its own short deadline, so a silent or
// stray client cannot hold up the real redirect. Other paths get 404, a
// /callback whose state is not the flow's gets an error page, and neither
// ends the wait; the flow's own /callback is held open until the flow knows
// whether it succeeded, so the page never claims more than is true.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::mcp {

inline constexpr std::string_view kCallbackPath = "/callback";
// Each connection must deliver its request within this, or it is dropped.
inline constexpr auto kCallbackReadTimeout = std::chrono::seconds(5);
inline constexpr size_t kCallbackHeadLimit = 8192;
// Connections read at once; when all are taken, the oldest that has not
// sent its whole head is dropped to make room for the newcomer.
inline constexpr size_t kCallbackConnections = 16;
inline constexpr std::string_view kCallbackStateMismatchText =
    "OAuth 回调 state 校验失败（疑似 CSRF 伪造），已拒绝保存凭据";

struct CallbackParams {
    std::string code;
    std::string state;
    std::string error;
};

// The `code`, `state` and `error` of a request target's query: "+" is a
// blank, then percent-decoding; invalid UTF-8 is replaced; a later piece of
// the same name wins.
CallbackParams parse_callback_query(std::string_view target);

// The pages the browser shows at the end; the error text is escaped.
std::string callback_success_page();
std::string callback_failure_page(std::string_view error);

// A /callback request whose answer is still owed.
class CallbackConnection {
  public:
    CallbackConnection(util::UniqueFd fd, CallbackParams params) : fd_(std::move(fd)), params_(std::move(params)) {}
    const CallbackParams& params() const { return params_; }
    // Answers 200 with the page and closes; a failed write is passed over.
    void answer(std::string_view html);

  private:
    util::UniqueFd fd_;
    CallbackParams params_;
};

class CallbackListener {
  public:
    // Binds 127.0.0.1:port (0: a free port) with SO_REUSEADDR, so a
    // finished flow's TIME_WAIT does not keep the next one off the port.
    // The error is the system's text.
    static Result<CallbackListener> bind(uint16_t port,
                                         std::chrono::milliseconds read_timeout = kCallbackReadTimeout);
    ~CallbackListener();
    CallbackListener(CallbackListener&&) noexcept;
    CallbackListener& operator=(CallbackListener&&) noexcept;

    // The bound port, or the system's text.
    Result<uint16_t> port() const;
    // Serves connections until a /callback request carrying `state`
    // arrives (held open for the answer) or the deadline passes (nothing).
    // An accept failure is "接收 OAuth 本地回调失败: {}".
    Result<std::optional<CallbackConnection>> wait(std::chrono::steady_clock::time_point deadline,
                                                   std::string_view state);
    // Stops listening; the port is free from here on.
    void close();

  private:
    struct Impl;
    explicit CallbackListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::mcp
