#pragma once
// Sessions, bots and memory notes whose text came from a snapshot that was
// not this machine's own: a run whose prompt carries that text counts as
// having read outside data, so the policy gate pauses what it pauses after a
// web read. A bot's mark goes when the user edits the bot, a note's when the
// user saves or deletes it from the memory editor (never on an agent's own
// write); a session's stays with it.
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
    std::vector<std::string> notes;  // relPath, as the memory store names it
    bool operator==(const OutsideMarks&) const = default;
};
const json::Record<OutsideMarks>& json_record(const OutsideMarks*);

OutsideMarks load_outside_marks(const std::filesystem::path& data_dir);
Status save_outside_marks(const std::filesystem::path& data_dir, const OutsideMarks& marks);
// Whether a run of `bot_id` in `session_id` (either may be empty) starts as
// having read outside data.
bool run_carries_outside_text(const std::filesystem::path& data_dir, std::string_view bot_id,
                              std::string_view session_id);
// The user edited the bot: its text is theirs now.
Status clear_bot_mark(const std::filesystem::path& data_dir, std::string_view bot_id);
// Whether any of these notes (relPath) is marked.
bool any_note_marked(const std::filesystem::path& data_dir, const std::vector<std::string>& rel_paths);
// The user saved or deleted the note: what is there now is theirs.
Status clear_note_mark(const std::filesystem::path& data_dir, std::string_view rel_path);

}  // namespace tq::agents
