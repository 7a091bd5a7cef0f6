/*
 * Appends one timed entry to the note of the current local day, starting the note with its front
 * matter when the day has none. The text is read, extended and written back under the note's file
 * lock, so two calls in this process cannot lose each other's entry. The written note then
 * replaces the cached one.
 */
#include "memory/episodic_log.hpp"

#include <fmt/format.h>

#include "core/store_files.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tq::memory {
namespace fs = std::filesystem;

// Hashes the text as given, while the entry shows it trimmed, so blanks around the text change the
// anchor.
std::string episodic_block_id(std::string_view hh_mm, std::string_view text) {
    return "e-" + util::sha256_hex(fmt::format("{}:{}", hh_mm, text)).substr(0, 6);
}

Result<MemoryNoteSummary> append_episodic_log(MemoryStore& store, std::string_view text,
                                              std::string_view tag) {
    // One clock reading, so an entry logged at midnight cannot carry one
    // day's date and the next day's time.
    const util::SysTime now = util::now();
    const std::string date = util::local_date(now);
    const std::string hh_mm = util::local_time_of_day(now).substr(0, 5);

    const std::string rel = fmt::format("episodic/daily-{}.md", date);
    const fs::path path = TRY(store.confined_path(rel));

    auto file_lock = store.file_lock(rel);
    std::lock_guard file_guard(*file_lock);

    std::string content;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        // A day's file that cannot be read as text is never replaced.
        auto old = read_note_text(path);
        if (!old) return fail(fmt::format("读取笔记失败: {}", old.error()));
        content = std::move(*old);
    } else {
        content = fmt::format(
            "---\ntitle: 每日情景日志 {0}\ntags: [日志, {1}]\nupdatedAt: {2}\n---\n\n# 每日情景日志 {0}\n",
            date, tag, util::format_rfc3339(now));
    }
    content += fmt::format("\n### {} · {}\n{} ^{}\n", hh_mm, tag, util::trim(text),
                           episodic_block_id(hh_mm, text));
    TRY_VOID(core::write_file_atomic(path, content));

    // The modification time is taken after the write, so the next walk finds the cached note
    // current.
    MemoryNote note = build_memory_note(rel, "episodic", note_file_mtime(path), std::move(content));
    MemoryNoteSummary summary = note.summary;
    cache_written_note(store, std::move(note));
    return summary;
}

}  // namespace tq::memory
