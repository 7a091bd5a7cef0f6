// Feeds arbitrary bytes to the XML event reader, whole and in pieces, and
// checks that splitting never changes the events or the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "office/xml_events.hpp"

namespace {

using tq::office::XmlEventKind;

struct Outcome {
    // The reader may cut one run of text into several events depending on the chunks, so
    // neighbouring Text events are merged before comparing: "ab" then "c" is stored as "abc".
    std::vector<std::pair<XmlEventKind, std::string>> events;  // runs of text joined
    bool ok = false;
};

Outcome read(std::string_view xml, size_t step) {
    Outcome out;
    size_t bytes = 0;
    tq::office::XmlEventReader reader([&](const tq::office::XmlEvent& e) {
        std::string payload = e.kind == XmlEventKind::Text ? std::string(e.text) : std::string(e.name);
        // Attributes join the payload, so a difference in them also counts: name x with a="1"
        // becomes "x a=1".
        for (const auto& a : e.attributes) payload += " " + std::string(a.local) + "=" + std::string(a.value);
        bytes += payload.size();
        if (e.kind == XmlEventKind::Text && !out.events.empty() && out.events.back().first == XmlEventKind::Text)
            out.events.back().second += payload;
        else
            out.events.emplace_back(e.kind, std::move(payload));
        return true;
    });
    tq::Status fed = tq::ok();
    // A failed feed ends the loop, and finish() is then skipped, so ok means every chunk and the
    // end were accepted.
    for (size_t pos = 0; pos < xml.size() && fed; pos += step) fed = reader.feed(xml.substr(pos, step));
    if (fed) fed = reader.finish();
    out.ok = fed.has_value();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Gives 1 to 13, never 0, which would stall the loop in read(): byte 27 gives 2.
    const size_t step = 1 + data[0] % 13;
    const std::string_view xml(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = read(xml, xml.size() ? xml.size() : 1);
    const auto pieces = read(xml, step);
    if (whole.ok != pieces.ok) std::abort();
    // After a failure only the outcome is compared, not the events collected before it.
    if (whole.ok && whole.events != pieces.events) std::abort();
    return 0;
}
