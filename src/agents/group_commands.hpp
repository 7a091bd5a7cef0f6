#pragma once
// The page's group task commands: run_group_task, answer_group_question,
// stop_group and delete_group.
#include <optional>
#include <string>
#include <vector>

#include "agents/group_records.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
class CommandTable;
}  // namespace tq::core

namespace tq::agents {

inline constexpr std::string_view kEmptyGoalText = "群聊协同目标不能为空";
inline constexpr std::string_view kEmptyAnswerText = "答复不能为空";
inline constexpr std::string_view kNoGroupText = "找不到该群聊会话";
inline constexpr std::string_view kNoQuestionText = "该群聊没有待回复的挂起追问";

struct GroupTaskInput {
    std::string goal;
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> participant_ids;
    bool blind_review = false;
};

// Runs a new task until it ends or pauses, then stores it first in the list.
Result<GroupConversation> run_group_task(core::AppState& state, const GroupTaskInput& in);
// Resumes a task that waits on a question with the user's answer.
Result<GroupConversation> answer_group_question(core::AppState& state, const std::string& group_id,
                                                const std::string& answer);
// Sets the stop flag of every registered group run; true when there was one.
bool stop_group_runs(core::AppState& state);
Result<GroupList> delete_group(core::AppState& state, const std::string& group_id);

// The participants of a new task: "@everyone"/"@全员", then mentions, then
// the first two bots, then the given ids that name bots.
std::vector<std::string> choose_participants(const std::string& goal, const std::vector<std::string>& known,
                                             const std::optional<std::vector<std::string>>& given);

void register_group_commands(core::CommandTable& table);

}  // namespace tq::agents
