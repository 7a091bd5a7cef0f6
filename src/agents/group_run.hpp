#pragma once
// The engine of a group task: runs queued assignments one by one as agent
// runs of the assigned bots, records each outcome as a group message, queues
// the colleagues a reply names with "@", and ends the task, or pauses it on
// a question to the user or an approval ticket.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_run.hpp"
#include "agents/group_records.hpp"
#include "approvals/ticket.hpp"

namespace tq::agents {

inline constexpr size_t kMaxHandOffs = 6;

struct GroupRunStart {
    std::vector<GroupAssignment> queue;
    std::string carry_context;
    std::vector<std::string> ancestor_chain;
    bool blind_review = false;
};

// Alters only `task`. The stop flag and the group-message sink come from the
// run context; its `outside_data` marks the task's first run. Answers the
// ticket of a call that paused the task.
std::optional<approvals::ApprovalTicket> run_group_orchestration(GroupRunStart start,
                                                                const BotRunContext& ctx,
                                                                const std::vector<BotProfile>& bots,
                                                                GroupConversation& task);

// Sends the message to the sink (when set), then appends it to the task.
void append_group_message(const BotRunContext& ctx, GroupConversation& task, GroupMessage message);

// Known ids named as "@id" in the text, in order of first mention.
std::vector<std::string> extract_mentions(std::string_view text, const std::vector<std::string>& known);

// The question on a reply's last non-empty line ("NEEDS INPUT:" or
// "需要输入:", either colon), or none.
std::optional<std::string> find_group_question(std::string_view reply);

GroupMessage new_group_message(std::string role, std::string author_id, std::string author_name,
                               std::string text, std::optional<std::string> status);

}  // namespace tq::agents
