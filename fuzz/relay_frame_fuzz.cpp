// The relay's pull answer comes from a server outside the LAN. Every "req"
// frame in it is read as the gateway replay would read it: the replay must
// still be aimed at the gateway on 127.0.0.1 whatever the frame's path, and
// never carry a Host or Content-Length of the frame's choosing.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/relay.hpp"
#include "util/curl_url.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

void check_request(const tq::json::Json& frame) {
    auto call = tq::companion::read_relay_request(frame);
    if (!call) return;
    if (call->method.empty() || !call->path.starts_with('/')) std::abort();
    for (const auto& [name, value] : call->headers) {
        const std::string lower = tq::util::to_lower_ascii(name);
        if (lower == "host" || lower == "content-length") std::abort();
    }
    const std::string url = fmt::format("http://127.0.0.1:9926{}", call->path);
    if (auto parts = tq::util::parse_curl_url(url);
        parts && (parts->host != "127.0.0.1" || parts->has_user_info))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto reply = tq::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply) return 0;
    // A bare frame is read too, so the fuzzer need not find the envelope.
    if (reply->is_object() && !reply->contains("frames")) {
        check_request(*reply);
        return 0;
    }
    if (!reply->is_object()) return 0;
    const auto& frames = (*reply)["frames"];
    if (!frames.is_array()) return 0;
    for (const auto& f : frames)
        if (f.is_object()) check_request(f);
    return 0;
}
