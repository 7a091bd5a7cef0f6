#pragma once
// Group tasks as stored in groups.json: the task, its messages, its queued
// work and the two pending states a paused task resumes from.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::agents {

struct GroupMessage {
    std::string id;
    std::string role;  // "user", "bot" or "system"
    std::string author_id;
    std::string author_name;
    std::string text;
    std::optional<std::string> status;  // none on the user's messages
    std::vector<chat::ToolTraceItem> tool_trace;
    std::string at;
};

struct GroupAssignment {
    std::string bot_id;
    std::string instruction;
    std::optional<std::string> requested_by;  // none for starting and resumed work
};

struct GroupPendingQuestion {
    std::string bot_id;
    std::string bot_name;
    std::string question;
    std::string original_instruction;
    std::string goal_text;
    std::string carry_context;
    std::vector<std::string> ancestor_chain;
    std::vector<GroupAssignment> remaining_assignments;
    std::string asked_at;
    // The task had read outside data: its next run starts marked. Written
    // only when set.
    bool outside_data = false;
};

struct GroupPendingApproval {
    std::string ticket_id;
    std::string bot_id;
    std::string bot_name;
    std::string tool_name;
    std::string reason;
    std::string original_instruction;
    std::string goal_text;
    std::string carry_context;
    std::vector<std::string> ancestor_chain;
    std::vector<GroupAssignment> remaining_assignments;
    std::string paused_at;
    bool outside_data = false;
};

struct GroupConversation {
    std::string id;
    std::string title;
    std::string goal;
    std::string status;
    std::vector<GroupMessage> messages;
    std::optional<GroupPendingQuestion> pending_question;
    std::optional<GroupPendingApproval> pending_approval;
    std::string updated_at;
};

using GroupList = std::vector<GroupConversation>;

const json::Record<GroupMessage>& json_record(const GroupMessage*);
const json::Record<GroupAssignment>& json_record(const GroupAssignment*);
const json::Record<GroupPendingQuestion>& json_record(const GroupPendingQuestion*);
const json::Record<GroupPendingApproval>& json_record(const GroupPendingApproval*);
const json::Record<GroupConversation>& json_record(const GroupConversation*);

// Start-up read of {data}/groups.json; never fails. A file that does not
// parse (or is not UTF-8) is copied aside and the list starts empty.
GroupList load_groups(const std::filesystem::path& data_dir);
// The whole list, pretty, through the atomic write.
Status save_groups(const std::filesystem::path& data_dir, const GroupList& groups);

// Value forms (keys sorted): backups, the decision's reply, group:message.
json::Json group_summary_json(const GroupConversation& group);
json::Json write_group_message(const GroupMessage& message);
// Reply forms (declared order): delete_group, get_bootstrap.
json::Json groups_to_json(const GroupList& groups);
json::Json write_group_reply(const GroupConversation& group);

// A snapshot's `groups` member under the store's reading rules.
Result<GroupList> read_groups_value(const json::Json& value);

}  // namespace tq::agents
