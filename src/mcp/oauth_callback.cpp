/*
 * Catches the browser's OAuth redirect on a loopback port and hands the open connection to the
 * flow. bind opens the port and wires an HttpIntake to Impl; no handler runs until wait drives the
 * io_context on the caller's thread. Accepted sockets go through the intake to serve, which
 * answers strangers itself and, on a matching state, stores the connection in found and stops the
 * loop. wait then passes that connection to its caller, who owes the browser one answer. The
 * listener can be waited on again until it is closed.
 */
#include "mcp/oauth_callback.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/crypto.hpp"
#include "util/http_intake.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace tq::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Content-Length is written by hand here and in kBusyAnswer, so it must change with the body: "Not
// Found" is 9 bytes, "Busy" is 4.
constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";
constexpr std::string_view kPageHead =
    R"(<!doctype html><meta charset="utf-8"><body style="font-family:system-ui;padding:40px;text-align:center">)";
constexpr auto kAnswerWriteLimit = std::chrono::seconds(5);
// Answers to clients that are not the flow's own redirect go out while
// other connections wait, so they get only a short while to be taken.
constexpr auto kRefusalWriteLimit = std::chrono::milliseconds(500);
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nBusy";

// Content-Length must count bytes, which size() gives; the pages hold Chinese text, where one
// character takes several bytes in UTF-8.
std::string html_answer(std::string_view status, std::string_view html) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, html.size(), html);
}

// The order matters. Plus signs become blanks before percent-decoding, so an encoded plus
// survives: "a+b%2Bc" gives "a b+c". UTF-8 is repaired last, because decoding something like "%FF"
// can produce invalid bytes.
std::string decode_value(std::string_view raw) {
    return util::sanitize_utf8(util::percent_decode(util::replace_all(raw, "+", " ")));
}

}  // namespace

CallbackParams parse_callback_query(std::string_view target) {
    CallbackParams params;
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return params;
    for (const auto& piece : util::split(target.substr(q + 1), "&")) {
        // Only the first "=" separates name from value, so "code=a=b" yields "a=b"; a piece
        // without "=" is skipped. Names are compared as sent, without decoding.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view name = std::string_view(piece).substr(0, eq);
        const std::string_view value = std::string_view(piece).substr(eq + 1);
        if (name == "code") params.code = decode_value(value);
        else if (name == "state") params.state = decode_value(value);
        else if (name == "error") params.error = decode_value(value);
    }
    return params;
}

std::string callback_success_page() {
    return fmt::format("{}<h2>✅ Tavro授权已完成</h2><p>凭据已通过 AES-256-GCM 加密保存，可以关闭此页面回到Tavro。</p></body>",
                       kPageHead);
}

std::string callback_failure_page(std::string_view error) {
    return fmt::format("{}<h2>授权失败：{}</h2><p>请关闭此标签页并返回Tavro重试。</p></body>", kPageHead,
                       util::html_escape(error));
}

void CallbackConnection::answer(std::string_view html) {
    // After the first answer the descriptor is closed, so a second call does nothing.
    if (!fd_.open()) return;
    (void)util::write_all_before(fd_.get(), html_answer("200 OK", html), kAnswerWriteLimit);
    fd_.reset();
}

namespace {

std::string_view refusal_reason(int status) {
    switch (status) {
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    default: return "Bad Request";
    }
}

// Both 503 and 429 go out as the fixed 503 busy answer. Other statuses keep their number and get
// an empty body, for example "413 Content Too Large"; one that refusal_reason does not list is
// worded "Bad Request".
util::HttpAnswer callback_refusal(int status, const util::HttpReadError*) {
    if (status == 503 || status == 429) return {std::string(kBusyAnswer)};
    return {fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                        refusal_reason(status))};
}

}  // namespace

// Lives behind a unique_ptr so its address stays fixed when the listener is moved: the accept
// handler and the request handler keep raw pointers to it. io is declared before acceptor because
// the acceptor is built on it and must be destroyed first.
struct CallbackListener::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::chrono::milliseconds read_timeout{kCallbackReadTimeout};
    std::shared_ptr<util::HttpIntake> intake;
    bool accepting = false;
    // What the running wait is after, and what it found.
    std::string state;
    std::optional<CallbackConnection> found;
    std::optional<std::string> failure;

    util::HttpAdmission admission() const {
        util::HttpAdmission a;
        a.max_connections = kCallbackConnections;
        a.per_address = 0;  // loopback only
        a.limits.max_head_bytes = kCallbackHeadLimit;
        // The browser's redirect is a GET: a body is refused as soon as it is declared.
        a.limits.max_body_bytes = 0;
        a.limits.timeout = read_timeout;
        // Answers to clients that are not the flow's own redirect go out
        // while other connections wait, so they get only a short while.
        a.write_timeout = kRefusalWriteLimit;
        a.drain = kRefusalWriteLimit;
        return a;
    }

    void serve(tcp::socket socket, util::HttpIncomingRequest request) {
        if (!request.target.starts_with(kCallbackPath))
            return intake->answer_and_close(std::move(socket), std::string(kNotFoundAnswer));
        // The target is repaired before parsing because it may carry raw invalid bytes;
        // decode_value repairs again what percent-decoding brings in.
        CallbackParams params = parse_callback_query(util::sanitize_utf8(request.target));
        // The first match wins: once found is set, even a request with the right state gets the
        // error page.
        if (found || !util::constant_time_equal(params.state, state)) {
            // Not this flow's redirect: another program's or a forgery.
            return intake->answer_and_close(
                std::move(socket),
                html_answer("400 Bad Request", callback_failure_page(kCallbackStateMismatchText)));
        }
        // release takes the descriptor away from asio, so the socket's destructor does not close
        // it and the browser stays connected until answer. If release fails, the wait simply goes
        // on.
        boost::system::error_code ec;
        util::UniqueFd fd(socket.release(ec));
        if (ec) return;
        found.emplace(std::move(fd), std::move(params));
        io.stop();
    }

    void accept_next() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            // The is_open test also covers an accept that completed just before close and whose
            // handler runs after it.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            // Close-on-exec keeps a child process started later from inheriting the connection and
            // holding it open. A client that gave up before being accepted (connection_aborted) is
            // no failure; the next accept is just armed.
            if (!ec) {
                ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
                intake->admit(std::move(socket));
            } else if (ec != asio::error::connection_aborted) {
                failure = fmt::format("接收 OAuth 本地回调失败: {}", ec.message());
                io.stop();
                return;
            }
            accept_next();
        });
    }
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::~CallbackListener() { close(); }
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;

Result<CallbackListener> CallbackListener::bind(uint16_t port, std::chrono::milliseconds read_timeout) {
    auto impl = std::make_unique<Impl>();
    // Must be set before admission() is called below, which copies it into the intake's limits.
    impl->read_timeout = read_timeout;
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    auto& a = impl->acceptor;
    if (a.open(ep.protocol(), ec); ec) return fail(ec.message());
    // No child started meanwhile (the browser among them) may keep the port.
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    // Has to come before bind, which is where the option takes effect.
    if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec.message());
    if (a.bind(ep, ec); ec) return fail(ec.message());
    // From here on the system queues connections, so a redirect that arrives before wait is called
    // is not lost.
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
    Impl* raw = impl.get();
    util::HttpIntake::Handlers handlers;
    handlers.refusal = callback_refusal;
    // When all slots are taken, anything but the shape of the browser's
    // redirect (a GET of the callback path, whole with its head) makes room:
    // idle or slow local clients must not keep the redirect out.
    handlers.keep = [](const util::HttpIncomingRequest& head, const std::string&) {
        const bool redirect_shape =
            head.method == "GET" && head.target.starts_with(kCallbackPath) &&
            !head.header("content-length") && !head.header("transfer-encoding");
        return redirect_shape ? util::HttpKeep::prefer : util::HttpKeep::drop;
    };
    handlers.request = [raw](tcp::socket socket, util::HttpIncomingRequest request,
                             const std::string&) {
        raw->serve(std::move(socket), std::move(request));
    };
    impl->intake = util::HttpIntake::create(impl->admission(), std::move(handlers));
    return CallbackListener(std::move(impl));
}

Result<uint16_t> CallbackListener::port() const {
    boost::system::error_code ec;
    // Asks the system rather than remembering the argument, since binding port 0 lets it choose
    // the number.
    auto ep = impl_->acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    return ep.port();
}

void CallbackListener::close() {
    // A moved-from listener has no Impl, yet its destructor still calls close.
    if (!impl_) return;
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    if (impl_->intake) impl_->intake->close_all();
}

Result<std::optional<CallbackConnection>> CallbackListener::wait(Clock::time_point deadline, std::string_view state) {
    auto& impl = *impl_;
    // Set before the loop runs, because connections already queued are compared with it at once.
    impl.state = std::string(state);
    impl.found.reset();
    impl.failure.reset();
    // Only the first wait arms the accept; one left pending in io when run_until returns is picked
    // up by the next run.
    if (!impl.accepting) {
        impl.accepting = true;
        impl.accept_next();
    }
    // An io_context that was stopped or ran out of work returns at once from run_until until it is
    // restarted.
    impl.io.restart();
    impl.io.run_until(deadline);
    if (impl.failure) return fail(*impl.failure);
    // Moves the connection out, so the caller alone owns the descriptor.
    return std::exchange(impl.found, std::nullopt);
}

}  // namespace tq::mcp
