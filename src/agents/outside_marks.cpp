/*
 * Keeps a stored list of the sessions, bots, notes and bot memories that are marked for outside
 * text, and answers whether a run, session or note is among them. Marks are added by merging into
 * the file and cleared one id at a time. Both load, change and write the file under one mutex, so
 * neither loses the other's change, and both skip the write when nothing changed. Note paths are
 * brought to one form before they are compared. Lookups take no lock and read the file afresh on
 * each call.
 */
#include "agents/outside_marks.hpp"

#include <algorithm>
#include <mutex>

#include "core/store_files.hpp"
#include "memory/memory_store.hpp"

namespace tq::agents {

// All four lists are defaulted, so a file may leave out a list that it does not use.
const json::Record<OutsideMarks>& json_record(const OutsideMarks*) {
    static const json::Record<OutsideMarks> r("OutsideMarks",
                                              {
                                                  json::defaulted("sessions", &OutsideMarks::sessions),
                                                  json::defaulted("bots", &OutsideMarks::bots),
                                                  json::defaulted("notes", &OutsideMarks::notes),
                                                  json::defaulted("botMemories", &OutsideMarks::bot_memories),
                                              });
    return r;
}

namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
    // An empty id never matches, so a run without a session is not marked by a stray empty entry.
    return !id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Marks and listings compare one form of a note's path.
std::string note_key(std::string_view rel_path) {
    auto normal = memory::check_note_path(rel_path);
    // A path that the check refuses is compared exactly as it was given.
    return normal ? std::move(*normal) : std::string(rel_path);
}

// An edit's clearing, a run's marking and a restore's writing take turns.
std::mutex& marks_turn() {
    // Not recursive: a function that holds it must not call another that takes it, such as
    // add_outside_marks. load_outside_marks takes no lock and may be called while it is held.
    static std::mutex mu;
    return mu;
}

bool marks_file_exists(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as missing and does not
    // throw.
    return !data_dir.empty() && std::filesystem::exists(data_dir / kOutsideMarksFile, ec);
}

void sort_unique(std::vector<std::string>& ids) {
    // std::unique drops only neighbouring repeats, so the sort must come first: [b, a, b] becomes
    // [a, b, b], then [a, b].
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The member pointer chooses the list. No lock is taken here because add_outside_marks takes it.
Status add_mark(const std::filesystem::path& data_dir, std::vector<std::string> OutsideMarks::*list,
                std::string id) {
    if (data_dir.empty() || id.empty()) return ok();
    OutsideMarks more;
    (more.*list).push_back(std::move(id));
    return add_outside_marks(data_dir, more);
}

// The turn is held from the load to the write, so a mark added meanwhile cannot be overwritten. A
// missing file is not created just to clear something.
Status clear_mark(const std::filesystem::path& data_dir, std::vector<std::string> OutsideMarks::*list,
                  std::string_view id) {
    std::lock_guard turn(marks_turn());
    if (!marks_file_exists(data_dir)) return ok();
    OutsideMarks marks = load_outside_marks(data_dir);
    // Removes every equal entry and compares exactly, so a note must arrive in its note_key form.
    if (std::erase(marks.*list, id) == 0) return ok();
    return core::write_json_atomic(data_dir / kOutsideMarksFile, marks);
}

}  // namespace

OutsideMarks load_outside_marks(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return {};
    auto marks = core::load_json_with_backup<OutsideMarks>(data_dir / kOutsideMarksFile);
    // Marks an older build wrote may name a note in another form.
    for (auto& rel : marks.notes) rel = note_key(rel);
    return marks;
}

// Replaces the stored lists with the given ones; add_outside_marks merges instead.
Status save_outside_marks(const std::filesystem::path& data_dir, const OutsideMarks& marks) {
    std::lock_guard turn(marks_turn());
    return core::write_json_atomic(data_dir / kOutsideMarksFile, marks);
}

Status add_outside_marks(const std::filesystem::path& data_dir, const OutsideMarks& more) {
    if (data_dir.empty()) return ok();
    std::lock_guard turn(marks_turn());
    OutsideMarks marks = load_outside_marks(data_dir);
    // Kept to see whether the merge changed anything. Adding s1 to [s2] gives [s1, s2] and a
    // write; adding s2 again changes nothing.
    const OutsideMarks before = marks;
    const auto join = [](std::vector<std::string>& into, const std::vector<std::string>& from) {
        into.insert(into.end(), from.begin(), from.end());
        sort_unique(into);
    };
    join(marks.sessions, more.sessions);
    join(marks.bots, more.bots);
    std::vector<std::string> notes;
    // Converted before the join, so two spellings of one note merge into one entry.
    for (const auto& rel : more.notes) notes.push_back(note_key(rel));
    join(marks.notes, notes);
    join(marks.bot_memories, more.bot_memories);
    // Without a file the write still happens, even if there is nothing to add.
    if (marks == before && marks_file_exists(data_dir)) return ok();
    return core::write_json_atomic(data_dir / kOutsideMarksFile, marks);
}

bool run_carries_outside_text(const std::filesystem::path& data_dir, std::string_view bot_id,
                              std::string_view session_id) {
    if (!marks_file_exists(data_dir)) return false;
    const OutsideMarks marks = load_outside_marks(data_dir);
    // One match is enough: the bot itself, its memory or the session. Marked notes are not
    // consulted here; any_note_marked answers for them.
    return listed(marks.bots, bot_id) || listed(marks.bot_memories, bot_id) ||
           listed(marks.sessions, session_id);
}

bool session_marked(const std::filesystem::path& data_dir, std::string_view session_id) {
    return marks_file_exists(data_dir) && listed(load_outside_marks(data_dir).sessions, session_id);
}

Status mark_session(const std::filesystem::path& data_dir, std::string_view session_id) {
    return add_mark(data_dir, &OutsideMarks::sessions, std::string(session_id));
}

Status mark_note(const std::filesystem::path& data_dir, std::string_view rel_path) {
    return add_mark(data_dir, &OutsideMarks::notes, note_key(rel_path));
}

Status mark_bot_memory(const std::filesystem::path& data_dir, std::string_view bot_id) {
    return add_mark(data_dir, &OutsideMarks::bot_memories, std::string(bot_id));
}

Status clear_bot_mark(const std::filesystem::path& data_dir, std::string_view bot_id) {
    // Touches only the bots list. An id that is also in botMemories stays there, and
    // run_carries_outside_text still answers true for it.
    return clear_mark(data_dir, &OutsideMarks::bots, bot_id);
}

bool any_note_marked(const std::filesystem::path& data_dir, const std::vector<std::string>& rel_paths) {
    // An empty list is answered without looking at the disk.
    if (rel_paths.empty() || !marks_file_exists(data_dir)) return false;
    const OutsideMarks marks = load_outside_marks(data_dir);
    return std::any_of(rel_paths.begin(), rel_paths.end(),
                       [&](const std::string& rel) { return listed(marks.notes, note_key(rel)); });
}

Status clear_note_mark(const std::filesystem::path& data_dir, std::string_view rel_path) {
    // Uses the same form as the loaded notes, as clear_mark needs an exact match.
    return clear_mark(data_dir, &OutsideMarks::notes, note_key(rel_path));
}

}  // namespace tq::agents
