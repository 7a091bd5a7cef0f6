// A streamed answer may be cut anywhere: however the chunks fall, the
// splitter must give out the same text and reasoning as for the whole answer,
// never hold back more than a possible tag start, and never cut a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/answer_text.hpp"

namespace {

using tq::gateway::StreamPair;
using tq::gateway::ThinkSplitter;

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = b(i);
        size_t n = c < 0x80                   ? 1
                   : (c >= 0xC2 && c <= 0xDF) ? 2
                   : (c >= 0xE0 && c <= 0xEF) ? 3
                   : (c >= 0xF0 && c <= 0xF4) ? 4
                                              : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((b(i + k) & 0xC0) != 0x80) return false;
        if (n > 1) {
            unsigned char c1 = b(i + 1);
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
                (c == 0xF4 && c1 > 0x8F))
                return false;
        }
        i += n;
    }
    return true;
}

StreamPair run(std::string_view text, std::string_view cuts, bool check_utf8) {
    ThinkSplitter s;
    StreamPair total;
    size_t pos = 0, c = 0;
    while (pos < text.size()) {
        // Chunk lengths 1..16 taken from the cut bytes, cycling.
        size_t len = cuts.empty() ? text.size()
                                  : 1 + static_cast<unsigned char>(cuts[c++ % cuts.size()]) % 16;
        len = std::min(len, text.size() - pos);
        StreamPair p = tq::gateway::think_split(s, text.substr(pos, len));
        pos += len;
        if (s.pending.size() >= 8) std::abort();
        if (check_utf8 && !(valid_utf8(p.text) && valid_utf8(p.reasoning))) std::abort();
        total.text += p.text;
        total.reasoning += p.reasoning;
    }
    StreamPair rest = tq::gateway::think_split_finish(s);
    total.text += rest.text;
    total.reasoning += rest.reasoning;
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: how many of the next bytes choose the chunk lengths.
    if (size == 0) return 0;
    size_t ncuts = std::min<size_t>(data[0] % 8, size - 1);
    std::string_view cuts(reinterpret_cast<const char*>(data + 1), ncuts);
    std::string_view text(reinterpret_cast<const char*>(data + 1 + ncuts), size - 1 - ncuts);
    bool utf8 = valid_utf8(text);
    StreamPair whole = run(text, {}, utf8);
    StreamPair pieces = run(text, cuts, utf8);
    if (whole.text != pieces.text || whole.reasoning != pieces.reasoning) std::abort();
    return 0;
}
