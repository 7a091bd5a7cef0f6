#pragma once
// The guard in front of the agent's browser: a SOCKS5 relay on loopback that
// the browser must use for every connection it makes (pages, redirects,
// frames, subresources, fetch, WebSocket; loopback included). The browser
// hands each connection's host name over unresolved; the relay resolves it
// through the outbound guard, refuses it when any answer is blocked and
// connects to the address it checked, so a second answer of the name server
// cannot move the connection. Hosts the user named keep their pass.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::automation {

// A browser keeps a few dozen connections open at most; beyond this a new
// one is closed unheard rather than starting another thread.
inline constexpr size_t kBrowserGuardMaxTunnels = 96;

struct BlockedLoad {
    std::string host;  // as the browser named it
    uint16_t port = 0;
    std::string reason;
};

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

    // The switches that send all of the browser's traffic through the relay,
    // but for the user's own addresses allowed before the browser starts.
    std::vector<std::string> browser_switches() const;
    // The host and port of an address the user entered pass unchecked from
    // now on (direct when allowed before the browser starts, else through
    // the relay); redirects and links elsewhere are still held to public ones.
    void allow_user_address(std::string_view url);
    // A mark for refusals_since: the number of refusals so far.
    uint64_t refusal_mark() const;
    std::vector<BlockedLoad> refusals_since(uint64_t mark) const;

    struct Shared;

  private:
    explicit BrowserGuard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace tq::automation
