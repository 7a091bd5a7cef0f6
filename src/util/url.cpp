/*
 * Splits URLs into parts and answers questions about hosts and paths. parse_url cuts the authority
 * off first, then takes user info, host and port from it, and last divides the remainder into
 * path, query and fragment. The path checks look at segments after decoding one layer of
 * percent-escapes: has_parent_segment hunts for "..", while is_plain_path accepts only what its
 * character rules allow. Character tests are written for ASCII by hand, so the process locale has
 * no influence on them.
 */
#include "util/url.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "util/utf8.hpp"

namespace tq::util {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives -1 for anything but a hex digit, which the callers use to detect a malformed escape.
int url_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Registered-name characters without percent-encoding: unreserved and
// sub-delimiters. '%' is refused so an encoded "localhost" cannot pass.
bool is_reg_name_char(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    // strchr also matches the terminating NUL of its list, so a NUL byte has to be excluded
    // separately.
    return std::strchr("-._~!$&'()*+,;=", c) != nullptr && c != '\0';
}

// User info is kept as written, so escapes may stay in it, unlike in a host.
bool is_userinfo_char(char c) { return is_reg_name_char(c) || c == ':' || c == '%'; }

Result<Url> bad(std::string_view what) { return fail(fmt::format("invalid URL: {}", what)); }

// Strict dotted quad: four decimal parts 0..255 without leading zeros.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
    uint32_t addr = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        uint32_t v = 0;
        // Stops after three digits. A fourth one then fails the '.' test or the final length test,
        // and v cannot exceed 999.
        while (i < s.size() && is_digit(s[i]) && i - start < 3)
            v = v * 10 + static_cast<uint32_t>(s[i++] - '0');
        size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        addr = (addr << 8) | v;
        ++parts;
        if (parts < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return addr;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    Url url;
    size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return bad("missing scheme");
    std::string_view scheme = text.substr(0, colon);
    if (!is_alpha(scheme[0])) return bad("scheme");
    for (char c : scheme)
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return bad("scheme");
    url.scheme = to_lower(scheme);

    std::string_view rest = text.substr(colon + 3);
    size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    // substr throws when its start lies past the end, so a URL that stops after the authority
    // needs its own case.
    std::string_view tail =
        auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        if (authority.find('@', at + 1) != std::string_view::npos) return bad("more than one '@'");
        std::string_view userinfo = authority.substr(0, at);
        for (char c : userinfo)
            if (!is_userinfo_char(c)) return bad("userinfo");
        url.userinfo = std::string(userinfo);
        authority = authority.substr(at + 1);
    }

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    // Brackets must be handled before looking for a port, because an IPv6 address contains colons
    // itself.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed '['");
        host = authority.substr(1, close - 1);
        std::string h(host);
        in6_addr addr{};
        // inet_pton decides what counts as an address, so empty brackets are refused here as well.
        if (inet_pton(AF_INET6, h.c_str(), &addr) != 1) return bad("IPv6 address");
        url.ipv6_literal = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return bad("text after ']'");
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        size_t pc = authority.find(':');
        // Without a colon pc is npos, and substr then yields the whole authority.
        host = authority.substr(0, pc);
        if (pc != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(pc + 1);
        }
        if (host.empty()) return bad("empty host");
        for (char c : host)
            if (!is_reg_name_char(c)) return bad("host");
    }
    url.host = to_lower(host);

    // A colon with nothing after it is accepted and leaves the port unset, just as if it were
    // absent.
    if (has_port && !port_text.empty()) {
        // Five digits at most keep the sum far below the uint32_t limit; values such as 99999 are
        // caught by the range test after the loop.
        if (port_text.size() > 5) return bad("port");
        uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return bad("port");
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port > 65535) return bad("port");
        url.port = static_cast<uint16_t>(port);
    }

    // The fragment comes off before the query because it may contain '?': "/a#b?c" has fragment
    // "b?c" and no query.
    size_t hash = tail.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(tail.substr(hash + 1));
        tail = tail.substr(0, hash);
    }
    size_t q = tail.find('?');
    if (q != std::string_view::npos) {
        url.query = std::string(tail.substr(q + 1));
        tail = tail.substr(0, q);
    }
    url.path = std::string(tail);
    return url;
}

bool is_loopback_host(std::string_view host) {
    std::string h = to_lower(host);
    if (h == "localhost") return true;
    if (auto v4 = parse_ipv4(h)) return (*v4 >> 24) == 127;
    in6_addr addr{};
    if (inet_pton(AF_INET6, h.c_str(), &addr) == 1) return IN6_IS_ADDR_LOOPBACK(&addr);
    return false;
}

std::string url_query_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (is_unreserved(ch)) {
            out.push_back(ch);
            continue;
        }
        // char may be signed; without the cast a byte above 0x7F would give a negative index into
        // kHex.
        auto b = static_cast<unsigned char>(ch);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must lie inside the text. A cut-off or malformed escape falls through,
        // and its '%' is copied like an ordinary character.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = url_hex_value(text[i + 1]), lo = url_hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits, so decoded bytes are not scanned again: "%252e" becomes
                // "%2e", not ".".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool has_parent_segment(std::string_view path) {
    std::string decoded = percent_decode(path);
    // Done after decoding so that an escaped backslash counts too: "a%5c%2e%2e" becomes "a/../"
    // minus the last slash, and its second segment is found.
    std::replace(decoded.begin(), decoded.end(), '\\', '/');
    // The test is <= so that the piece after a final slash is looked at as well; start then
    // becomes size + 1 and ends the loop.
    for (size_t start = 0; start <= decoded.size();) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view piece = std::string_view(decoded).substr(start, end - start);
        if (piece == "..") return true;
        start = end + 1;
    }
    return false;
}

namespace {

// What a path segment may hold as it stands (RFC 3986 pchar, escapes aside)
// less ";", which some servers read as the start of path parameters: the
// custom method's ":", "@me", lists with "," and "=", "+" stay ordinary.
// Bytes of raw UTF-8 are taken too; they go out percent-encoded.
bool is_plain_segment_char(char c) {
    if (is_unreserved(c) || static_cast<unsigned char>(c) >= 0x80) return true;
    constexpr std::string_view kAlso = "!$&'()*+,=:@";
    return kAlso.find(c) != std::string_view::npos;
}

}  // namespace

std::string percent_encode_non_ascii(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        // ASCII passes unchanged, '%' included, so escapes already present are not encoded twice.
        // U+00E9 goes out as "%C3%A9".
        if (b < 0x80) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

// Walks the path segment by segment and builds each one's decoded bytes beside the character
// checks. "/a%20b" passes; "/%2e%2e" fails at its first escape, and "/a?b" fails because '?' is
// not a segment character.
bool is_plain_path(std::string_view path) {
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "..") return false;
        std::string decoded;
        for (size_t i = 0; i < segment.size(); ++i) {
            const char c = segment[i];
            if (is_plain_segment_char(c)) {
                decoded.push_back(c);
                continue;
            }
            // A character that is not plain has to begin a complete escape within this same
            // segment.
            if (c != '%' || i + 2 >= segment.size()) return false;
            const int hi = url_hex_value(segment[i + 1]), lo = url_hex_value(segment[i + 2]);
            if (hi < 0 || lo < 0) return false;
            const char byte = static_cast<char>(hi * 16 + lo);
            // Refusing an escaped '%' rules out double encoding: "%252e" would turn into "%2e"
            // after one decoding and "." after a second.
            constexpr char kRefused[] = {'.', '/', '\\', ';', '%', '\0'};
            if (std::find(std::begin(kRefused), std::end(kRefused), byte) != std::end(kRefused))
                return false;
            decoded.push_back(byte);
            i += 2;
        }
        // Escaped bytes that are no UTF-8 (an overlong "%c0%ae" among them)
        // are decoded by some servers into the very characters refused above.
        if (!is_valid_utf8(decoded)) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace tq::util
