#include "automation/browser_guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "automation/cdp_client.hpp"
#include "platform/random.hpp"
#include "util/encoding.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tq::automation {

namespace {

using util::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr size_t kKeptRefusals = 64;
// A peer that stops reading ends its tunnel after this long.
constexpr time_t kSendLimitSeconds = 60;
constexpr size_t kRelayBuffer = 16 * 1024;

// SOCKS5 (RFC 1928) as the browser speaks it: no authentication, CONNECT only.
constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypV4 = 1;
constexpr uint8_t kAtypName = 3;
constexpr uint8_t kAtypV6 = 4;
constexpr uint8_t kReplyOk = 0;
constexpr uint8_t kReplyFailure = 1;
constexpr uint8_t kReplyNotAllowed = 2;
constexpr uint8_t kReplyHostUnreachable = 4;
constexpr uint8_t kReplyRefused = 5;
constexpr uint8_t kReplyCommandUnsupported = 7;
constexpr uint8_t kReplyAddressUnsupported = 8;

using HostPort = std::pair<std::string, uint16_t>;

constexpr std::string_view kNotTheUsersPage = "仅用户亲自输入地址打开的页面可以访问";
// A request head longer than this is no browser's.
constexpr size_t kMaxRequestHead = 64 * 1024;
// The first byte of a TLS connection (a handshake record).
constexpr uint8_t kTlsHandshake = 0x16;
// A TLS record's header, and the longest body one may carry.
constexpr size_t kTlsRecordHeader = 5;
constexpr size_t kTlsMaxRecord = 16384 + 2048;

// The user's host in the form the browser hands over: lower case, an
// address in its standard text.
std::string user_host_form(std::string_view host) {
    if (auto literal = util::parse_ip_literal(host)) return util::ip_to_text(*literal);
    return util::to_lower_ascii(host);
}

// Scheme, host (in the form above) and port of an address or an origin;
// a user name and password before the host are no part of where it leads.
struct Place {
    bool https = false;
    HostPort where;
    bool operator==(const Place&) const = default;
};
std::optional<Place> place_of(std::string_view url) {
    std::string text = util::trim(url);
    const bool https = text.starts_with("https://");
    if (!https && !text.starts_with("http://")) return std::nullopt;
    const size_t rest = https ? 8 : 7;
    const size_t end = text.find_first_of("/?#", rest);
    const size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (at != std::string::npos && at >= rest) text.erase(rest, at + 1 - rest);
    auto target = util::validate_web_watch_url(text);
    if (!target) return std::nullopt;
    return Place{https, {user_host_form(target->host), target->port}};
}

// The pane's one pass (see open_user_pass).
enum class PassStage {
    Asked,    // the typed address is about to be opened; its request not seen yet
    Loading,  // its request let through; the tab's top page not yet at its origin
    Open,     // the tab's top page is at its origin
};
struct UserPass {
    Place place;
    std::string typed;  // the address as typed, for the first request
    std::vector<util::IpAddress> addresses;
    PassStage stage = PassStage::Asked;
    // The tab's history entries when the typed address was let through: while
    // the tab's current entry is one of them, the browser has yet to report
    // the typed page's commit; another one at another origin means the tab
    // has moved on (to an error page, or away).
    std::set<int64_t> entries_before;
    // Which pass this is: a request held over a new pass belongs to a page
    // the tab has left.
    uint64_t generation = 0;
    // Requests let through, so a redirect of one within the origin follows.
    std::set<std::string> granted;
    // Marks the plain-HTTP requests the judge let through; the relay passes
    // on only marked ones (see pass_request_head). Fresh for every pass, so
    // a request let go for an earlier one carries a stale mark.
    std::string stamp = util::hex_encode(platform::random_bytes(16));
    // One dial each for the encrypted requests let through, by the request:
    // the relay cannot read them, so a connection counts instead. A credit
    // lasts until the tab reports its request answered or failed (one that
    // rode a kept connection dials nothing), at most the page's load limit.
    std::map<std::string, Clock::time_point> dials;
    // One dial each for the encrypted WebSockets the user's tab reported
    // opening to the address (see read_tls_hello), by the socket, until the
    // tab reports it connected or closed.
    std::map<std::string, Clock::time_point> socket_dials;
};
// How long a request of the pass's address may wait for what the judge
// needs to know of it (the page's own load limit, as long as the relay
// keeps a connection that brings no request). The judge waits for the
// browser's reports in the order they come, never for a shorter while: a
// request past this is one the tab never told of.
constexpr auto kPageLoadLimit = std::chrono::seconds(kSendLimitSeconds);
constexpr size_t kMaxDialCredits = 64;

// The address in the form a request names it, for matching the typed one.
std::string request_form(std::string_view url) {
    std::string t = util::trim(url);
    if (auto hash = t.find('#'); hash != std::string::npos) t.resize(hash);
    while (t.ends_with('/')) t.pop_back();
    return util::to_lower_ascii(t);
}

}  // namespace

struct BrowserGuard::Shared {
    UniqueFd listener;
    UniqueFd wake_read, wake_write;  // readable once the guard stops
    uint16_t port = 0;

    mutable std::mutex mu;
    // Connections still in their handshake, oldest first, by seat number;
    // apart from the tunnels past it, so unfinished greetings cannot keep
    // the browser's own connections out.
    std::map<uint64_t, int> greetings;
    std::set<uint64_t> tunnels;
    uint64_t next_seat = 0;
    std::optional<UserPass> pass;
    // Tunnels the pass opened, by seat: the browser keeps connections for
    // reuse, so a pass that ends cuts them, and a later request for the
    // address dials again and is judged.
    std::map<uint64_t, int> pass_tunnels;
    // The judge's own session on the user's tab (see Judge::watch).
    std::optional<CdpClient> watch;

    // Ends the pass; the caller holds `mu`.
    void drop_pass() {
        pass.reset();
        for (const auto& [seat, fd] : pass_tunnels) ::shutdown(fd, SHUT_RDWR);
        pass_tunnels.clear();
    }
    std::deque<std::pair<uint64_t, BlockedLoad>> refusals;
    uint64_t refusal_count = 0;

    void refuse(std::string host, uint16_t port_number, std::string reason, std::string part = {}) {
        std::lock_guard lock(mu);
        refusals.emplace_back(refusal_count++, BlockedLoad{std::move(host), port_number,
                                                           std::move(reason), std::move(part)});
        if (refusals.size() > kKeptRefusals) refusals.pop_front();
    }
    // A new connection's greeting seat. When they are all taken the oldest
    // is cut: the browser sends its greeting at once, so only a peer that
    // holds one unfinished loses it.
    uint64_t seat_greeting(int fd) {
        std::lock_guard lock(mu);
        if (greetings.size() >= kBrowserGuardMaxGreetings) {
            ::shutdown(greetings.begin()->second, SHUT_RDWR);
            greetings.erase(greetings.begin());
        }
        greetings.emplace(next_seat, fd);
        return next_seat++;
    }
    // The handshake is over: its seat is freed before the descriptor can
    // close. True when a tunnel was wanted and got a seat of its own.
    bool end_greeting(uint64_t seat, bool tunnel) {
        std::lock_guard lock(mu);
        greetings.erase(seat);
        if (!tunnel || tunnels.size() >= kBrowserGuardMaxTunnels) return false;
        tunnels.insert(seat);
        return true;
    }
    void leave(uint64_t seat) {
        std::lock_guard lock(mu);
        greetings.erase(seat);
        tunnels.erase(seat);
        pass_tunnels.erase(seat);
    }
    // The pass's address for a connection, which is then counted among its
    // tunnels under `seat`, `fd` being the browser's side.
    std::optional<util::IpAddress> pass_host(std::string_view host, uint16_t port_number,
                                             uint64_t seat, int fd) {
        std::lock_guard lock(mu);
        const HostPort key{user_host_form(host), port_number};
        // The pass serves no connection once it ended; while it lasts the
        // browser's requests for it are judged one by one (keep_passes).
        if (pass && pass->place.where == key && !pass->addresses.empty()) {
            pass_tunnels[seat] = fd;
            return pass->addresses.front();
        }
        return std::nullopt;
    }
    // What the relay checks a plain request to the pass's address against:
    // the pass's mark, and the origin whose page may open a WebSocket there
    // (none before the typed page is let through). Nothing once it ended.
    std::optional<std::pair<std::string, std::string>> pass_marks(const HostPort& key) const {
        std::lock_guard lock(mu);
        if (!pass || pass->place.where != key) return std::nullopt;
        return std::pair{pass->stamp, pass->stage == PassStage::Asked ? std::string() : pass->typed};
    }
    // Takes one dial of an encrypted request the judge let through, or of a
    // socket the user's tab reported. A request's credit is given before the
    // browser may dial for it, so a connection offering h2 never waits; a
    // socket's report may come after its connection (the judge reads it
    // between the browser's other messages), so a socket waits until the
    // tab, asked after the connection came, has told everything it did
    // before (see Judge::barrier), or for the page's load limit at most.
    bool take_dial(const HostPort& key, bool socket) {
        std::unique_lock lock(mu);
        const auto until = Clock::now() + kPageLoadLimit;
        const uint64_t after = barrier_next;
        if (socket) barrier_wanted = true;
        for (;;) {
            if (!pass || pass->place.where != key) return false;
            auto& credits = socket ? pass->socket_dials : pass->dials;
            std::erase_if(credits, [](const auto& c) { return c.second < Clock::now(); });
            if (!credits.empty()) {
                credits.erase(credits.begin());
                return true;
            }
            if (!socket || judges == 0 || barrier_done >= after || Clock::now() >= until) return false;
            credited.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(100)));
        }
    }
    // The user's tab opens an encrypted WebSocket to `place`: one dial, once
    // the typed page was let through.
    void credit_socket(const Place& place, const std::string& socket_id) {
        {
            std::lock_guard lock(mu);
            if (!pass || pass->stage == PassStage::Asked || !pass->place.https ||
                pass->place.where != place.where || pass->socket_dials.size() >= kMaxDialCredits)
                return;
            pass->socket_dials.emplace(socket_id, Clock::now() + kPageLoadLimit);
        }
        credited.notify_all();
    }
    // The tab reported a request answered or failed, or a socket connected
    // or closed: it needs no dial any more.
    void withdraw_dial(const std::string& id) {
        std::lock_guard lock(mu);
        if (!pass) return;
        pass->dials.erase(id);
        pass->socket_dials.erase(id);
    }
    // Questions the judge put to the tab after everything it had read
    // (see Judge::barrier): numbered from 1, the last one answered, and
    // whether the relay waits for one.
    uint64_t barrier_next = 1;
    uint64_t barrier_done = 0;
    bool barrier_wanted = false;
    // Judges running (one per browser the guard serves): with none, nothing
    // more will be told.
    int judges = 0;
    uint64_t next_generation = 0;
    std::condition_variable credited;
};

namespace {

using Shared = BrowserGuard::Shared;

bool stopping(const Shared& s) {
    pollfd p{s.wake_read.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Waits until `fd` is ready for `events`, the guard stops or the deadline
// passes; true when ready.
bool wait_ready(const Shared& s, int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        std::array<pollfd, 2> p{{{fd, events, 0}, {s.wake_read.get(), POLLIN, 0}}};
        int n = ::poll(p.data(), p.size(), static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[1].revents) return false;
        if (p[0].revents) return true;
    }
}

bool read_exact(const Shared& s, int fd, uint8_t* out, size_t size, Clock::time_point deadline) {
    size_t got = 0;
    while (got < size) {
        if (!wait_ready(s, fd, POLLIN, deadline)) return false;
        ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool send_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void socks_reply(int fd, uint8_t code) {
    const std::array<uint8_t, 10> reply = {kSocksVersion, code, 0, kAtypV4, 0, 0, 0, 0, 0, 0};
    (void)send_all(fd, reply.data(), reply.size());
}

// Reads one SOCKS5 message as its bytes come, asking for exactly what the
// message still lacks, so nothing of a later message is taken early.
bool read_socks_message(const Shared& s, int fd, SocksRead (*read)(std::span<const uint8_t>),
                        SocksRead& out, Clock::time_point deadline) {
    std::vector<uint8_t> bytes;
    for (;;) {
        out = read(bytes);
        if (out.need == 0) return true;
        const size_t have = bytes.size();
        bytes.resize(out.need);
        if (!read_exact(s, fd, bytes.data() + have, out.need - have, deadline)) return false;
    }
}

// The greeting and the request; answers the SOCKS error code on refusal.
std::expected<SocksTarget, uint8_t> read_socks_request(const Shared& s, int fd) {
    const auto deadline = Clock::now() + kHandshakeLimit;
    SocksRead greeting;
    if (!read_socks_message(s, fd, read_socks_greeting, greeting, deadline))
        return std::unexpected(kReplyFailure);
    if (greeting.refusal) {
        if (*greeting.refusal == kNoAcceptableMethod) {
            const std::array<uint8_t, 2> none = {kSocksVersion, kNoAcceptableMethod};
            (void)send_all(fd, none.data(), none.size());
        }
        return std::unexpected(kReplyFailure);
    }
    const std::array<uint8_t, 2> chosen = {kSocksVersion, kNoAuth};
    if (!send_all(fd, chosen.data(), chosen.size())) return std::unexpected(kReplyFailure);
    SocksRead request;
    if (!read_socks_message(s, fd, read_socks_connect, request, deadline))
        return std::unexpected(kReplyFailure);
    if (request.refusal) return std::unexpected(*request.refusal);
    return std::move(request.target);
}

// Connects to the checked address itself, never to the name again.
std::expected<UniqueFd, uint8_t> connect_to(const Shared& s, const util::IpAddress& address,
                                            uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.v6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
        length = sizeof(sockaddr_in);
    }
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.open()) return std::unexpected(kReplyFailure);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS)
            return std::unexpected(errno == ECONNREFUSED ? kReplyRefused : kReplyHostUnreachable);
        if (!wait_ready(s, fd.get(), POLLOUT, Clock::now() + kConnectLimit))
            return std::unexpected(kReplyHostUnreachable);
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return std::unexpected(error == ECONNREFUSED ? kReplyRefused : kReplyHostUnreachable);
    }
    return fd;
}

// Moves bytes both ways until both sides have finished or the guard stops;
// an end of one side is passed on as a half close. With `a_to_b`, what `a`
// sends goes to it instead, which passes on what it will (false ends all).
void relay(const Shared& s, int a, int b,
           const std::function<bool(std::string_view)>& a_to_b = {}) {
    std::array<char, kRelayBuffer> buf{};
    std::array<bool, 2> open = {true, true};  // a→b, b→a
    while (open[0] || open[1]) {
        std::array<pollfd, 3> p{{{open[0] ? a : -1, POLLIN, 0},
                                 {open[1] ? b : -1, POLLIN, 0},
                                 {s.wake_read.get(), POLLIN, 0}}};
        int n = ::poll(p.data(), p.size(), -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[2].revents) return;
        for (int side = 0; side < 2; ++side) {
            if (!open[side] || !p[side].revents) continue;
            const int from = side == 0 ? a : b;
            const int to = side == 0 ? b : a;
            ssize_t got = ::recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) return;
            if (got == 0) {
                ::shutdown(to, SHUT_WR);
                open[side] = false;
                continue;
            }
            // A blocking write (with a send time-out): the other direction
            // waits while a slow peer drains.
            const bool sent = side == 0 && a_to_b
                                  ? a_to_b({buf.data(), static_cast<size_t>(got)})
                                  : send_all(to, reinterpret_cast<const uint8_t*>(buf.data()),
                                             static_cast<size_t>(got));
            if (!sent) return;
        }
    }
}

// The connection to a pinned address made ready for relaying: blocking, and
// a peer that stops reading ends it.
void ready_for_relay(int client, int upstream) {
    (void)::fcntl(upstream, F_SETFL, ::fcntl(upstream, F_GETFL) & ~O_NONBLOCK);
    const timeval send_limit{kSendLimitSeconds, 0};
    for (int fd : {client, upstream})
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

// Why the relay refused a tunnel to the pass's address, as the pane tells it.
constexpr std::string_view kUnjudgedRequest = "未经判定放行的请求，或无法检查的分块请求体";
constexpr std::string_view kUnjudgedConnection = "没有经判定放行的请求需要这条加密连接";
constexpr std::string_view kUnreportedSocket = "该标签页没有报告打开这个加密 WebSocket";

// The path a request head asks for, its query left out (see part_of).
std::string head_part(std::string_view head) {
    const size_t start = head.find(' ');
    if (start == std::string_view::npos) return {};
    const size_t end = head.find_first_of(" ?#\r", start + 1);
    return std::string(head.substr(start + 1, end == std::string_view::npos ? std::string_view::npos
                                                                              : end - start - 1));
}

// A plain tunnel to the pass's address: each request head the browser sends
// is passed on only when the judge marked it (a request let go before the
// pass opened, or one the judge never saw, is not), or it is the user's
// page's WebSocket; the first other one ends the tunnel, nothing of it sent.
void relay_pass_requests(Shared& s, int client, int upstream, const SocksTarget& target) {
    const HostPort key{user_host_form(target.host), target.port};
    std::string pending;  // a head not yet whole
    std::string carry;    // what followed a head in the same read
    uint64_t body = 0;    // bytes of the last head's body still to pass on
    bool raw = false;     // a WebSocket: everything passes
    // Passes the browser's bytes on as far as the marks allow; false ends
    // the tunnel.
    const auto forward = [&](std::string_view data) {
        while (!data.empty()) {
            if (raw || body > 0) {
                const size_t n =
                    raw ? data.size() : static_cast<size_t>(std::min<uint64_t>(body, data.size()));
                if (!send_all(upstream, reinterpret_cast<const uint8_t*>(data.data()), n))
                    return false;
                if (!raw) body -= n;
                data.remove_prefix(n);
                continue;
            }
            pending.append(data);
            data = {};
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) return pending.size() <= kMaxRequestHead;
            carry = pending.substr(end + 4);
            pending.resize(end + 4);
            const auto marks = s.pass_marks(key);
            const PassHead judged =
                marks ? pass_request_head(pending, marks->first, marks->second) : PassHead{};
            const std::string pending_head = std::move(pending);
            pending.clear();
            if (!judged.allowed) {
                s.refuse(target.host, target.port,
                         fmt::format("{}；{}", kUnjudgedRequest, kNotTheUsersPage), head_part(pending_head));
                return false;
            }
            if (!send_all(upstream, reinterpret_cast<const uint8_t*>(judged.head.data()),
                          judged.head.size()))
                return false;
            body = judged.body;
            raw = judged.socket;
            data = carry;
        }
        return true;
    };
    relay(s, client, upstream, forward);
}

// A tunnel to the pass's address, dialled as any other (so a device that
// is down is told as such) but given nothing before the browser's first
// bytes are judged. A connection opened ahead of use waits for a request;
// one that never gets any is let go.
void serve_pass_tunnel(Shared& s, int client, int upstream, const SocksTarget& target) {
    if (!wait_ready(s, client, POLLIN, Clock::now() + std::chrono::seconds(kSendLimitSeconds)))
        return;
    uint8_t first = 0;
    if (::recv(client, &first, 1, MSG_PEEK) <= 0) return;
    if (first != kTlsHandshake) {
        relay_pass_requests(s, client, upstream, target);
        return;
    }
    // Encrypted: the relay cannot read the request, so each connection must
    // go with a request the judge let through in the last few seconds, or,
    // when its hello says it is a WebSocket, one the user's tab reported.
    std::vector<uint8_t> hello;
    TlsHello read;
    const auto deadline = Clock::now() + kHandshakeLimit;
    for (;;) {
        read = read_tls_hello(hello);
        if (read.need == 0) break;
        const size_t have = hello.size();
        hello.resize(read.need);
        if (!read_exact(s, client, hello.data() + have, read.need - have, deadline)) return;
    }
    if (!s.take_dial({user_host_form(target.host), target.port}, !read.offers_h2)) {
        s.refuse(target.host, target.port,
                 fmt::format("{}；{}", read.offers_h2 ? kUnjudgedConnection : kUnreportedSocket,
                             kNotTheUsersPage));
        return;
    }
    if (!send_all(upstream, hello.data(), hello.size())) return;
    relay(s, client, upstream);
}

void serve_tunnel(Shared& s, UniqueFd client, uint64_t seat) {
    auto target = read_socks_request(s, client.get());
    if (!s.end_greeting(seat, target.has_value()) && target)
        target = std::unexpected(kReplyFailure);  // every tunnel's seat is taken
    if (!target) {
        socks_reply(client.get(), target.error());
        return;
    }
    // Out of the pass's tunnels before the browser's side closes, so a cut
    // never reaches a descriptor number used again.
    struct Forget {
        Shared& s;
        uint64_t seat;
        ~Forget() {
            std::lock_guard lock(s.mu);
            s.pass_tunnels.erase(seat);
        }
    } forget{s, seat};
    util::IpAddress address;
    const auto pinned = s.pass_host(target->host, target->port, seat, client.get());
    if (pinned) {
        // Where the user's host pointed when entered, whatever it answers now.
        address = *pinned;
    } else {
        // Resolved, every answer checked, and the first one pinned.
        auto checked = util::guard_hop(target->host, target->port, false);
        if (!checked || !*checked) {
            const bool unresolved = !checked && util::is_resolution_failure(checked.error());
            if (!unresolved) s.refuse(target->host, target->port, checked ? "" : checked.error());
            socks_reply(client.get(), unresolved ? kReplyHostUnreachable : kReplyNotAllowed);
            return;
        }
        auto literal = util::parse_ip_literal(**checked);
        if (!literal) {
            socks_reply(client.get(), kReplyFailure);
            return;
        }
        address = *literal;
    }
    if (stopping(s)) return;
    auto upstream = connect_to(s, address, target->port);
    if (!upstream) {
        socks_reply(client.get(), upstream.error());
        return;
    }
    socks_reply(client.get(), kReplyOk);
    ready_for_relay(client.get(), upstream->get());
    if (pinned)
        serve_pass_tunnel(s, client.get(), upstream->get(), *target);
    else
        relay(s, client.get(), upstream->get());
}

void accept_loop(std::shared_ptr<Shared> s) {
    for (;;) {
        std::array<pollfd, 2> p{{{s->listener.get(), POLLIN, 0}, {s->wake_read.get(), POLLIN, 0}}};
        int n = ::poll(p.data(), p.size(), -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[1].revents) return;
        UniqueFd client(::accept4(s->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.open()) continue;
        const uint64_t seat = s->seat_greeting(client.get());
        try {
            std::thread([s, seat, fd = client.get()] {
                serve_tunnel(*s, UniqueFd(fd), seat);
                s->leave(seat);
            }).detach();
            (void)client.release();
        } catch (const std::system_error&) {
            s->leave(seat);
        }
    }
}

// Request ids kept for redirects; a page makes far fewer to one address.
constexpr size_t kKeptGrants = 1024;
// The tab's reports of its requests for the pass's address kept for the judge.
constexpr size_t kKeptReports = 4096;
// A held request asks the tab where it is again after this pause, not at
// every turn of the judge.
constexpr auto kAskAgainPause = std::chrono::milliseconds(50);
// How long the judge waits for the browser's next message while it holds
// nothing, and while it does (it then reads the tab's reports between).
constexpr auto kIdleRead = std::chrono::milliseconds(200);
constexpr auto kHeldRead = std::chrono::milliseconds(10);

// Why the judge refused a request, as the pane tells it beside the part.
constexpr std::string_view kAskedByAnotherPage = "请求来自其他页面";
constexpr std::string_view kTypedPageNotOpen = "输入的页面尚未打开";
constexpr std::string_view kPageLeft = "请求所属的页面已离开";
constexpr std::string_view kNotTheTabsFrame = "不是该标签页中与此页面同源的框架发出的，如其他标签页、其他来源的框架或后台脚本";
constexpr std::string_view kUntold = "浏览器没有说明是哪个页面发出的请求";
constexpr std::string_view kTabUntold = "浏览器没有说明该标签页当前的页面";
constexpr std::string_view kNotARedirectOfOurs = "不是已放行请求在同源内的跳转";
constexpr std::string_view kTypedPageNeverOpened = "输入的页面在页面加载时限内没有打开";

const json::Json* member(const json::Json& v, std::initializer_list<std::string_view> path) {
    const json::Json* at = &v;
    for (auto key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(std::string(key));
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::string text_at(const json::Json& v, std::initializer_list<std::string_view> path) {
    const json::Json* m = member(v, path);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The refused part as the pane names it: the path alone (a query may hold
// what the page would not show).
std::string part_of(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const size_t path = url.find_first_of("/?#", scheme + 3);
    if (path == std::string_view::npos) return "/";
    std::string out(url.substr(path, url.find_first_of("?#", path) - path));
    return out.empty() ? "/" : out;
}

// The tab's frames as the browser answered for them: the top one's id and
// origin, and the origin of the frame `frame_id` when the tab holds it.
struct TabFrames {
    std::string top_id;
    bool known = false;  // the browser answered for the top page
    std::optional<Place> top;
    std::optional<Place> frame;
    // The history entries' ids, and the current one's.
    std::set<int64_t> entries;
    std::optional<int64_t> entry;
};
void find_frame(const json::Json& node, const std::string& frame_id, TabFrames& out) {
    if (text_at(node, {"frame", "id"}) == frame_id)
        out.frame = place_of(text_at(node, {"frame", "securityOrigin"}));
    if (const json::Json* children = member(node, {"childFrames"}); children && children->is_array())
        for (const auto& child : *children) find_frame(child, frame_id, out);
}
// The top page is the committed history entry (the browser answers it even
// while the page waits in a synchronous request); a child frame's origin
// comes from the page's frame tree (`tree`, asked only for one).
TabFrames tab_frames(const std::string& top_id, const std::string& frame_id,
                     const Result<json::Json>& history, const Result<json::Json>* tree) {
    TabFrames out;
    out.top_id = top_id;
    if (history && history->is_object()) {
        const json::Json* index = member(*history, {"currentIndex"});
        const json::Json* entries = member(*history, {"entries"});
        if (index && index->is_number_integer() && entries && entries->is_array()) {
            out.known = true;
            const auto at = index->get<int64_t>();
            for (size_t i = 0; i < entries->size(); ++i) {
                const json::Json* id = member((*entries)[i], {"id"});
                if (!id || !id->is_number_integer()) continue;
                out.entries.insert(id->get<int64_t>());
                if (static_cast<int64_t>(i) == at) out.entry = id->get<int64_t>();
            }
            if (at >= 0 && static_cast<size_t>(at) < entries->size())
                out.top = place_of(text_at((*entries)[static_cast<size_t>(at)], {"url"}));
        }
    }
    if (frame_id == top_id) {
        out.frame = out.top;
    } else if (tree && *tree) {
        if (const json::Json* root = member(**tree, {"frameTree"})) find_frame(*root, frame_id, out);
    }
    return out;
}

// What the user's tab reported of one of its requests: the frame and the
// document that asked.
struct Report {
    std::string frame_id, url;
    std::optional<Place> document;
};

enum class Verdict { Allow, Refuse, Wait };
struct Judged {
    Verdict verdict = Verdict::Refuse;
    // Why it is refused, or would be if what it waits for never came.
    std::string_view why;
    bool ended = false;      // the user left the page: the pass ends
    bool ask_again = false;  // the tab's top page has yet to show the typed page
    bool tell_all = false;   // the tab's report of the request has yet to come
};

// Whether a request for the pass's address is the user's own page, from
// what the browser has said so far; moves the pass along (or ends it) as
// the tab's top page shows. A request is refused for what is known of it,
// and waits while what decides it has not been told yet: the typed page's
// commit, or the tab's report of a part sent without a referrer (`told_all`
// once the tab has answered a question asked after the request came, so a
// report missing then never comes).
Judged pass_verdict(UserPass& pass, const std::optional<Place>& place, const json::Json& params,
                    const TabFrames& tab, const std::optional<Report>& report, bool told_all) {
    const std::string id = text_at(params, {"requestId"});
    const std::string frame_id = text_at(params, {"frameId"});
    const std::string redirected = text_at(params, {"redirectedRequestId"});
    const auto refuse = [](std::string_view why) { return Judged{Verdict::Refuse, why}; };
    const auto allow = [&] {
        if (pass.granted.size() >= kKeptGrants) pass.granted.clear();
        pass.granted.insert(id);
        return Judged{Verdict::Allow, {}};
    };
    // The typed page was let through but the tab does not show it yet: the
    // browser may report a part before it reports the commit.
    const Judged until_open{Verdict::Wait, kTypedPageNeverOpened, false, true};
    // The browser answered with an error: the tab is gone or not a page.
    if (!tab.known) return refuse(kTabUntold);
    const bool top_here = tab.top && *tab.top == pass.place;
    if (pass.stage == PassStage::Loading && top_here) pass.stage = PassStage::Open;
    const bool moved_on = pass.stage == PassStage::Loading && !top_here && tab.entry &&
                          !pass.entries_before.contains(*tab.entry);
    if ((pass.stage == PassStage::Open && !top_here) || moved_on) {
        Judged left = refuse(kPageLeft);  // the user left the page
        left.ended = true;
        return left;
    }
    if (!redirected.empty()) {
        // A redirect within the origin of a request let through.
        return pass.granted.contains(redirected) && place == pass.place ? allow()
                                                                        : refuse(kNotARedirectOfOurs);
    }
    if (text_at(params, {"resourceType"}) == "Document" && !frame_id.empty() && frame_id == tab.top_id) {
        // The tab's own navigation: the typed address, or the user's page
        // reloaded or moving within its origin.
        if (pass.stage == PassStage::Asked &&
            request_form(text_at(params, {"request", "url"})) == request_form(pass.typed)) {
            pass.stage = PassStage::Loading;
            pass.entries_before = tab.entries;
            return allow();
        }
        if (pass.stage == PassStage::Asked) return refuse(kTypedPageNotOpen);
        if (pass.stage == PassStage::Loading) return until_open;
        return place == pass.place ? allow() : refuse(kAskedByAnotherPage);
    }
    // A part of the page, asked for by a frame of the tab at its origin.
    // The frame outlives its document: the page the tab is leaving may
    // still ask after the user's page committed in its place, so the
    // document that asks must name itself of that origin as well (a page
    // can withhold its address, never give another one). A page that sends
    // no referrer is told by what the tab reported of the request.
    const std::string referer = text_at(params, {"request", "headers", "Referer"});
    if (!referer.empty() && place_of(referer) != pass.place) return refuse(kAskedByAnotherPage);
    if (referer.empty() && report && report->document != pass.place) return refuse(kAskedByAnotherPage);
    if (pass.stage == PassStage::Asked) return refuse(kTypedPageNotOpen);
    if (pass.stage == PassStage::Loading) return until_open;
    if (!tab.frame || *tab.frame != pass.place) return refuse(kNotTheTabsFrame);
    if (referer.empty() && !report) {
        if (told_all) return refuse(kUntold);
        return Judged{Verdict::Wait, kUntold, false, false, true};
    }
    return allow();
}

// The request's headers with the pass's mark (the browser sends them in
// place of its own); a mark the page set itself is dropped.
json::Json stamped_headers(const json::Json& params, const std::string& stamp) {
    json::Json out = json::Json::array();
    const std::string mark = util::to_lower_ascii(kPassStampHeader);
    if (const json::Json* headers = member(params, {"request", "headers"}); headers && headers->is_object())
        for (auto it = headers->begin(); it != headers->end(); ++it)
            if (it.value().is_string() && util::to_lower_ascii(it.key()) != mark)
                out.push_back(json::Json::object({{"name", it.key()}, {"value", it.value()}}));
    out.push_back(json::Json::object({{"name", std::string(kPassStampHeader)}, {"value", stamp}}));
    return out;
}

// A question the judge puts to the browser, shared by the requests it
// holds: each wants the answer to one asked after a point of its own (its
// pause, or the last answer that left it waiting), and one at a time is
// asked.
struct Question {
    explicit Question(std::string_view asked) : method(asked) {}
    std::string_view method;
    std::optional<CdpPendingCall> call;
    uint64_t next = 1;      // the number the next one asked gets
    uint64_t sent = 0;      // the one being asked
    uint64_t wanted = 0;    // the newest number a request waits for
    uint64_t answered = 0;  // the number of `answer`
    std::optional<Result<json::Json>> answer;

    void want(uint64_t number) { wanted = std::max(wanted, number); }
    bool has(uint64_t number) const { return answer && answered >= number; }
    // Reads the answer when it came, and asks again when a request wants one
    // asked later than the last.
    void turn(CdpClient& to) {
        if (call) {
            auto got = cdp_await(*call, std::chrono::milliseconds(0));
            if (!got) return;
            answer = std::move(*got);
            answered = sent;
            call.reset();
        }
        if (wanted < next) return;
        sent = next++;
        if (auto asked = cdp_send(to, method, json::Json::object())) {
            call.emplace(std::move(*asked));
        } else {
            answer = fail(std::move(asked).error());
            answered = sent;
        }
    }
};

// A request for the pass's address the judge has not answered yet.
struct Held {
    json::Json params;
    uint64_t generation = 0;  // the pass it came under
    Clock::time_point until;  // the page's load limit
    // The answers it wants: to questions numbered from these on; one left
    // waiting for the typed page's commit asks again after a pause.
    uint64_t history_after = 0, tree_after = 0;
    Clock::time_point ask_from{};
    // The first question to the tab asked after it needed the tab's report
    // (see Judge::barrier); 0 while it needs none.
    uint64_t told_after = 0;
};

// The judge of one browser: its sessions, what the user's tab reported of
// its latest requests, and the requests it holds. It reads the browser's
// messages as they come and answers each request once what decides it is
// known; one waiting holds up no other.
struct Judge {
    CdpClient browser;
    CdpClient page;
    std::string top_id;
    // A session of the tab's own whose Network events tell which document
    // asked for a request (the paused request does not say); on once a
    // pass is held.
    std::optional<CdpClient> watch;
    Shared* shared = nullptr;
    std::map<std::string, Report> reports;  // by the tab's id of the request
    std::deque<std::string> report_order;
    std::list<Held> held;
    // A question to the tab's page, answered by its renderer after every
    // event it sent before: once read, the tab has told all it did until
    // the question was asked.
    std::optional<CdpPendingCall> barrier;
    uint64_t barrier_number = 0;

    void take_reports() {
        if (!watch) return;
        while (auto frame = cdp_read_frame(*watch, 0)) {
            auto doc = json::parse(*frame);
            if (!doc) continue;
            const std::string method = text_at(*doc, {"method"});
            const json::Json* p = member(*doc, {"params"});
            if (!p) continue;
            const std::string id = text_at(*p, {"requestId"});
            // Only the tab's own sockets are told here, not another tab's.
            if (method == "Network.webSocketCreated") {
                const std::string url = text_at(*p, {"url"});
                if (url.starts_with("wss://"))
                    if (auto place = place_of("https://" + url.substr(6))) shared->credit_socket(*place, id);
                continue;
            }
            if (method == "Network.webSocketHandshakeResponseReceived" || method == "Network.webSocketClosed" ||
                method == "Network.webSocketFrameError" || method == "Network.responseReceived" ||
                method == "Network.loadingFinished" || method == "Network.loadingFailed") {
                shared->withdraw_dial(id);
                continue;
            }
            if (method != "Network.requestWillBeSent") continue;
            const std::string url = text_at(*p, {"request", "url"});
            const auto place = place_of(url);
            {
                std::lock_guard lock(shared->mu);
                if (!place || !shared->pass || shared->pass->place.where != place->where) continue;
            }
            if (reports.insert_or_assign(id, Report{text_at(*p, {"frameId"}), url,
                                                    place_of(text_at(*p, {"documentURL"}))})
                    .second)
                report_order.push_back(id);
            if (report_order.size() > kKeptReports) {
                reports.erase(report_order.front());
                report_order.pop_front();
            }
        }
    }

    // The tab's report of a paused request: by the id the browser gives
    // both, else by its frame and address.
    std::optional<Report> report_of(const json::Json& params) {
        if (auto it = reports.find(text_at(params, {"networkId"})); it != reports.end()) return it->second;
        const std::string frame_id = text_at(params, {"frameId"});
        const std::string url = text_at(params, {"request", "url"});
        for (const auto& [id, r] : reports)
            if (r.frame_id == frame_id && r.url == url) return r;
        return std::nullopt;
    }

    // Puts the question to the tab when a held request or the relay wants
    // one asked after it, and reads its answer.
    void ask_barrier() {
        if (barrier) {
            auto answer = cdp_await(*barrier, std::chrono::milliseconds(0));
            if (!answer) return;
            barrier.reset();
            take_reports();
            std::lock_guard lock(shared->mu);
            // An error is no answer of the page's: asked again.
            if (*answer)
                shared->barrier_done = barrier_number;
            else
                shared->barrier_wanted = true;
            shared->credited.notify_all();
            return;
        }
        {
            std::lock_guard lock(shared->mu);
            if (!shared->barrier_wanted) return;
            shared->barrier_wanted = false;
            barrier_number = shared->barrier_next++;
            if (!watch) {
                // No session on the tab: nothing more will be told.
                shared->barrier_done = barrier_number;
                shared->credited.notify_all();
                return;
            }
        }
        auto sent = cdp_send(*watch, "Page.getFrameTree", json::Json::object());
        if (sent) {
            barrier.emplace(std::move(*sent));
        } else {
            std::lock_guard lock(shared->mu);
            shared->barrier_wanted = true;
        }
    }

    void answer(const json::Json& params, bool allow, const std::string& stamp) {
        const std::string id = text_at(params, {"requestId"});
        if (allow) {
            json::Json continued = json::Json::object({{"requestId", id}});
            if (!stamp.empty()) continued["headers"] = stamped_headers(params, stamp);
            (void)cdp_send(browser, "Fetch.continueRequest", continued);
            return;
        }
        (void)cdp_send(browser, "Fetch.failRequest",
                       json::Json::object({{"requestId", id}, {"errorReason", "BlockedByClient"}}));
    }

    // Where the tab is: its committed history entry and, for a child
    // frame's request, its frame tree (see tab_frames).
    Question history{"Page.getNavigationHistory"};
    Question tree{"Page.getFrameTree"};

    void ask_tab() {
        history.turn(page);
        tree.turn(page);
    }
    // `h` wants answers to questions asked from now on.
    void ask_after_now(Held& h) {
        h.history_after = history.next;
        if (text_at(h.params, {"frameId"}) != top_id) h.tree_after = tree.next;
    }

    // Answers a held request once what decides it is known; true when answered.
    bool settle(Held& h) {
        const std::string frame_id = text_at(h.params, {"frameId"});
        const std::string url = text_at(h.params, {"request", "url"});
        const auto place = place_of(url);
        const bool past = Clock::now() >= h.until;
        const bool child = frame_id != top_id;
        const bool answered = history.has(h.history_after) && (!child || tree.has(h.tree_after));
        if (!answered && Clock::now() >= h.ask_from) {
            history.want(h.history_after);
            if (child) tree.want(h.tree_after);
        }
        std::string stamp;
        std::string_view why = kUntold;
        Verdict verdict = Verdict::Wait;
        {
            std::lock_guard lock(shared->mu);
            UserPass* pass = shared->pass ? &*shared->pass : nullptr;
            if (!place || !pass || pass->place.where != place->where) {
                // The pass ended: the relay judges the request as any other.
                verdict = Verdict::Allow;
            } else if (pass->generation != h.generation) {
                verdict = Verdict::Refuse;
                why = kPageLeft;
            } else if (answered) {
                const bool told_all = h.told_after != 0 && shared->barrier_done >= h.told_after;
                const TabFrames tab =
                    tab_frames(top_id, frame_id, *history.answer, child ? &*tree.answer : nullptr);
                const Judged judged = pass_verdict(*pass, place, h.params, tab, report_of(h.params), told_all);
                verdict = judged.verdict;
                why = judged.why;
                if (verdict == Verdict::Allow) {
                    // What the relay asks of the request before it passes it on.
                    if (!place->https) {
                        stamp = pass->stamp;
                    } else if (pass->dials.size() < kMaxDialCredits) {
                        const std::string network_id = text_at(h.params, {"networkId"});
                        pass->dials[network_id.empty() ? "fetch:" + text_at(h.params, {"requestId"})
                                                       : network_id] = Clock::now() + kPageLoadLimit;
                    }
                }
                if (judged.ended) shared->drop_pass();
                if (verdict == Verdict::Wait && judged.ask_again) {
                    ask_after_now(h);
                    h.ask_from = Clock::now() + kAskAgainPause;
                }
                if (verdict == Verdict::Wait && judged.tell_all && h.told_after == 0) {
                    h.told_after = shared->barrier_next;
                    shared->barrier_wanted = true;
                }
            }
        }
        if (verdict == Verdict::Wait && !past) return false;
        if (verdict == Verdict::Wait && !answered) why = kTabUntold;
        if (verdict != Verdict::Allow)
            shared->refuse(place->where.first, place->where.second,
                           fmt::format("{}；{}", why, kNotTheUsersPage), part_of(url));
        answer(h.params, verdict == Verdict::Allow, stamp);
        return true;
    }

    // A paused request: one for another address goes on at once; one for
    // the pass's address is held until it is judged.
    void hear(const json::Json& params) {
        const auto place = place_of(text_at(params, {"request", "url"}));
        uint64_t generation = 0;
        {
            std::lock_guard lock(shared->mu);
            if (!place || !shared->pass || shared->pass->place.where != place->where) {
                answer(params, true, {});
                return;
            }
            generation = shared->pass->generation;
        }
        held.push_back(Held{params, generation, Clock::now() + kPageLoadLimit, 0, 0, {}, 0});
        ask_after_now(held.back());
        if (settle(held.back())) held.pop_back();
        ask_tab();
    }

    void settle_held() {
        ask_tab();
        for (auto it = held.begin(); it != held.end();) it = settle(*it) ? held.erase(it) : std::next(it);
        ask_tab();
    }
};

void keep_loop(std::shared_ptr<Shared> s, Judge judge) {
    struct Ended {
        Shared& s;
        ~Ended() {
            std::lock_guard lock(s.mu);
            --s.judges;
            s.credited.notify_all();
        }
    } ended{*s};
    while (!stopping(*s)) {
        judge.take_reports();
        judge.ask_barrier();
        judge.settle_held();
        bool busy = !judge.held.empty() || judge.barrier.has_value() || judge.history.call.has_value() ||
                    judge.tree.call.has_value();
        {
            std::lock_guard lock(s->mu);
            busy = busy || s->barrier_wanted;
        }
        auto frame = cdp_read_frame(judge.browser, busy ? kHeldRead : kIdleRead);
        if (!frame) {
            if (cdp_closed(judge.browser)) return;
            continue;
        }
        auto doc = json::parse(*frame);
        if (!doc || text_at(*doc, {"method"}) != "Fetch.requestPaused") continue;
        const json::Json* params = member(*doc, {"params"});
        if (!params || !params->is_object()) continue;
        // What the tab reported before the browser paused the request.
        judge.take_reports();
        judge.hear(*params);
    }
}

// What a host answers now, when any answer leads to this machine or its
// network; empty for a public host (judged on every connection instead).
std::vector<util::IpAddress> private_answers(const HostPort& key) {
    auto answers = util::resolve_unjudged(key.first, key.second);
    if (!answers) return {};
    const bool is_public = std::all_of(answers->begin(), answers->end(), [](const util::IpAddress& a) {
        return util::pin_allowed(util::ip_to_text(a));
    });
    return is_public ? std::vector<util::IpAddress>{} : std::move(*answers);
}

}  // namespace

namespace {
SocksRead socks_wants(size_t whole) {
    SocksRead out;
    out.need = whole;
    return out;
}
SocksRead socks_refused(uint8_t code) {
    SocksRead out;
    out.refusal = code;
    return out;
}
}  // namespace

SocksRead read_socks_greeting(std::span<const uint8_t> bytes) {
    SocksRead out;
    if (bytes.size() < 2) return socks_wants(2);
    if (bytes[0] != kSocksVersion) return socks_refused(kReplyFailure);
    const size_t whole = 2 + size_t{bytes[1]};
    if (bytes.size() < whole) return socks_wants(whole);
    const auto methods = bytes.subspan(2, bytes[1]);
    if (std::find(methods.begin(), methods.end(), kNoAuth) == methods.end())
        out.refusal = kNoAcceptableMethod;
    return out;
}

SocksRead read_socks_connect(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return socks_wants(4);
    if (bytes[0] != kSocksVersion) return socks_refused(kReplyFailure);
    if (bytes[1] != kCmdConnect) return socks_refused(kReplyCommandUnsupported);
    size_t address_at = 4;
    size_t address_size = 0;
    switch (bytes[3]) {
        case kAtypV4:
            address_size = 4;
            break;
        case kAtypV6:
            address_size = 16;
            break;
        case kAtypName:
            if (bytes.size() < 5) return socks_wants(5);
            if (bytes[4] == 0) return socks_refused(kReplyAddressUnsupported);
            address_at = 5;
            address_size = bytes[4];
            break;
        default:
            return socks_refused(kReplyAddressUnsupported);
    }
    const size_t whole = address_at + address_size + 2;
    if (bytes.size() < whole) return socks_wants(whole);
    SocksRead out;
    const auto address = bytes.subspan(address_at, address_size);
    if (bytes[3] == kAtypName) {
        out.target.host.assign(address.begin(), address.end());
        // The browser sends names in their ASCII form; anything else
        // (a NUL, a blank, a control byte) is not a host name.
        for (unsigned char c : out.target.host)
            if (c <= 0x20 || c >= 0x7f) return socks_refused(kReplyAddressUnsupported);
    } else {
        util::IpAddress ip;
        ip.v6 = bytes[3] == kAtypV6;
        std::copy(address.begin(), address.end(), ip.bytes.begin());
        out.target.host = util::ip_to_text(ip);
    }
    out.target.port = static_cast<uint16_t>((bytes[whole - 2] << 8) | bytes[whole - 1]);
    if (out.target.port == 0) return socks_refused(kReplyAddressUnsupported);
    return out;
}

TlsHello read_tls_hello(std::span<const uint8_t> bytes) {
    TlsHello out;
    if (bytes.size() < kTlsRecordHeader) {
        out.need = kTlsRecordHeader;
        return out;
    }
    const size_t length = (size_t{bytes[3]} << 8) | bytes[4];
    if (bytes[0] != kTlsHandshake || bytes[1] != 3 || length > kTlsMaxRecord) return out;
    if (bytes.size() < kTlsRecordHeader + length) {
        out.need = kTlsRecordHeader + length;
        return out;
    }
    // Reads the record's body front to back; any length running past what
    // holds it leaves the hello unread.
    std::span<const uint8_t> rest = bytes.subspan(kTlsRecordHeader, length);
    bool ok = true;
    const auto take = [&ok](std::span<const uint8_t>& from, size_t n) {
        if (!ok || from.size() < n) {
            ok = false;
            return std::span<const uint8_t>{};
        }
        auto front = from.first(n);
        from = from.subspan(n);
        return front;
    };
    const auto number = [&](std::span<const uint8_t>& from, size_t width) {
        size_t v = 0;
        for (uint8_t b : take(from, width)) v = (v << 8) | b;
        return v;
    };
    if (number(rest, 1) != 1) return out;  // a ClientHello
    auto hello = take(rest, number(rest, 3));
    take(hello, 2 + 32);                        // version, random
    take(hello, number(hello, 1));              // session id
    take(hello, number(hello, 2));              // cipher suites
    take(hello, number(hello, 1));              // compression methods
    auto extensions = take(hello, number(hello, 2));
    while (ok && !extensions.empty()) {
        const size_t type = number(extensions, 2);
        auto body = take(extensions, number(extensions, 2));
        if (!ok || type != 16) continue;  // application-layer protocols
        auto names = take(body, number(body, 2));
        while (ok && !names.empty()) {
            auto name = take(names, number(names, 1));
            if (ok && name.size() == 2 && name[0] == 'h' && name[1] == '2') out.offers_h2 = true;
        }
        if (!ok) out.offers_h2 = false;
        return out;
    }
    return out;
}

PassHead pass_request_head(std::string_view head, std::string_view stamp,
                           std::string_view socket_origin) {
    PassHead out;
    if (!head.ends_with("\r\n\r\n")) return out;
    // Every line, the last blank one left out, ends with CRLF.
    std::string_view rest = head.substr(0, head.size() - 2);
    const std::string mark = util::to_lower_ascii(kPassStampHeader);
    bool stamped = false, socket = false, sized = false;
    std::string origin, kept;
    for (bool first = true; !rest.empty(); first = false) {
        const size_t eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        if (first) {
            if (line.empty()) return out;
            kept.append(line).append("\r\n");
            continue;
        }
        // A folded or nameless line is no browser's.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
            return out;
        const std::string name = util::to_lower_ascii(line.substr(0, colon));
        const std::string value = util::trim(line.substr(colon + 1));
        if (name == mark) {
            stamped = stamped || (!stamp.empty() && value == stamp);
            continue;
        }
        if (name == "transfer-encoding") return out;
        if (name == "content-length") {
            if (value.empty() || value.size() > 15 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return out;
            const uint64_t length = std::stoull(value);
            if (sized && length != out.body) return out;
            sized = true;
            out.body = length;
        }
        if (name == "upgrade") socket = util::to_lower_ascii(value) == "websocket";
        if (name == "origin") origin = value;
        kept.append(line).append("\r\n");
    }
    if (stamped) {
        out.allowed = true;
    } else if (socket && !sized && !socket_origin.empty()) {
        // The browser sets a WebSocket's Origin itself: the page that opens it.
        const auto from = place_of(origin);
        out.allowed = from && from == place_of(socket_origin);
    }
    if (!out.allowed) return PassHead{};
    out.socket = socket;
    out.head = std::move(kept.append("\r\n"));
    return out;
}

bool refused_address_of(const BlockedLoad& load, std::string_view url) {
    auto target = util::validate_web_watch_url(url);
    return target && target->port == load.port &&
           user_host_form(target->host) == user_host_form(load.host);
}

std::string blocked_loads_text(const std::vector<BlockedLoad>& loads) {
    std::vector<std::string> parts;
    std::set<std::string> seen;
    for (const auto& load : loads) {
        const auto where = load.host.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", load.host, load.port)
                               : fmt::format("{}:{}", load.host, load.port);
        // A part of a page is named by its path, once, with why it was refused.
        const std::string named = where + load.part;
        if (!seen.insert(named).second) continue;
        parts.push_back(load.reason.empty() ? named : fmt::format("{}（{}）", named, load.reason));
    }
    if (parts.empty()) return {};
    return fmt::format("已拦截受控浏览器访问本机或内网地址：{}", util::join(parts, "；"));
}

Result<std::shared_ptr<BrowserGuard>> BrowserGuard::start() {
    auto s = std::make_shared<Shared>();
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC) != 0)
        return fail(fmt::format("启动浏览器访问防护失败: {}", std::strerror(errno)));
    s->wake_read.reset(wake[0]);
    s->wake_write.reset(wake[1]);
    s->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (!s->listener.open() ||
        ::bind(s->listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(s->listener.get(), 128) != 0 ||
        ::getsockname(s->listener.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0)
        return fail(fmt::format("启动浏览器访问防护失败: {}", std::strerror(errno)));
    s->port = ntohs(at.sin_port);
    try {
        std::thread(accept_loop, s).detach();
    } catch (const std::system_error& e) {
        return fail(fmt::format("启动浏览器访问防护失败: {}", e.what()));
    }
    return std::shared_ptr<BrowserGuard>(new BrowserGuard(std::move(s)));
}

BrowserGuard::~BrowserGuard() {
    // Wakes the acceptor and every tunnel; each ends on its own thread and
    // the last one lets the shared state go.
    const char byte = 1;
    (void)!::write(shared_->wake_write.get(), &byte, 1);
}

std::vector<std::string> BrowserGuard::browser_switches() const {
    // The browser would go to loopback directly without "<-loopback>". The
    // user's own hosts go through the relay too, which holds them to where
    // they pointed when entered.
    return {fmt::format("--proxy-server=socks5://127.0.0.1:{}", shared_->port),
            "--proxy-bypass-list=<-loopback>",
            // WebRTC would send UDP around the relay.
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--disable-quic"};
}

namespace {
// Every request of the browser (any tab, frame or worker) is seen before it
// leaves, the ones for other addresses going on at once; the user's tab
// tells which document asks for each of its requests first.
void start_judging(Shared& s, CdpClient browser) {
    std::optional<CdpClient> watch;
    {
        std::lock_guard lock(s.mu);
        watch = s.watch;
    }
    // Waited for as long as a page may load: a navigation sent before the
    // browser pauses requests would reach the relay unjudged.
    constexpr int kEnableSeconds = static_cast<int>(kPageLoadLimit.count());
    if (watch)
        (void)cdp_call(*watch, "Network.enable",
                       json::Json::object({{"maxTotalBufferSize", 1 << 20}, {"maxResourceBufferSize", 1 << 16}}),
                       kEnableSeconds);
    (void)cdp_call(browser, "Fetch.enable", json::Json::object(), kEnableSeconds);
}
}  // namespace

void BrowserGuard::open_user_pass(std::string_view url, CdpClient* page) {
    auto place = place_of(url);
    std::vector<util::IpAddress> pinned;
    if (place) pinned = private_answers(place->where);
    {
        std::lock_guard lock(shared_->mu);
        shared_->drop_pass();
        if (pinned.empty()) return;
        shared_->pass.emplace();
        shared_->pass->generation = ++shared_->next_generation;
        shared_->pass->place = *place;
        shared_->pass->typed = util::trim(url);
        shared_->pass->addresses = std::move(pinned);
    }
    if (page) start_judging(*shared_, cdp_session(*page, ""));
}

void BrowserGuard::end_user_pass() {
    std::lock_guard lock(shared_->mu);
    shared_->drop_pass();
}

bool BrowserGuard::holds_pass_for(std::string_view url) const {
    auto place = place_of(url);
    std::lock_guard lock(shared_->mu);
    return place && shared_->pass && shared_->pass->place == *place;
}

void BrowserGuard::note_top_page(std::string_view url) {
    auto place = place_of(url);
    std::lock_guard lock(shared_->mu);
    if (!shared_->pass || shared_->pass->stage == PassStage::Asked) return;
    if (place && *place == shared_->pass->place)
        shared_->pass->stage = PassStage::Open;
    else if (shared_->pass->stage == PassStage::Open)
        shared_->drop_pass();
    // While the typed page loads, a snapshot may still find the page it
    // replaces: only the judge, from the browser's word, moves it on.
}

void BrowserGuard::keep_passes(const CdpClient& page) {
    CdpClient browser = cdp_session(page, "");
    cdp_listen(browser);
    // The tab's id is its top frame's.
    std::string top_id;
    CdpClient tab = page;
    if (auto info = cdp_call(tab, "Target.getTargetInfo", json::Json::object()))
        top_id = text_at(*info, {"targetInfo", "targetId"});
    Judge judge;
    judge.browser = browser;
    judge.page = page;
    judge.top_id = std::move(top_id);
    judge.shared = shared_.get();
    if (auto watch = cdp_attach(page, judge.top_id)) {
        cdp_listen(*watch);
        judge.watch = *watch;
        std::lock_guard lock(shared_->mu);
        shared_->watch = *watch;
    }
    try {
        {
            std::lock_guard lock(shared_->mu);
            ++shared_->judges;
        }
        std::thread(keep_loop, shared_, std::move(judge)).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(shared_->mu);
            --shared_->judges;
        }
        // Without the judge no request may leave for the pass's address.
        end_user_pass();
        return;
    }
    bool held = false;
    {
        std::lock_guard lock(shared_->mu);
        held = shared_->pass.has_value();
    }
    // A browser started again on the user's page judges its requests at once.
    if (held) start_judging(*shared_, browser);
}

uint64_t BrowserGuard::refusal_mark() const {
    std::lock_guard lock(shared_->mu);
    return shared_->refusal_count;
}

std::vector<BlockedLoad> BrowserGuard::refusals_since(uint64_t mark) const {
    std::lock_guard lock(shared_->mu);
    std::vector<BlockedLoad> out;
    for (const auto& [index, load] : shared_->refusals)
        if (index >= mark) out.push_back(load);
    return out;
}

}  // namespace tq::automation
