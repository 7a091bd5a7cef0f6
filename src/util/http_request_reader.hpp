#pragma once
// The one reader of HTTP/1.1 requests for the program's own servers (the
// OAuth callback, the IM webhook listener, the phone gateway). It frames one
// request under limits on the head and body sizes and a deadline, and hands
// back the raw head and body bytes as they came, so a signature can be
// checked over exactly what the peer sent, next to the parsed request line
// and headers.
//
// Servers that drive their own reads (an io_context) feed bytes to an
// HttpRequestParser; a thread that owns one connection calls
// read_http_request on its descriptor.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tq::util {

struct HttpRequestLimits {
    size_t max_head_bytes = 8192;  // request line, headers and the blank line
    size_t max_body_bytes = 1u << 20;
    // Head and body together; 0: only the two limits above.
    size_t max_total_bytes = 0;
    // The whole request, from the start of the read.
    std::chrono::milliseconds timeout{10'000};
};

struct HttpIncomingRequest {
    std::string method;  // as sent
    std::string target;  // as sent: path and query
    int version = 11;    // 10 or 11
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string raw_head;  // request line and headers up to and with the blank line
    std::string body;      // the body bytes; a chunked body without its framing
    bool keep_alive = false;

    // The first value of a header, its name matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class HttpReadErrorKind {
    Closed,             // the peer closed before a whole request was in
    Timeout,            // the deadline passed
    HeadTooLarge,       // 431
    BodyTooLarge,       // 413
    Malformed,          // 400
    Incomplete,         // 400: the head was whole, then the peer ended inside the body
    UnsupportedCoding,  // 501: a transfer coding other than chunked
    Io,                 // the socket failed
};

struct HttpReadError {
    HttpReadErrorKind kind = HttpReadErrorKind::Io;
    std::string message;
    // The status worth answering before the connection is closed (400, 408,
    // 413, 431), or 0 when the peer cannot hear one.
    int status() const;
    operator std::string() const { return message; }
};

template <class T>
using HttpReadResult = std::expected<T, HttpReadError>;

// Bytes in, one request out. Bytes after the request stay in leftover().
// Content-Length is digits between spaces or tabs; any other value, or lines
// that disagree, are malformed, and one of more than 18 digits is too large.
// A field name that is not a token up to its colon, and a folded line, are
// malformed too.
// A chunk line and the trailer count with the head against its limit.
// Transfer-Encoding names chunked once and nothing else: any other coding is
// not implemented (501), chunked twice or no coding at all is malformed.
class HttpRequestParser {
  public:
    explicit HttpRequestParser(HttpRequestLimits limits = {});
    ~HttpRequestParser();
    HttpRequestParser(HttpRequestParser&&) noexcept;
    HttpRequestParser& operator=(HttpRequestParser&&) noexcept;

    // True once the whole request is in.
    HttpReadResult<bool> feed(std::string_view bytes);
    // The peer closed its side: an unfinished request is an error.
    HttpReadError closed() const;
    bool done() const;
    // The request line and headers (no body yet) once the head is whole.
    const HttpIncomingRequest* head() const;
    // The request, once done(); the parser is spent afterwards.
    HttpIncomingRequest take();
    const std::string& leftover() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The one Host rule of the program's listeners. The name or address of a
// Host value, lower-cased, without its port; empty when the value is not a
// name or a bracketed address with an optional port of 1 to 65535 in digits.
std::string http_host_name(std::string_view value);
// Exactly one Host line, and its value passes http_host_name.
bool has_one_valid_host(const HttpIncomingRequest& request);

// The listeners' one rule on a Transfer-Encoding value: 0 when it names
// chunked, 501 for any other coding among it, 400 when it names none or
// chunked once more (`chunked` carries what earlier lines of the head named).
int transfer_coding_status(std::string_view value, bool& chunked);

// Reads one request from a connected stream socket before limits.timeout
// runs out, whatever the descriptor's blocking mode. Bytes after the request
// (a pipelined second one) are read and dropped: one request per call.
HttpReadResult<HttpIncomingRequest> read_http_request(int fd, const HttpRequestLimits& limits);

// Writes all of `bytes` before `timeout` runs out.
Status write_all_before(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

// Our side shut, then what the peer still sends is read and dropped for a
// moment: closing with unread request bytes would reset the connection and
// the peer would lose the answer already written.
void close_gracefully(int fd, std::chrono::milliseconds drain);

// One response, head and body in one buffer, so it leaves in one write and
// never waits on the peer's delayed acknowledgement. `extra_headers` are
// whole "Name: value\r\n" lines.
std::string http_response_bytes(int status, std::string_view reason, std::string_view content_type,
                                std::string_view body, std::string_view extra_headers = {});

}  // namespace tq::util
