// Feeds arbitrary bytes to the event-stream reader, split at points taken
// from the input itself, and checks that splitting never changes the events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sse.hpp"

namespace {

std::optional<std::vector<tq::util::SseEvent>> read(std::string_view body, size_t step) {
    tq::util::SseReader reader(
        tq::util::SseReader::Limits{.max_line_bytes = 4096, .max_event_bytes = 16384});
    std::vector<tq::util::SseEvent> out;
    for (size_t pos = 0; pos < body.size(); pos += step) {
        auto got = reader.feed(body.substr(pos, step));
        if (!got) return std::nullopt;
        for (auto& e : *got) out.push_back(std::move(e));
    }
    reader.finish();
    return out;
}

bool same(const std::vector<tq::util::SseEvent>& a, const std::vector<tq::util::SseEvent>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id ||
            a[i].retry != b[i].retry)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size; the rest is the body.
    size_t step = 1 + data[0] % 17;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto whole = read(body, body.size() ? body.size() : 1);
    auto pieces = read(body, step);
    // Limits count whole lines, so both readings fail or neither does.
    if (whole.has_value() != pieces.has_value()) std::abort();
    if (whole && !same(*whole, *pieces)) std::abort();
    return 0;
}
