#include "util/http_request_reader.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "util/text.hpp"

namespace tq::util {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

HttpReadError read_error(HttpReadErrorKind kind, std::string message) { return {kind, std::move(message)}; }

HttpReadError parse_error(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit)
        return read_error(HttpReadErrorKind::HeadTooLarge, "request head too large");
    if (ec == http::error::body_limit) return read_error(HttpReadErrorKind::BodyTooLarge, "request body too large");
    return read_error(HttpReadErrorKind::Malformed, "malformed request: " + ec.message());
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until the descriptor is ready for `events` or the deadline passes.
HttpReadResult<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int ms = remaining_ms(deadline);
        if (ms == 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return std::unexpected(read_error(HttpReadErrorKind::Io, std::strerror(errno)));
    }
}

}  // namespace

int HttpReadError::status() const {
    switch (kind) {
        case HttpReadErrorKind::Timeout: return 408;
        case HttpReadErrorKind::HeadTooLarge: return 431;
        case HttpReadErrorKind::BodyTooLarge: return 413;
        case HttpReadErrorKind::Malformed: return 400;
        case HttpReadErrorKind::Closed:
        case HttpReadErrorKind::Io: return 0;
    }
    return 0;
}

std::optional<std::string> HttpIncomingRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && starts_with_ci(n, name)) return v;
    return std::nullopt;
}

struct HttpRequestParser::Impl {
    HttpRequestLimits limits;
    http::request_parser<http::string_body> parser;
    std::string pending;  // bytes the parser has not taken yet
    std::string raw_head;
    bool taken = false;
};

HttpRequestParser::HttpRequestParser(HttpRequestLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.max_head_bytes, UINT32_MAX)));
    impl_->parser.body_limit(static_cast<std::uint64_t>(limits.max_body_bytes));
}
HttpRequestParser::~HttpRequestParser() = default;
HttpRequestParser::HttpRequestParser(HttpRequestParser&&) noexcept = default;
HttpRequestParser& HttpRequestParser::operator=(HttpRequestParser&&) noexcept = default;

HttpReadResult<bool> HttpRequestParser::feed(std::string_view bytes) {
    Impl& m = *impl_;
    if (m.parser.is_done()) {
        m.pending.append(bytes);
        return true;
    }
    m.pending.append(bytes);
    while (!m.parser.is_done()) {
        const bool head_was_done = m.parser.is_header_done();
        boost::system::error_code ec;
        const size_t n = m.parser.put(boost::asio::buffer(m.pending), ec);
        // Until the head is done the parser takes head bytes only, but over
        // several calls: the request line goes as soon as it is whole.
        if (!head_was_done) {
            m.raw_head.append(m.pending, 0, n);
            // The parser's own limit leaves out a request line it took early.
            if (m.raw_head.size() > m.limits.max_head_bytes)
                return std::unexpected(parse_error(http::error::header_limit));
            if (m.parser.is_header_done()) m.parser.eager(true);
        }
        m.pending.erase(0, n);
        if (ec == http::error::need_more) {
            if (!m.parser.is_header_done() && m.raw_head.size() + m.pending.size() > m.limits.max_head_bytes)
                return std::unexpected(parse_error(http::error::header_limit));
            return false;
        }
        if (ec) return std::unexpected(parse_error(ec));
        if (n == 0 && !m.parser.is_done()) return false;
    }
    return true;
}

HttpReadError HttpRequestParser::closed() const {
    return read_error(HttpReadErrorKind::Closed, impl_->pending.empty() && !impl_->parser.got_some()
                                                     ? "connection closed before a request"
                                                     : "connection closed inside the request");
}

bool HttpRequestParser::done() const { return impl_->parser.is_done() && !impl_->taken; }

HttpIncomingRequest HttpRequestParser::take() {
    Impl& m = *impl_;
    m.taken = true;
    auto msg = m.parser.release();
    HttpIncomingRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    for (const auto& field : msg)
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.raw_head = std::move(m.raw_head);
    req.body = std::move(msg.body());
    req.keep_alive = msg.keep_alive();
    return req;
}

const std::string& HttpRequestParser::leftover() const { return impl_->pending; }

HttpReadResult<HttpIncomingRequest> read_http_request(int fd, const HttpRequestLimits& limits) {
    const auto deadline = Clock::now() + limits.timeout;
    HttpRequestParser parser(limits);
    char buf[8192];
    for (;;) {
        auto ready = wait_ready(fd, POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(read_error(HttpReadErrorKind::Timeout, "request read timed out"));
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return std::unexpected(read_error(HttpReadErrorKind::Io, std::strerror(errno)));
        }
        if (n == 0) return std::unexpected(parser.closed());
        auto done = parser.feed(std::string_view(buf, static_cast<size_t>(n)));
        if (!done) return std::unexpected(done.error());
        if (*done) return parser.take();
    }
}

Status write_all_before(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::string(std::strerror(errno)));
        auto ready = wait_ready(fd, POLLOUT, deadline);
        if (!ready) return fail(ready.error().message);
        if (!*ready) return fail("write timed out");
    }
    return ok();
}

void refuse_connection_now(int fd, int status, std::string_view reason, std::string_view json_body) {
    const std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, reason, json_body.size(), json_body);
    (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace tq::util
