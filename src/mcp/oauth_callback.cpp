#include "mcp/oauth_callback.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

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
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        html.size(), html);
    (void)util::write_all_before(fd_.get(), reply, kAnswerWriteLimit);
    fd_.reset();
}

struct CallbackListener::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::~CallbackListener() { close(); }
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;

Result<CallbackListener> CallbackListener::bind(uint16_t port) {
    auto impl = std::make_unique<Impl>();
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
}

Result<std::optional<CallbackConnection>> CallbackListener::wait(Clock::time_point deadline) {
    auto& acceptor = impl_->acceptor;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{acceptor.native_handle(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n < 0 && errno != EINTR) return fail(fmt::format("接收 OAuth 本地回调失败: {}", std::strerror(errno)));
        if (n <= 0) continue;

        boost::system::error_code ec;
        tcp::socket socket(impl_->io);
        acceptor.accept(socket, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted)
            continue;
        if (ec) return fail(fmt::format("接收 OAuth 本地回调失败: {}", ec.message()));
        util::UniqueFd fd(socket.release(ec));
        if (ec) continue;
        ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);

        // One connection at a time, never past the flow's own bound.
        util::HttpRequestLimits limits;
        limits.max_head_bytes = kCallbackHeadLimit;
        limits.max_body_bytes = kCallbackHeadLimit;
        limits.timeout = std::min<std::chrono::milliseconds>(
            kCallbackReadTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        auto request = util::read_http_request(fd.get(), limits);
        if (!request) continue;  // a failed or silent read just closes the connection
        if (!request->target.starts_with(kCallbackPath)) {
            (void)util::write_all_before(fd.get(), kNotFoundAnswer, kAnswerWriteLimit);
            continue;
        }
        return std::optional<CallbackConnection>(
            CallbackConnection(std::move(fd), parse_callback_query(util::sanitize_utf8(request->target))));
    }
}

}  // namespace tq::mcp
