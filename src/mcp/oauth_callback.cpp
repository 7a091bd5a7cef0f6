#include "mcp/oauth_callback.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "util/crypto.hpp"
#include "util/http_request_reader.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace tq::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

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

std::string html_answer(std::string_view status, std::string_view html) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, html.size(), html);
}

std::string decode_value(std::string_view raw) {
    return util::sanitize_utf8(util::percent_decode(util::replace_all(raw, "+", " ")));
}

}  // namespace

CallbackParams parse_callback_query(std::string_view target) {
    CallbackParams params;
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return params;
    for (const auto& piece : util::split(target.substr(q + 1), "&")) {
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
    if (!fd_.open()) return;
    (void)util::write_all_before(fd_.get(), html_answer("200 OK", html), kAnswerWriteLimit);
    fd_.reset();
}

namespace {

// A connection whose request is still coming in.
struct PendingRequest {
    util::UniqueFd fd;
    util::HttpRequestParser parser;
    Clock::time_point deadline;
};

util::HttpRequestLimits callback_limits() {
    util::HttpRequestLimits limits;
    limits.max_head_bytes = kCallbackHeadLimit;
    limits.max_body_bytes = kCallbackHeadLimit;
    return limits;
}

std::string_view refusal_reason(int status) {
    switch (status) {
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
    }
}

void refuse(int fd, std::string_view answer) { (void)util::write_all_before(fd, answer, kRefusalWriteLimit); }

}  // namespace

struct CallbackListener::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::chrono::milliseconds read_timeout{kCallbackReadTimeout};
    std::vector<PendingRequest> pending;

    // Takes every connection waiting in the backlog.
    Status accept_all(Clock::time_point deadline) {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return ok();
            if (ec == asio::error::connection_aborted) continue;
            if (ec) return fail(fmt::format("接收 OAuth 本地回调失败: {}", ec.message()));
            util::UniqueFd fd(socket.release(ec));
            if (ec) continue;
            ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
            if (pending.size() >= kCallbackConnections) {
                refuse(fd.get(), kBusyAnswer);
                continue;
            }
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
            pending.push_back({std::move(fd), util::HttpRequestParser(callback_limits()),
                               std::min(Clock::now() + read_timeout, deadline)});
        }
    }

    // Reads what `p` has sent; a whole request comes back, an unfinished
    // one leaves nothing, and a failed one is answered and closed.
    std::optional<util::HttpIncomingRequest> read_some(PendingRequest& p) {
        char buf[4096];
        const ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        if (n <= 0) {
            p.fd.reset();
            return std::nullopt;
        }
        auto done = p.parser.feed(std::string_view(buf, static_cast<size_t>(n)));
        if (!done) {
            if (const int status = done.error().status(); status != 0)
                refuse(p.fd.get(), fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                               status, refusal_reason(status)));
            p.fd.reset();
            return std::nullopt;
        }
        if (!*done) return std::nullopt;
        return p.parser.take();
    }
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::~CallbackListener() { close(); }
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;

Result<CallbackListener> CallbackListener::bind(uint16_t port, std::chrono::milliseconds read_timeout) {
    auto impl = std::make_unique<Impl>();
    impl->read_timeout = read_timeout;
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    auto& a = impl->acceptor;
    if (a.open(ep.protocol(), ec); ec) return fail(ec.message());
    // No child started meanwhile (the browser among them) may keep the port.
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec.message());
    if (a.bind(ep, ec); ec) return fail(ec.message());
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
    if (a.non_blocking(true, ec); ec) return fail(ec.message());
    return CallbackListener(std::move(impl));
}

Result<uint16_t> CallbackListener::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    return ep.port();
}

void CallbackListener::close() {
    if (!impl_) return;
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->pending.clear();
}

Result<std::optional<CallbackConnection>> CallbackListener::wait(Clock::time_point deadline, std::string_view state) {
    auto& impl = *impl_;
    std::vector<pollfd> polled;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        // A client past its own deadline is dropped.
        std::erase_if(impl.pending, [&](const PendingRequest& p) { return !p.fd.open() || p.deadline <= now; });
        auto wake = deadline;
        for (const auto& p : impl.pending) wake = std::min(wake, p.deadline);

        polled.assign(1, pollfd{impl.acceptor.native_handle(), POLLIN, 0});
        for (const auto& p : impl.pending) polled.push_back(pollfd{p.fd.get(), POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        const int n = ::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n < 0 && errno != EINTR) return fail(fmt::format("接收 OAuth 本地回调失败: {}", std::strerror(errno)));
        if (n <= 0) continue;

        // Ready pending connections first: accepting appends to the list.
        for (size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            auto& p = impl.pending[i - 1];
            auto request = impl.read_some(p);
            if (!request) continue;
            if (!request->target.starts_with(kCallbackPath)) {
                refuse(p.fd.get(), kNotFoundAnswer);
                p.fd.reset();
                continue;
            }
            CallbackParams params = parse_callback_query(util::sanitize_utf8(request->target));
            if (!util::constant_time_equal(params.state, state)) {
                // Not this flow's redirect: another program's or a forgery.
                refuse(p.fd.get(), html_answer("400 Bad Request", callback_failure_page(kCallbackStateMismatchText)));
                p.fd.reset();
                continue;
            }
            util::UniqueFd fd = std::move(p.fd);
            std::erase_if(impl.pending, [](const PendingRequest& q) { return !q.fd.open(); });
            return std::optional<CallbackConnection>(CallbackConnection(std::move(fd), std::move(params)));
        }
        if (polled[0].revents != 0) {
            // Connections that just ended make room before new ones count.
            std::erase_if(impl.pending, [](const PendingRequest& q) { return !q.fd.open(); });
            TRY_VOID(impl.accept_all(deadline));
        }
    }
}

}  // namespace tq::mcp
