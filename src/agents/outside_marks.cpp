#include "agents/outside_marks.hpp"

#include <algorithm>
#include <mutex>

#include "core/store_files.hpp"

namespace tq::agents {

const json::Record<OutsideMarks>& json_record(const OutsideMarks*) {
    static const json::Record<OutsideMarks> r("OutsideMarks",
                                              {
                                                  json::defaulted("sessions", &OutsideMarks::sessions),
                                                  json::defaulted("bots", &OutsideMarks::bots),
                                                  json::defaulted("notes", &OutsideMarks::notes),
                                              });
    return r;
}

namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
    return !id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An edit's clearing and a restore's writing take turns.
std::mutex& marks_turn() {
    static std::mutex mu;
    return mu;
}

}  // namespace

OutsideMarks load_outside_marks(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return {};
    return core::load_json_with_backup<OutsideMarks>(data_dir / kOutsideMarksFile);
}

Status save_outside_marks(const std::filesystem::path& data_dir, const OutsideMarks& marks) {
    std::lock_guard turn(marks_turn());
    return core::write_json_atomic(data_dir / kOutsideMarksFile, marks);
}

bool run_carries_outside_text(const std::filesystem::path& data_dir, std::string_view bot_id,
                              std::string_view session_id) {
    std::error_code ec;
    if (data_dir.empty() || !std::filesystem::exists(data_dir / kOutsideMarksFile, ec)) return false;
    const OutsideMarks marks = load_outside_marks(data_dir);
    return listed(marks.bots, bot_id) || listed(marks.sessions, session_id);
}

namespace {

Status clear_mark(const std::filesystem::path& data_dir, std::vector<std::string> OutsideMarks::*list,
                  std::string_view id) {
    std::lock_guard turn(marks_turn());
    std::error_code ec;
    if (data_dir.empty() || !std::filesystem::exists(data_dir / kOutsideMarksFile, ec)) return ok();
    OutsideMarks marks = load_outside_marks(data_dir);
    if (std::erase(marks.*list, id) == 0) return ok();
    return core::write_json_atomic(data_dir / kOutsideMarksFile, marks);
}

}  // namespace

Status clear_bot_mark(const std::filesystem::path& data_dir, std::string_view bot_id) {
    return clear_mark(data_dir, &OutsideMarks::bots, bot_id);
}

bool any_note_marked(const std::filesystem::path& data_dir, const std::vector<std::string>& rel_paths) {
    std::error_code ec;
    if (rel_paths.empty() || data_dir.empty() || !std::filesystem::exists(data_dir / kOutsideMarksFile, ec))
        return false;
    const OutsideMarks marks = load_outside_marks(data_dir);
    return std::any_of(rel_paths.begin(), rel_paths.end(),
                       [&](const std::string& rel) { return listed(marks.notes, rel); });
}

Status clear_note_mark(const std::filesystem::path& data_dir, std::string_view rel_path) {
    return clear_mark(data_dir, &OutsideMarks::notes, rel_path);
}

}  // namespace tq::agents
