#include "util/http_request_reader.hpp"

#include <fmt/format.h>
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
        case HttpReadErrorKind::Timeout:
            return 408;
        case HttpReadErrorKind::HeadTooLarge:
            return 431;
        case HttpReadErrorKind::UnsupportedCoding:
            return 501;
        case HttpReadErrorKind::BodyTooLarge:
            return 413;
        case HttpReadErrorKind::Malformed:
        case HttpReadErrorKind::Incomplete:
            return 400;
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

namespace {

// The head as the parser is given it: at most one Content-Length line, with
// leading zeros dropped. A length that is not all digits, or lines that
// disagree, are refused: a body framed one way here and another way by
// whatever relayed the request would let a second request hide in the first.
// For the same reason a field name is a token right up to its colon, the only
// blanks are space and tab, and a line folded under the one before is
// refused rather than joined. The raw head keeps the bytes as they came.
bool is_content_length(std::string_view name) {
    return name.size() == 14 && starts_with_ci(name, "content-length");
}

bool is_transfer_encoding(std::string_view name) {
    return name.size() == 17 && starts_with_ci(name, "transfer-encoding");
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_field_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

}  // namespace

int transfer_coding_status(std::string_view value, bool& chunked) {
    // Only chunked framing is read. Any other coding (gzip, identity, one of
    // a list) would hand the handler bytes it takes as plain.
    bool named = false;
    for (const auto& item : split(std::string(value), ",")) {
        const std::string_view coding = trim_http_blanks(item);
        if (coding.empty()) continue;
        named = true;
        if (coding.size() != 7 || !starts_with_ci(coding, "chunked")) return 501;
        if (chunked) return 400;
        chunked = true;
    }
    return named ? 0 : 400;
}

namespace {

constexpr size_t kMinChunkedPut = 5;

// Beyond 18 digits a length no longer fits the parser's counter, and it is
// over any body limit anyway.
constexpr size_t kMaxLengthDigits = 18;

HttpReadResult<std::string> framing_head(std::string_view raw) {
    auto malformed = [](const char* why) {
        return std::unexpected(read_error(HttpReadErrorKind::Malformed, why));
    };
    std::string out;
    std::optional<std::string> length;
    bool chunked = false;
    size_t at = 0;
    bool first = true;
    while (at < raw.size()) {
        size_t eol = raw.find("\r\n", at);
        if (eol == std::string_view::npos) eol = raw.size();
        const std::string_view line = raw.substr(at, eol - at);
        at = eol + 2;
        if (line.empty()) break;
        if (first) {
            first = false;
            out.append(line);
            out.append("\r\n");
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') return malformed("folded header line");
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_field_name(line.substr(0, colon)))
            return malformed("malformed header name");
        if (is_transfer_encoding(line.substr(0, colon))) {
            switch (transfer_coding_status(line.substr(colon + 1), chunked)) {
                case 501:
                    return std::unexpected(read_error(HttpReadErrorKind::UnsupportedCoding,
                                                      "unsupported transfer coding"));
                case 400:
                    return malformed(chunked ? "chunked applied twice" : "empty Transfer-Encoding");
                default:
                    break;
            }
        }
        if (is_content_length(line.substr(0, colon))) {
            std::string_view v = trim_http_blanks(line.substr(colon + 1));
            if (v.empty() ||
                !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return malformed("unreadable Content-Length");
            while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
            if (v.size() > kMaxLengthDigits)
                return std::unexpected(
                    read_error(HttpReadErrorKind::BodyTooLarge, "request body too large"));
            if (length && *length != v) return malformed("conflicting Content-Length");
            length = std::string(v);
            continue;
        }
        out.append(line);
        out.append("\r\n");
    }
    if (length) out += "Content-Length: " + *length + "\r\n";
    out += "\r\n";
    return out;
}

// Hands bytes to the parser. Beast throws where a field is longer than it can
// hold (64 KiB), and a listener's head limit may be larger: that is a head
// too large, never an exception for the caller.
size_t put_bytes(http::request_parser<http::string_body>& parser, std::string_view bytes,
                 boost::system::error_code& ec) {
    try {
        return parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    } catch (const std::length_error&) {
        ec = http::error::header_limit;
    } catch (const std::exception&) {
        ec = http::error::bad_value;
    }
    return 0;
}

}  // namespace

struct HttpRequestParser::Impl {
    HttpRequestLimits limits;
    http::request_parser<http::string_body> parser;
    std::string pending;                         // bytes the parser has not taken yet
    std::optional<HttpIncomingRequest> request;  // set once the head is whole
    size_t scanned = 0;                          // pending bytes known to hold no blank line
    bool taken = false;
};

HttpRequestParser::HttpRequestParser(HttpRequestLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    // The head is measured on the raw bytes; the parser sees a rewritten one.
    impl_->parser.header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(limits.max_head_bytes + 64, UINT32_MAX)));
    impl_->parser.body_limit(static_cast<std::uint64_t>(limits.max_body_bytes));
}
HttpRequestParser::~HttpRequestParser() = default;
HttpRequestParser::HttpRequestParser(HttpRequestParser&&) noexcept = default;
HttpRequestParser& HttpRequestParser::operator=(HttpRequestParser&&) noexcept = default;

HttpReadResult<bool> HttpRequestParser::feed(std::string_view bytes) {
    Impl& m = *impl_;
    m.pending.append(bytes);
    if (!m.request) {
        const size_t end = m.pending.find("\r\n\r\n", m.scanned);
        if (end == std::string::npos) {
            if (m.pending.size() > m.limits.max_head_bytes)
                return std::unexpected(parse_error(http::error::header_limit));
            m.scanned = m.pending.size() < 3 ? 0 : m.pending.size() - 3;
            return false;
        }
        if (end + 4 > m.limits.max_head_bytes)
            return std::unexpected(parse_error(http::error::header_limit));
        std::string raw_head = m.pending.substr(0, end + 4);
        m.pending.erase(0, end + 4);
        if (m.limits.max_total_bytes != 0) {
            if (raw_head.size() > m.limits.max_total_bytes)
                return std::unexpected(parse_error(http::error::body_limit));
            m.parser.body_limit(static_cast<std::uint64_t>(
                std::min(m.limits.max_body_bytes, m.limits.max_total_bytes - raw_head.size())));
        }
        auto head = framing_head(raw_head);
        if (!head) return std::unexpected(head.error());
        boost::system::error_code ec;
        (void)put_bytes(m.parser, *head, ec);
        if (ec && ec != http::error::need_more) return std::unexpected(parse_error(ec));
        if (!m.parser.is_header_done())
            return std::unexpected(parse_error(http::error::bad_line_ending));
        m.parser.eager(true);
        const auto& msg = m.parser.get();
        HttpIncomingRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.version = static_cast<int>(msg.version());
        for (const auto& field : msg)
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        req.raw_head = std::move(raw_head);
        req.keep_alive = msg.keep_alive();
        m.request = std::move(req);
    }
    // A chunk line and the trailer are read whole before the parser takes any
    // of them: each counts with the head against its limit. The parser sees
    // at most that much of a chunked body at once, so a longer one is refused
    // however its bytes arrive.
    const size_t head_size = m.request->raw_head.size();
    const size_t allowance =
        m.limits.max_head_bytes > head_size ? m.limits.max_head_bytes - head_size : 0;
    while (!m.parser.is_done() && !m.pending.empty()) {
        const bool chunked = m.parser.chunked();
        const size_t window = chunked ? std::min(m.pending.size(), allowance) : m.pending.size();
        // Beast asserts that a last chunk it has begun is seen again with at
        // least five bytes; a chunked body ends with five ("0\r\n\r\n") anyway.
        if (chunked && window < kMinChunkedPut) {
            if (window == allowance) return std::unexpected(parse_error(http::error::header_limit));
            break;
        }
        boost::system::error_code ec;
        const size_t n = put_bytes(m.parser, std::string_view(m.pending).substr(0, window), ec);
        m.pending.erase(0, n);
        if (ec == http::error::need_more) {
            if (n > 0) continue;
            if (window == allowance && chunked)
                return std::unexpected(parse_error(http::error::header_limit));
            break;
        }
        if (ec) return std::unexpected(parse_error(ec));
        if (n == 0) break;
    }
    return m.parser.is_done();
}

HttpReadError HttpRequestParser::closed() const {
    if (impl_->request)
        return read_error(HttpReadErrorKind::Incomplete,
                          "connection closed inside the request body");
    return read_error(HttpReadErrorKind::Closed, impl_->pending.empty()
                                                     ? "connection closed before a request"
                                                     : "connection closed inside the request");
}

bool HttpRequestParser::done() const { return impl_->parser.is_done() && !impl_->taken; }

const HttpIncomingRequest* HttpRequestParser::head() const {
    return impl_->request ? &*impl_->request : nullptr;
}

HttpIncomingRequest HttpRequestParser::take() {
    Impl& m = *impl_;
    m.taken = true;
    HttpIncomingRequest req = std::move(*m.request);
    req.body = std::move(m.parser.get().body());
    return req;
}

const std::string& HttpRequestParser::leftover() const { return impl_->pending; }

namespace {

// 1 to 65535 in digits: 0 names no port, and 99999 none this machine has.
bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto value = std::stoul(std::string(text));
    return value >= 1 && value <= 65535;
}

// Letters, digits, '-', '.' and '_' make a name; an address in brackets is
// hex digits, ':' and '.'. Anything else (a blank, '/', '@') is no host name.
bool is_name_text(std::string_view name, bool bracketed) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [bracketed](char c) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (bracketed) return hex || c == ':' || c == '.';
        return hex || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '-' || c == '.' ||
               c == '_';
    });
}

}  // namespace

std::string http_host_name(std::string_view value) {
    value = trim_http_blanks(value);
    std::string_view name;
    std::string_view rest;
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        if (close == std::string_view::npos) return {};
        name = value.substr(1, close - 1);
        rest = value.substr(close + 1);
    } else {
        const auto colon = value.find(':');
        name = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return {};
    if (!is_name_text(name, value.starts_with('['))) return {};
    return to_lower_ascii(name);
}

bool has_one_valid_host(const HttpIncomingRequest& request) {
    size_t lines = 0;
    bool valid = false;
    for (const auto& [name, value] : request.headers)
        if (name.size() == 4 && starts_with_ci(name, "host")) {
            ++lines;
            valid = !http_host_name(value).empty();
        }
    return lines == 1 && valid;
}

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

void close_gracefully(int fd, std::chrono::milliseconds drain) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + drain;
    constexpr size_t kDrainBytes = 4u << 20;
    size_t drained = 0;
    char buf[4096];
    while (drained < kDrainBytes) {
        auto ready = wait_ready(fd, POLLIN, deadline);
        if (!ready || !*ready) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

std::string http_response_bytes(int status, std::string_view reason, std::string_view content_type,
                                std::string_view body, std::string_view extra_headers) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
        status, reason, content_type, body.size(), extra_headers, body);
}

}  // namespace tq::util
