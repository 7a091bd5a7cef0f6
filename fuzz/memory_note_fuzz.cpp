// Memory notes are Markdown files anyone may edit by hand, front matter and
// all, and come in restored snapshots and legacy imports. Reading one never
// fails; from UTF-8 text it gives UTF-8 fields and a preview within its
// length, and a note path that passes the check stays inside its layer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "memory/memory_store.hpp"
#include "util/utf8.hpp"

namespace {

size_t code_points(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = tq::memory::split_front_matter(text);
    if (!split.front_matter && split.body != text) std::abort();
    (void)tq::memory::parse_front_matter_list(text);

    if (tq::util::is_valid_utf8(text)) {
        const auto note =
            tq::memory::build_memory_note("semantic/fuzz.md", "semantic", 0, std::string(text));
        const auto& s = note.summary;
        if (code_points(s.preview) > 180) std::abort();
        for (const std::string* field : {&s.title, &s.preview, &s.updated_at})
            if (!tq::util::is_valid_utf8(*field)) std::abort();
        for (const auto* list : {&s.tags, &s.aliases, &s.links})
            for (const auto& item : *list)
                if (item.empty() || !tq::util::is_valid_utf8(item)) std::abort();
        (void)tq::memory::note_body(s, text);
    }

    if (auto rel = tq::memory::check_note_path(text)) {
        if (rel->find("..") != std::string::npos || rel->starts_with('/') ||
            !(rel->starts_with("semantic/") || rel->starts_with("episodic/")))
            std::abort();
    }
    return 0;
}
