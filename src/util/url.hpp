#pragma once
// A strict parser for absolute URLs of the form
// scheme://[userinfo@]host[:port][/path][?query][#fragment]. It is used to decide where a request
// really goes, so anything ambiguous (two '@', percent-encoded or odd host characters, a bad port)
// is refused rather than guessed at.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::util {

struct Url {
    std::string scheme;    // lower-cased, without "://"
    std::string userinfo;  // as written, empty when absent
    std::string host;      // lower-cased; an IPv6 literal without its brackets
    bool ipv6_literal = false;
    std::optional<uint16_t> port;
    std::string path;      // from the first '/' up to '?' or '#', may be empty
    std::string query;     // without '?'
    std::string fragment;  // without '#'
};

Result<Url> parse_url(std::string_view text);

// "localhost", 127.0.0.0/8 in dotted-quad form, or the IPv6 loopback (any
// spelling of ::1). Expects a host as parse_url gives it (no brackets).
bool is_loopback_host(std::string_view host);

// Percent-encodes every byte but ASCII letters, digits and "-._~"; a blank is
// "%20" (never "+"), hex digits are upper case.
std::string url_query_encode(std::string_view text);

// Replaces every "%" followed by two hex digits with that byte; anything
// else stays as written. The result may not be UTF-8.
std::string percent_decode(std::string_view text);

// Whether a server that decodes the path once and takes a backslash for "/"
// would find a ".." segment in it: such a path climbs out of where it reads.
bool has_parent_segment(std::string_view path);

// Whether every segment of the path is plain: what RFC 3986 lets a segment
// hold but ";", raw UTF-8, and percent-escapes naming none of ". / \\ ; %"
// or NUL, the bytes of each segment UTF-8, and no segment "..". Anything else
// may be read by some server as a way out of the segments it names (path
// parameters, double decoding, overlong forms). The one rule for a path that
// must stay under a prefix: what is sent with its secrets and what they are
// bound to.
bool is_plain_path(std::string_view path);

// Bytes past ASCII as %XX escapes (raw UTF-8 in a path as it is sent).
std::string percent_encode_non_ascii(std::string_view text);

}  // namespace tq::util
