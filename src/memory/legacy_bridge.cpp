/*
 * Turns the entries of a memories.json into in-memory notes of the layer "legacy". The parser
 * accepts a bare array or an object with a "memories" array, skips entries without usable text and
 * builds shared, constant notes. One reader parses the file afresh, the other keeps the result in
 * the store's cache and parses again when the modification time differs or the cached list is
 * empty.
 */
#include "memory/legacy_bridge.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::memory {
namespace {

constexpr size_t kLegacyTitleChars = 36;
constexpr size_t kLegacyPreviewChars = 180;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets only the fail bit of ss, because nothing was inserted, so just the
    // input's bad bit counts as a read error and the empty text goes on to the parser.
    if (in.bad()) return std::nullopt;
    std::string text = std::move(ss).str();
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::vector<NoteRef> parse_legacy_memories(std::string_view text, int64_t mtime_ms) {
    std::vector<NoteRef> out;
    auto parsed = json::parse(text);
    if (!parsed) return out;
    const Json* entries = nullptr;
    if (parsed->is_array()) {
        entries = &*parsed;
    } else if (parsed->is_object()) {
        auto it = parsed->find("memories");
        if (it != parsed->end() && it->is_array()) entries = &*it;
    }
    if (!entries) return out;

    size_t index = 0;
    for (const Json& entry : *entries) {
        // Skipped entries are counted too, so the id follows the place in the array: in [5,
        // {"text": "a"}] the note becomes "legacy/legacy-1".
        const size_t i = index++;
        if (!entry.is_object()) continue;
        // A present "text" decides, even when it is no text.
        auto text_it = entry.find("text");
        if (text_it == entry.end()) text_it = entry.find("content");
        if (text_it == entry.end() || !text_it->is_string()) continue;
        std::string memory = util::trim(text_it->get_ref<const std::string&>());
        if (memory.empty()) continue;

        auto id_it = entry.find("id");
        std::string id = (id_it != entry.end() && id_it->is_string())
                             ? id_it->get<std::string>()
                             : fmt::format("legacy-{}", i);
        auto cat_it = entry.find("category");
        std::string category = (cat_it != entry.end() && cat_it->is_string())
                                   ? cat_it->get<std::string>()
                                   : std::string("legacy");

        MemoryNoteSummary s;
        s.rel_path = fmt::format("legacy/{}", id);
        s.layer = "legacy";
        s.title = util::take_chars(memory, kLegacyTitleChars);
        s.tags = {std::move(category), std::string(kLegacyBridgeTag)};
        s.preview = util::take_chars(memory, kLegacyPreviewChars);
        // A copy is needed because memory is moved into the same call that reads the search text.
        const std::string search = memory;
        out.push_back(std::make_shared<const MemoryNote>(
            build_note_from_summary(std::move(s), mtime_ms, std::move(memory), search)));
    }
    return out;
}

std::vector<NoteRef> read_legacy_notes(const std::optional<std::filesystem::path>& file) {
    if (!file) return {};
    std::error_code ec;
    if (!std::filesystem::exists(*file, ec)) return {};
    const auto mtime = static_cast<uint64_t>(note_file_mtime(*file));
    auto text = read_text(*file);
    if (!text) return {};
    return parse_legacy_memories(*text, static_cast<int64_t>(mtime));
}

void refresh_legacy_notes(MemoryCache& cache, const std::optional<std::filesystem::path>& file) {
    if (!file) return;
    std::error_code ec;
    if (!std::filesystem::exists(*file, ec)) return;
    const auto mtime = static_cast<uint64_t>(note_file_mtime(*file));
    if (mtime == cache.legacy_mtime && !cache.legacy_notes.empty()) {
        cache.cache_hits += 1;
        return;
    }
    // The old notes and their time stay until the new text is in hand, so a failed read is tried
    // again at the next refresh.
    auto text = read_text(*file);
    if (!text) return;
    cache.legacy_notes.clear();
    cache.legacy_mtime = mtime;
    cache.disk_reloads += 1;
    cache.legacy_notes = parse_legacy_memories(*text, static_cast<int64_t>(mtime));
}

}  // namespace tq::memory
