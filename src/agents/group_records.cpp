/*
 * Converts group tasks between their structs and JSON and keeps the whole list in one file. The
 * record tables pair JSON keys with struct members, and the nested ones serve the conversation's
 * table. A task on its way out passes through task_value, which strips unset marks, and then goes
 * to the file, to a reply in declared order or to a summary with sorted keys. Loading and saving
 * handle the full list and take no lock here, so a caller changes its list in memory, saves all of
 * it and keeps concurrent writers apart itself.
 */
#include "agents/group_records.hpp"

#include <fmt/format.h>

#include "core/store_files.hpp"

namespace tq::agents {

namespace fs = std::filesystem;
using json::defaulted;
using json::Json;
using json::Record;
using json::required;

namespace {

constexpr std::string_view kGroupsFile = "groups.json";

// outsideData is written only when set, so an unmarked task keeps the
// documented members exactly.
void drop_unmarked(Json& task) {
    for (const char* key : {"pendingQuestion", "pendingApproval"}) {
        auto it = task.find(key);
        // Only an object can hold the mark, so a task without this pending state, whether the key
        // is absent or null, is left as it is.
        if (it == task.end() || !it->is_object()) continue;
        auto mark = it->find("outsideData");
        // Anything but a boolean true is erased: {"outsideData": false} loses the key, while
        // {"outsideData": true} keeps it.
        if (mark != it->end() && !(mark->is_boolean() && mark->get<bool>())) it->erase(mark);
    }
}

// The list, the summary and the reply all build a task here. A new writer that called
// json::write_value on a task directly would let false marks through.
Json task_value(const GroupConversation& group) {
    Json v = json::write_value(group);
    drop_unmarked(v);
    return v;
}

}  // namespace

const Record<GroupMessage>& json_record(const GroupMessage*) {
    // Built on first use and shared from then on. The pointer parameter is unnamed because only
    // its type matters: it selects the overload.
    static const Record<GroupMessage> r("GroupMessage",
                                        {
                                            required("id", &GroupMessage::id),
                                            required("role", &GroupMessage::role),
                                            required("authorId", &GroupMessage::author_id),
                                            required("authorName", &GroupMessage::author_name),
                                            required("text", &GroupMessage::text),
                                            defaulted("status", &GroupMessage::status),
                                            defaulted("toolTrace", &GroupMessage::tool_trace),
                                            required("at", &GroupMessage::at),
                                        });
    return r;
}

const Record<GroupAssignment>& json_record(const GroupAssignment*) {
    // requestedBy is defaulted because starting and resumed work has no requester, and go() in the
    // group run skips its ancestor check for such work.
    static const Record<GroupAssignment> r("GroupAssignment",
                                           {
                                               required("botId", &GroupAssignment::bot_id),
                                               required("instruction", &GroupAssignment::instruction),
                                               defaulted("requestedBy", &GroupAssignment::requested_by),
                                           });
    return r;
}

const Record<GroupPendingQuestion>& json_record(const GroupPendingQuestion*) {
    using Q = GroupPendingQuestion;
    // Holds what a resumed run needs to start again: the instruction, the carried context, the
    // ancestor chain and the queue still to run. outsideData must stay defaulted, since
    // drop_unmarked removes the key when it is false.
    static const Record<Q> r("GroupPendingQuestion",
                             {
                                 required("botId", &Q::bot_id),
                                 required("botName", &Q::bot_name),
                                 required("question", &Q::question),
                                 required("originalInstruction", &Q::original_instruction),
                                 required("goalText", &Q::goal_text),
                                 required("carryContext", &Q::carry_context),
                                 required("ancestorChain", &Q::ancestor_chain),
                                 required("remainingAssignments", &Q::remaining_assignments),
                                 required("askedAt", &Q::asked_at),
                                 defaulted("outsideData", &Q::outside_data),
                             });
    return r;
}

const Record<GroupPendingApproval>& json_record(const GroupPendingApproval*) {
    using A = GroupPendingApproval;
    // Carries the same resume state as a pending question, with the ticket's id, tool and reason
    // in place of the question text.
    static const Record<A> r("GroupPendingApproval",
                             {
                                 required("ticketId", &A::ticket_id),
                                 required("botId", &A::bot_id),
                                 required("botName", &A::bot_name),
                                 required("toolName", &A::tool_name),
                                 required("reason", &A::reason),
                                 required("originalInstruction", &A::original_instruction),
                                 required("goalText", &A::goal_text),
                                 required("carryContext", &A::carry_context),
                                 required("ancestorChain", &A::ancestor_chain),
                                 required("remainingAssignments", &A::remaining_assignments),
                                 required("pausedAt", &A::paused_at),
                                 defaulted("outsideData", &A::outside_data),
                             });
    return r;
}

const Record<GroupConversation>& json_record(const GroupConversation*) {
    using G = GroupConversation;
    // The order of these entries is the key order of the reply forms, which are not sorted
    // afterwards.
    static const Record<G> r("GroupConversation",
                             {
                                 required("id", &G::id),
                                 required("title", &G::title),
                                 required("goal", &G::goal),
                                 required("status", &G::status),
                                 required("messages", &G::messages),
                                 defaulted("pendingQuestion", &G::pending_question),
                                 defaulted("pendingApproval", &G::pending_approval),
                                 required("updatedAt", &G::updated_at),
                             });
    return r;
}

GroupList load_groups(const fs::path& data_dir) {
    return core::load_json_with_backup<GroupList>(data_dir / kGroupsFile);
}

Status save_groups(const fs::path& data_dir, const GroupList& groups) {
    // Goes through groups_to_json so that the file, too, omits unset marks. Text that cannot be
    // written ends the save here, before the stored file is touched.
    auto text = json::write_checked(groups_to_json(groups), json::Style::pretty);
    if (!text) return fail(fmt::format("序列化失败: {}", text.error()));
    return core::write_file_atomic(data_dir / kGroupsFile, *text);
}

// Sorting comes last, on the finished value, so the stripped mark cannot reappear.
Json group_summary_json(const GroupConversation& group) { return json::sorted(task_value(group)); }

// A message has no pending state, so it needs no stripping.
Json write_group_message(const GroupMessage& message) { return json::sorted(json::write_value(message)); }

Json write_group_reply(const GroupConversation& group) { return task_value(group); }

Json groups_to_json(const GroupList& groups) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json list = Json::array();
    for (const auto& g : groups) list.push_back(task_value(g));
    return list;
}

// Unlike load_groups, this hands a reading error back to the caller and touches no file.
Result<GroupList> read_groups_value(const Json& value) { return json::read_value<GroupList>(value); }

}  // namespace tq::agents
