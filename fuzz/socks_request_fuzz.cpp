// The relay in front of the agent's browser listens on loopback, where any
// local program may speak to it. Its opening is read as the relay reads it:
// the greeting, then the request, each asking for exactly the bytes it
// still lacks. A read must always ask for more than it was given, within
// the message's largest size, and a whole request must name a host the
// guard can judge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "automation/browser_guard.hpp"

namespace {

using tq::automation::SocksRead;

constexpr size_t kLargestMessage = 5 + 255 + 2;

// Feeds `data` to `read` as the relay would; answers the bytes used, or
// nothing more when the data ran out first.
size_t feed(std::span<const uint8_t> data, SocksRead (*read)(std::span<const uint8_t>),
            SocksRead& out) {
    size_t have = 0;
    for (;;) {
        out = read(data.first(have));
        if (out.need == 0) return have;
        if (out.need <= have || out.need > kLargestMessage) std::abort();
        if (out.need > data.size()) return data.size() + 1;
        have = out.need;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    SocksRead greeting;
    const size_t used = feed(bytes, tq::automation::read_socks_greeting, greeting);
    if (used > size || greeting.refusal) return 0;
    SocksRead request;
    if (feed(bytes.subspan(used), tq::automation::read_socks_connect, request) > size - used ||
        request.refusal)
        return 0;
    const auto& target = request.target;
    if (target.host.empty() || target.port == 0) std::abort();
    for (unsigned char c : target.host)
        if (c <= 0x20 || c >= 0x7f) std::abort();
    return 0;
}
