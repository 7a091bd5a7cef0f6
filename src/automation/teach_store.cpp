/*
 * Maps the taught-task structs to and from JSON and keeps the task list in one file under the data
 * folder. Each json_record overload supplies the table of JSON keys for one struct, and the read
 * and write functions rely on those tables. An edit of the list held in the application state goes
 * through teach_tasks_from_json, then teach_tasks_json, then save_teach_tasks.
 */
#include "automation/teach_store.hpp"

#include "core/store_files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace tq::automation {

namespace json = tq::json;

// The pointer only selects the overload by type and is never read. The table is a local static,
// built once on the first call, so the returned reference stays valid between calls.
const json::Record<TeachStep>& json_record(const TeachStep*) {
    static const json::Record<TeachStep> r("TeachStep", {
        json::required("action", &TeachStep::action),
        json::defaulted("selector", &TeachStep::selector),
        json::defaulted("value", &TeachStep::value),
        json::defaulted("url", &TeachStep::url),
        json::defaulted("label", &TeachStep::label),
    });
    return r;
}

const json::Record<TeachTask>& json_record(const TeachTask*) {
    // These keys are also the format of the store file, so renaming one changes how files already
    // on disk are read.
    static const json::Record<TeachTask> r("TeachTask", {
        json::required("id", &TeachTask::id),
        json::required("name", &TeachTask::name),
        json::required("startUrl", &TeachTask::startUrl),
        json::defaulted("description", &TeachTask::description),
        json::defaulted("steps", &TeachTask::steps),
        json::required("createdAt", &TeachTask::createdAt),
        json::required("updatedAt", &TeachTask::updatedAt),
        json::defaulted("lastRunAt", &TeachTask::lastRunAt),
        json::defaulted("lastStatus", &TeachTask::lastStatus),
        json::defaulted("runCount", &TeachTask::runCount),
    });
    return r;
}

// Timestamps, last status and run count have no key here; teach_save_task sets them or carries
// them over from the stored task.
const json::Record<SaveTeachTaskInput>& json_record(const SaveTeachTaskInput*) {
    static const json::Record<SaveTeachTaskInput> r("SaveTeachTaskInput", {
        json::defaulted("id", &SaveTeachTaskInput::id),
        json::required("name", &SaveTeachTaskInput::name),
        json::required("startUrl", &SaveTeachTaskInput::startUrl),
        json::defaulted("description", &SaveTeachTaskInput::description),
        json::defaulted("steps", &SaveTeachTaskInput::steps),
    });
    return r;
}

const json::Record<TeachStatus>& json_record(const TeachStatus*) {
    static const json::Record<TeachStatus> r("TeachStatus", {
        json::defaulted("browserPath", &TeachStatus::browserPath),
        json::defaulted("recording", &TeachStatus::recording),
        json::defaulted("recordingUrl", &TeachStatus::recordingUrl),
        json::defaulted("recordingPort", &TeachStatus::recordingPort),
    });
    return r;
}

Result<TeachTaskList> read_teach_task(const json::Json& value) { return json::read_value<TeachTaskList>(value); }

Result<TeachTaskList> read_teach_task_text(std::string_view text) { return json::read_text<TeachTaskList>(text); }

TeachTaskList load_teach_tasks(const std::filesystem::path& data_dir) {
    return core::load_json_with_backup<TeachTaskList>(data_dir / kTeachTasksFile);
}

Status save_teach_tasks(const std::filesystem::path& data_dir, const TeachTaskList& tasks) {
    return core::write_json_atomic(data_dir / kTeachTasksFile, json::write_value(tasks));
}

std::string new_task_id() { return util::make_id("tsk_", 8); }

// Other characters are dropped, not replaced: "a b/c" gives "abc", so different texts can end up
// as the same id.
std::string normalize_task_id(std::string_view text) {
    std::string out;
    for (char c : util::trim_view(text)) {
        // The limit counts kept characters, so dropped ones use up none of it.
        if (out.size() == kTeachMaxTaskIdChars) break;
        // Bytes of a multi-byte UTF-8 character match none of these ranges, so a purely Chinese
        // text leaves nothing and gets a new id.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (keep) out.push_back(c);
    }
    return out.empty() ? new_task_id() : out;
}

json::Json teach_tasks_json(const TeachTaskList& tasks) { return json::write_value(tasks); }

// A value that does not read becomes an empty list without an error, and edit_tasks would save its
// change on top of that.
TeachTaskList teach_tasks_from_json(const json::Json& value) {
    auto tasks = read_teach_task(value);
    return tasks ? std::move(*tasks) : TeachTaskList{};
}

}  // namespace tq::automation
