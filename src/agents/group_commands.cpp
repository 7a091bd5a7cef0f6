/*
 * Starts group runs, resumes them after a user's answer, stops them and deletes groups. A run is
 * registered in active_runs under "grp:" plus the group id, then works on its own copy of the task
 * without holding the groups lock. finish_run writes that copy back together with a ticket the run
 * may have paused on. A new group therefore enters the list only once its first run has ended,
 * while an answered one keeps its old entry until the result replaces it.
 */
#include "agents/group_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/bot_commands.hpp"
#include "agents/group_run.hpp"
#include "approvals/ticket.hpp"
#include "chat/chat_events.hpp"
#include "chat/run_registry.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/shell_hooks.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::agents {

namespace {

constexpr size_t kGroupTitleChars = 24;
// Takes the original instruction, the question and the answer, in that order, so the bot sees its
// task again along with the reply.
constexpr std::string_view kAnswerText = "{}\n\n【针对刚才追问「{}」的用户答复】\n{}";

GroupMessage user_message(std::string text) {
    return new_group_message("user", "user", "指挥官", std::move(text), std::nullopt);
}

// The run context of a group run: page-only events under the task's id.
BotRunContext group_context(core::AppState& state, const std::string& group_id,
                            const util::CancelHandle& cancel) {
    // The callbacks capture the group id by value, so they do not depend on the caller's string
    // staying alive.
    BotRunContext ctx = bot_run_context(state);
    ctx.stop = cancel;
    ctx.on_step = [group_id](const chat::ToolTraceItem& step) {
        core::emit_event("bot:step", Json{{"groupId", group_id}, {"step", chat::write_tool_trace_item(step)}});
    };
    ctx.on_group_message = [group_id](const Json& message) {
        core::emit_event("group:message", Json{{"groupId", group_id}, {"message", message}});
    };
    return ctx;
}

// first puts a new task at the head of the list; replace overwrites the entry with the same id.
enum class Store { first, replace };

// Stores the task and saves the list, then files the ticket the run paused
// on: a decision that follows the ticket at once always finds the task.
Result<GroupConversation> finish_run(core::AppState& state, GroupConversation task,
                                     std::optional<approvals::ApprovalTicket> ticket, Store how) {
    // Save results are held back until the end, so a failed save of the groups does not keep the
    // ticket from being filed. If both saves fail, the error about the groups is returned.
    Status groups_saved = ok();
    {
        auto groups = state.groups.lock();
        if (how == Store::first) {
            groups->insert(groups->begin(), task);
        } else {
            // If the group was deleted during the run, nothing matches and it is not brought back;
            // the caller still receives the finished task.
            for (auto& g : *groups)
                if (g.id == task.id) g = task;
        }
        groups_saved = save_groups(state.data_dir, *groups);
    }
    Status tickets_saved = ok();
    if (ticket) {
        // The id is copied before the ticket is moved into the list, since the event below needs
        // it. That event goes out after the tickets lock is released.
        const std::string id = ticket->id;
        {
            auto tickets = state.tickets.lock();
            approvals::insert_ticket_first(*tickets, std::move(*ticket));
            tickets_saved = approvals::save_tickets(state.data_dir, *tickets);
        }
        chat::emit_approval_updated(id, "pending");
    }
    save_bots_and_triggers(state);
    if (!groups_saved) return fail(groups_saved.error());
    if (!tickets_saved) return fail(tickets_saved.error());
    return task;
}

}  // namespace

// Precedence runs from a call to everyone, through bots mentioned in the goal, to the ids given,
// and last to the first two known bots. Given ids keep their order and unknown ones are dropped:
// with a, b, c known, a list of c, x, a yields c, a. If none of the given ids is known, the result
// is empty.
std::vector<std::string> choose_participants(const std::string& goal, const std::vector<std::string>& known,
                                             const std::optional<std::vector<std::string>>& given) {
    if (goal.find("@everyone") != std::string::npos || goal.find("@全员") != std::string::npos) return known;
    auto mentioned = extract_mentions(goal, known);
    if (!mentioned.empty()) return mentioned;
    // min keeps the range valid when fewer than two bots are known.
    if (!given || given->empty())
        return {known.begin(), known.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, known.size()))};
    std::vector<std::string> out;
    for (const auto& id : *given)
        if (std::find(known.begin(), known.end(), id) != known.end()) out.push_back(id);
    return out;
}

Result<GroupConversation> run_group_task(core::AppState& state, const GroupTaskInput& in) {
    const std::string goal = util::trim(in.goal);
    if (goal.empty()) return fail(std::string(kEmptyGoalText));
    // A copy, so the bots lock is not held during the run and later edits to the list do not reach
    // it.
    const std::vector<BotProfile> bots = *state.bots.lock();
    const std::string now = util::now_rfc3339();

    GroupConversation task;
    task.id = util::make_id("grp_", 8);
    const std::string key = "grp:" + task.id;
    const std::string run_id = util::make_id("grun_", 8);
    util::CancelHandle cancel;
    {
        // Registered before the orchestration starts, so stop_group_runs can find the run. The
        // same cancel handle goes into the run context below.
        auto runs = state.active_runs.lock();
        chat::register_run(*runs, key, core::ActiveRun{run_id, cancel});
    }
    chat::ChatRunGuard guard(state, key, run_id);

    // A title of white space alone counts as missing, and the start of the goal is used instead. A
    // usable title is kept as typed, outer blanks included.
    task.title = in.title && !util::trim(*in.title).empty() ? *in.title : util::take_chars(goal, kGroupTitleChars);
    task.goal = goal;
    task.status = "running";
    GroupMessage first = user_message(goal);
    first.at = now;
    task.messages.push_back(std::move(first));
    task.updated_at = now;

    std::vector<std::string> known;
    for (const auto& b : bots) known.push_back(b.id);
    GroupRunStart start;
    // The participants all receive the full goal as their instruction, queued in the order chosen.
    for (auto& id : choose_participants(goal, known, in.participant_ids))
        start.queue.push_back({std::move(id), goal, std::nullopt});
    start.blind_review = in.blind_review;

    const BotRunContext ctx = group_context(state, task.id, cancel);
    // The task is passed by reference and filled in by the run; a returned ticket means that it
    // paused for approval.
    auto ticket = run_group_orchestration(std::move(start), ctx, bots, task);
    return finish_run(state, std::move(task), std::move(ticket), Store::first);
}

Result<GroupConversation> answer_group_question(core::AppState& state, const std::string& group_id,
                                                const std::string& answer_text) {
    const std::string answer = util::trim(answer_text);
    if (answer.empty()) return fail(std::string(kEmptyAnswerText));
    GroupConversation task;
    const std::string key = "grp:" + group_id;
    const std::string run_id = util::make_id("grun_", 8);
    util::CancelHandle cancel;
    {
        // Groups are locked before active_runs here. Code that needs both at once must keep this
        // order, or two threads could wait on each other.
        auto groups = state.groups.lock();
        auto it = std::find_if(groups->begin(), groups->end(),
                               [&](const GroupConversation& g) { return g.id == group_id; });
        if (it == groups->end()) return fail(std::string(kNoGroupText));
        if (!it->pending_question) return fail(std::string(kNoQuestionText));
        // One hold: a question already being answered is not answered twice.
        auto runs = state.active_runs.lock();
        if (runs->contains(key)) return fail(std::string(kNoQuestionText));
        chat::register_run(*runs, key, core::ActiveRun{run_id, cancel});
        // The stored entry keeps its pending question while the copy is being worked on; during
        // that time the registered run is what turns a second answer away.
        task = *it;
    }
    chat::ChatRunGuard guard(state, key, run_id);

    GroupPendingQuestion q = std::move(*task.pending_question);
    // Moving the value out leaves the optional engaged, so without the reset the task would still
    // appear to be waiting for an answer.
    task.pending_question.reset();
    task.messages.push_back(user_message(answer));

    GroupRunStart start;
    // The bot that asked goes first, followed by the assignments its question had held up: if b
    // asked while c and d were waiting, the queue is b, c, d.
    start.queue.push_back({q.bot_id, fmt::format(kAnswerText, q.original_instruction, q.question, answer),
                           std::nullopt});
    for (auto& a : q.remaining_assignments) start.queue.push_back(std::move(a));
    start.carry_context = std::move(q.carry_context);
    start.ancestor_chain = std::move(q.ancestor_chain);

    const std::vector<BotProfile> bots = *state.bots.lock();
    BotRunContext ctx = group_context(state, task.id, cancel);
    // The saved question carries this value across the pause, because the context built above is
    // new and knows nothing of the earlier run.
    ctx.outside_data = q.outside_data;
    auto ticket = run_group_orchestration(std::move(start), ctx, bots, task);
    return finish_run(state, std::move(task), std::move(ticket), Store::replace);
}

bool stop_group_runs(core::AppState& state) {
    std::vector<util::CancelHandle> handles;
    {
        auto runs = state.active_runs.lock();
        // The prefix picks out group runs and leaves other entries in active_runs alone. Handles
        // are copied under the lock and cancelled after its release, so whatever cancelling sets
        // off does not meet a lock held here.
        for (const auto& [key, run] : *runs)
            if (key.starts_with("grp:")) handles.push_back(run.cancel);
    }
    for (auto& h : handles) h.cancel();
    // Tells whether a group run was registered, not whether it has already ended.
    return !handles.empty();
}

Result<GroupList> delete_group(core::AppState& state, const std::string& group_id) {
    auto groups = state.groups.lock();
    // An unknown id removes nothing and is no error; the list is saved and returned just the same.
    std::erase_if(*groups, [&](const GroupConversation& g) { return g.id == group_id; });
    TRY_VOID(save_groups(state.data_dir, *groups));
    return *groups;
}

void register_group_commands(core::CommandTable& table) {
    table.add("run_group_task", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        GroupTaskInput in;
        in.goal = TRY(args.text("goal"));
        in.title = TRY(args.opt_text("title"));
        in.participant_ids = TRY(args.opt_text_list("participantIds"));
        // A missing blindReview means false, whereas a value that cannot be read as a bool ends
        // the command with an error.
        in.blind_review = TRY(args.opt_bool("blindReview")).value_or(false);
        return write_group_reply(TRY(run_group_task(state, in)));
    });
    table.add("answer_group_question", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        auto id = TRY(args.text("groupId"));
        auto answer = TRY(args.text("answer"));
        return write_group_reply(TRY(answer_group_question(state, id, answer)));
    });
    // Takes no group id: it stops the registered group runs together.
    table.add("stop_group", [](core::AppState& state, const core::Args&) -> Result<Json> {
        return Json(stop_group_runs(state));
    });
    table.add("delete_group", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        auto id = TRY(args.text("groupId"));
        return groups_to_json(TRY(delete_group(state, id)));
    });
}

}  // namespace tq::agents
