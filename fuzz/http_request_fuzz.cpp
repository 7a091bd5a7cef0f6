// Requests to the program's own servers come from anyone who can reach the
// port. The reader is fed the bytes whole and in pieces (their size taken
// from the first byte): TCP may cut a request anywhere, so both readings
// must agree, and what is handed over stays within the limits. The first
// byte's top bit picks a head limit past 64 KiB, as the webhook's is, where
// a field can be longer than the parser stores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/http_request_reader.hpp"

namespace {

using tq::util::HttpIncomingRequest;
using tq::util::HttpReadErrorKind;
using tq::util::HttpRequestLimits;
using tq::util::HttpRequestParser;

constexpr HttpRequestLimits kSmall{.max_head_bytes = 512, .max_body_bytes = 2048, .timeout = {}};
constexpr HttpRequestLimits kLarge{
    .max_head_bytes = 256u << 10, .max_body_bytes = 256u << 10, .timeout = {}};

struct Reading {
    bool done = false;
    HttpIncomingRequest request;
    std::string leftover;
};

Reading read(std::string_view bytes, size_t step, const HttpRequestLimits& limits) {
    HttpRequestParser parser(limits);
    Reading out;
    for (size_t pos = 0; pos < bytes.size() && !out.done; pos += step) {
        auto fed = parser.feed(bytes.substr(pos, step));
        if (!fed) {
            if (fed.error().status() == 0) std::abort();  // a framing refusal always has an answer
            return out;
        }
        out.done = *fed;
    }
    if (!out.done) {
        // A peer that ends its side here has cut the body once the head is
        // whole (an answer is owed), else nothing that can be answered.
        const auto kind = parser.closed().kind;
        if ((kind == HttpReadErrorKind::Incomplete) != (parser.head() != nullptr)) std::abort();
        if (kind != HttpReadErrorKind::Incomplete && kind != HttpReadErrorKind::Closed)
            std::abort();
        return out;
    }
    out.request = parser.take();
    out.leftover = parser.leftover();
    return out;
}

bool same(const HttpIncomingRequest& a, const HttpIncomingRequest& b) {
    return a.method == b.method && a.target == b.target && a.version == b.version &&
           a.headers == b.headers && a.raw_head == b.raw_head && a.body == b.body &&
           a.keep_alive == b.keep_alive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + (data[0] & 0x7f) % 23;
    const HttpRequestLimits& limits = (data[0] & 0x80) ? kLarge : kSmall;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Reading whole = read(bytes, bytes.empty() ? 1 : bytes.size(), limits);
    const Reading pieces = read(bytes, step, limits);
    // A malformed start line is refused as soon as it is whole when it comes
    // at once, and only with the head's end when it trickles in: refusals may
    // differ, but a request taken in one reading is taken alike in the other.
    if (whole.done != pieces.done) std::abort();
    if (!whole.done) return 0;
    if (!same(whole.request, pieces.request)) std::abort();
    const HttpIncomingRequest& req = whole.request;
    // The head is handed over exactly as it came, the body within its cap.
    if (!bytes.starts_with(req.raw_head) || req.raw_head.size() > limits.max_head_bytes)
        std::abort();
    if (req.body.size() > limits.max_body_bytes) std::abort();
    // The pieces stop at the chunk that ended the request.
    if (!bytes.ends_with(whole.leftover) || !whole.leftover.starts_with(pieces.leftover))
        std::abort();
    for (const auto& [name, value] : req.headers)
        if (!req.header(name)) std::abort();
    return 0;
}
