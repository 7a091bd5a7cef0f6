#pragma once
// The guard in front of the agent's browser: a SOCKS5 relay on loopback that
// the browser must use for every connection it makes (pages, redirects,
// frames, subresources, fetch, WebSocket; loopback included). The browser
// hands each connection's host name over unresolved; the relay resolves it
// through the outbound guard, refuses it when any answer is blocked and
// connects to the address it checked, so a second answer of the name server
// cannot move the connection. A host the user entered keeps the kind of
// address it had when entered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::automation {

struct CdpClient;

// A browser keeps a few dozen connections open at most; beyond this a new
// tunnel is refused rather than starting another relay.
inline constexpr size_t kBrowserGuardMaxTunnels = 96;
// Connections still in their handshake are held apart from the tunnels;
// past this the oldest is cut to seat a newcomer.
inline constexpr size_t kBrowserGuardMaxGreetings = 64;

struct BlockedLoad {
    std::string host;  // as the browser named it
    uint16_t port = 0;
    std::string reason;
    // The refused part of a page (its path and query) when the refusal was
    // of one request, as the judge and the relay's plain tunnels tell it.
    std::string part;
};

// One SOCKS5 message of the browser's, read as far as its bytes go: `need`
// is the length the message is known to have while more is wanted (always
// more than was given), else 0, with a refusal (a reply code; for the
// greeting, 0xff when "no authentication" is not offered) or, for a
// request, its target.
struct SocksTarget {
    std::string host;  // a name, or an address in its text form
    uint16_t port = 0;
};
struct SocksRead {
    size_t need = 0;
    std::optional<uint8_t> refusal;
    SocksTarget target;
};
SocksRead read_socks_greeting(std::span<const uint8_t> bytes);
// A CONNECT to a host name in printable ASCII, an IPv4 or an IPv6 address,
// and a port other than 0; nothing else.
SocksRead read_socks_connect(std::span<const uint8_t> bytes);

// A request head the browser sent on a plain tunnel to the pass's address
// (up to and with its blank line), as the relay passes it on. Allowed: a
// request the judge marked with `stamp` (the mark taken off), or a WebSocket
// handshake whose Origin is that of `socket_origin` when one is given (the
// browser never pauses those for the judge). A body is taken by its length
// alone: the browser streams no upload over HTTP/1.1.
struct PassHead {
    bool allowed = false;
    std::string head;
    uint64_t body = 0;
    bool socket = false;  // the rest of the connection belongs to the socket
};
PassHead pass_request_head(std::string_view head, std::string_view stamp,
                           std::string_view socket_origin);
// The first record of a new TLS connection to the pass's address, read as
// far as its bytes go: `need` is the record's whole length while more is
// wanted, else 0. A WebSocket over TLS offers only HTTP/1.1 for the
// protocol, the browser's other connections HTTP/2 as well; a record that
// is not a whole ClientHello, or names no protocol, counts as a socket.
struct TlsHello {
    size_t need = 0;
    bool offers_h2 = false;
};
TlsHello read_tls_hello(std::span<const uint8_t> bytes);

// The header the judge marks a request with.
inline constexpr std::string_view kPassStampHeader = "X-Tq-Pass";

// Whether `url` names the host and port of a refused load.
bool refused_address_of(const BlockedLoad& load, std::string_view url);
// What the model is told about refused loads; empty when there were none.
std::string blocked_loads_text(const std::vector<BlockedLoad>& loads);

class BrowserGuard {
  public:
    static Result<std::shared_ptr<BrowserGuard>> start();
    ~BrowserGuard();
    BrowserGuard(const BrowserGuard&) = delete;
    BrowserGuard& operator=(const BrowserGuard&) = delete;

    // The switches that send all of the browser's traffic through the relay.
    std::vector<std::string> browser_switches() const;
    // A pass: an address the user typed into the tab `page` (the pane's, or
    // a taught task's first page in its replay) is about to open. Its host
    // is looked up now: a name that answers a public address gets no pass
    // (the guard judges it on every connection); a private address, or a
    // name answering one, is pinned to those answers and reached there
    // alone, whatever the name answers later. It serves only that tab's
    // own page: the navigation to the typed address (and redirects
    // within its origin), then, while the tab's top document stays at that
    // origin, the requests of its frames of that origin. Another origin's
    // request, a redirect from elsewhere into it, or anything after the tab
    // leaves the origin is judged as any other. One pass at a time; a new
    // one replaces it. Call `keep_passes` on the tab first.
    // Without `page` (a browser yet to start) the judge starts with keep_passes.
    void open_user_pass(std::string_view url, CdpClient* page);
    // The agent took the tab, or the browser closed: the pass ends.
    void end_user_pass();
    // Whether a pass is held for the origin of `url` (a browser started
    // again on the user's page keeps it).
    bool holds_pass_for(std::string_view url) const;
    // The tab's top page as a snapshot found it: once the typed page is
    // shown, a page of another origin ends the pass (while it loads, the
    // snapshot may find the page it replaces, and the judge moves it on).
    void note_top_page(std::string_view url);
    // Judges the browser's requests for the pass's address from now on, on
    // a thread of its own that ends with the browser's pipe or the guard.
    // `page` is the tab the user types into.
    void keep_passes(const CdpClient& page);
    // A mark for refusals_since: the number of refusals so far.
    uint64_t refusal_mark() const;
    std::vector<BlockedLoad> refusals_since(uint64_t mark) const;

    struct Shared;

  private:
    explicit BrowserGuard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace tq::automation
