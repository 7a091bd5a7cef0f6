#pragma once
// Where the text a run's prompt can carry came from. What is listed here
// came from elsewhere (a foreign snapshot, an import, a document or page, a
// tool's answer, or a run that read any of these); what is not is the
// user's own. A run whose prompt carries listed text counts as having read
// outside data, so the policy gate pauses what it pauses after a web read,
// and whatever that run writes is listed in turn.
// What ends a mark: a bot's, when the user edits the bot; a note's, when the
// user saves or deletes it from the memory editor (never on an agent's own
// write); a session's and a bot memory's stay with them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::agents {

inline constexpr std::string_view kOutsideMarksFile = "outside-marks.json";

struct OutsideMarks {
    std::vector<std::string> sessions, bots;
    std::vector<std::string> notes;  // relPath, in the memory store's normal form
    std::vector<std::string> bot_memories{};  // bots whose private memory holds such text
    bool operator==(const OutsideMarks&) const = default;
};
const json::Record<OutsideMarks>& json_record(const OutsideMarks*);

OutsideMarks load_outside_marks(const std::filesystem::path& data_dir);
Status save_outside_marks(const std::filesystem::path& data_dir, const OutsideMarks& marks);
// Adds `more` to the stored marks (sorted, each once).
Status add_outside_marks(const std::filesystem::path& data_dir, const OutsideMarks& more);
// Whether a run of `bot_id` in `session_id` (either may be empty) starts as
// having read outside data: the bot's prompt fields, its private memory or
// the session's turns came from elsewhere.
bool run_carries_outside_text(const std::filesystem::path& data_dir, std::string_view bot_id,
                              std::string_view session_id);
bool session_marked(const std::filesystem::path& data_dir, std::string_view session_id);
// What a run that read outside data writes.
Status mark_session(const std::filesystem::path& data_dir, std::string_view session_id);
Status mark_note(const std::filesystem::path& data_dir, std::string_view rel_path);
Status mark_bot_memory(const std::filesystem::path& data_dir, std::string_view bot_id);
// The user edited the bot: its text is theirs now.
Status clear_bot_mark(const std::filesystem::path& data_dir, std::string_view bot_id);
// Whether any of these notes (relPath) is marked.
bool any_note_marked(const std::filesystem::path& data_dir, const std::vector<std::string>& rel_paths);
// The user saved or deleted the note: what is there now is theirs.
Status clear_note_mark(const std::filesystem::path& data_dir, std::string_view rel_path);

}  // namespace tq::agents
