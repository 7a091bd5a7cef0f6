#pragma once
// Taught browser tasks: their records, the strict readers every caller goes
// through, and the store file teach_tasks.json in the data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::automation {

inline constexpr std::string_view kTeachTasksFile = "teach_tasks.json";
inline constexpr size_t kTeachMaxTaskIdChars = 48;

struct TeachStep {
    std::string action, selector, value, url, label;
};
const json::Record<TeachStep>& json_record(const TeachStep*);

struct TeachTask {
    std::string id, name, startUrl, description;
    std::vector<TeachStep> steps;
    std::string createdAt, updatedAt, lastRunAt, lastStatus;
    uint64_t runCount = 0;
};
const json::Record<TeachTask>& json_record(const TeachTask*);
using TeachTaskList = std::vector<TeachTask>;

// The panel's form; `id` null or absent means a new task.
struct SaveTeachTaskInput {
    std::optional<std::string> id;
    std::string name, startUrl, description;
    std::vector<TeachStep> steps;
};
const json::Record<SaveTeachTaskInput>& json_record(const SaveTeachTaskInput*);

struct TeachStatus {
    std::optional<std::string> browserPath;
    bool recording = false;
    std::optional<std::string> recordingUrl;
    std::optional<uint16_t> recordingPort;
};
const json::Record<TeachStatus>& json_record(const TeachStatus*);

// A list of tasks from a JSON value; the whole list or the first refusal.
Result<TeachTaskList> read_teach_task(const json::Json& value);
// The same from text, with positions and duplicate keys caught.
Result<TeachTaskList> read_teach_task_text(std::string_view text);

// Start-up read: missing gives an empty list; a refused file is copied aside
// and the list starts empty.
TeachTaskList load_teach_tasks(const std::filesystem::path& data_dir);
Status save_teach_tasks(const std::filesystem::path& data_dir, const TeachTaskList& tasks);

// ASCII letters, digits, '_' and '-' of the trimmed text, at most 48; nothing
// left gives a new "tsk_xxxxxxxx".
std::string normalize_task_id(std::string_view text);
std::string new_task_id();

// The list as kept in the application state (its canonical JSON form).
json::Json teach_tasks_json(const TeachTaskList& tasks);
// A list the state holds; it was written by teach_tasks_json, so it reads.
TeachTaskList teach_tasks_from_json(const json::Json& value);

}  // namespace tq::automation
