/*
 * Drives a group task through its queue of assignments, one bot run at a time. Each finished reply
 * may add colleagues to the end of the queue, and its text joins the context that later prompts
 * carry. The loop ends when the queue runs out, when the stop flag is set, when a run fails, or
 * when a bot asks a question or needs approval. In the last two cases the rest of the queue, the
 * context and the ancestor chain are saved in the task, so that a later run can be started from
 * them. The task is changed in place and messages reach the sink as they occur.
 */
#include "agents/group_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <variant>

#include "approvals/decision.hpp"
#include "util/ids.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::agents {

namespace {

// The placeholders take the requester's id, the task's goal and the requester's whole reply, in
// that order.
constexpr std::string_view kHandOffText = "同事 @{} 在群聊中点名请你协助完成目标「{}」：\n{}";
constexpr std::string_view kCarriedText = "{}\n\n【前序同事交付上下文】\n{}";
constexpr std::string_view kCarryEntry = "\n[{}]: {}\n";
constexpr std::string_view kBlindReviewText =
    "【金鱼独立盲审模式（零历史上下文）】\n原始目标：{}\n\n待审最终产物：\n{}"
    "\n\n请以完全陌生的独立验收者视角冷酷审查上述产物，按 [P0 阻断]/[P1 重要]/[P2 建议] "
    "指出逻辑硬伤、安全/合规红线与最小修改方案；无硬伤则简短放行。";
constexpr std::string_view kPausedText = "⏸️ 等待人工审批（{}）：{}。批准后将自动续跑本群聊剩余协作。";
constexpr std::string_view kFailedText = "执行失败：{}";
constexpr std::string_view kCancelledText = "⏹ 已由用户手动中断群聊协作。";
// The requester comes first, then the ancestor it tried to call back.
constexpr std::string_view kDeadlockText =
    "DEADLOCK_PREVENTED(ANCESTOR): @{} 试图回呼祖先节点 @{}，已自动拦截防止循环死锁。";

const util::Regex& mention_pattern() {
    static const util::Regex re = util::Regex::must("@([a-zA-Z0-9_-]{2,40})", "group mention");
    return re;
}

GroupMessage coordinator_message(std::string text, std::string status) {
    return new_group_message("system", "coordinator", "协调器", std::move(text), std::move(status));
}

std::string latest_bot_text(const GroupConversation& task) {
    // Searches from the newest message back and skips system notices, so a pause or deadlock
    // message is not taken for a bot's product. Gives an empty string when no bot has spoken yet.
    for (auto it = task.messages.rbegin(); it != task.messages.rend(); ++it)
        if (it->role == "bot") return it->text;
    return {};
}

Result<approvals::ApprovalTicket> paused_ticket(const BotRunContext& ctx, const Json& ticket) {
    // With an application state, the ticket is made through it. Without one, the raw value is only
    // parsed, wrapped in an array because the reader takes a list, and its single entry is handed
    // back.
    if (ctx.state) return approvals::ticket_from_run(*ctx.state, ticket);
    auto list = TRY(approvals::read_approval_ticket(Json::array({ticket})));
    return std::move(list.at(0));
}

// The state of one pass over the queue. It keeps references to the context and the task, so both
// must outlive it, while the start data and the bots are copied.
class GroupRun {
  public:
    GroupRun(GroupRunStart start, const BotRunContext& ctx, const std::vector<BotProfile>& bots,
             GroupConversation& task)
        : s_(std::move(start)), ctx_(ctx), task_(task), marked_(ctx.outside_data) {
        for (const auto& b : bots) {
            table_[b.id] = b;
            known_.push_back(b.id);
        }
        if (ctx_.stop) stop_ = *ctx_.stop;
    }

    std::optional<approvals::ApprovalTicket> go() {
        // The size is read again on each turn because step() may append hand-offs while the loop
        // runs.
        for (; cursor_ < s_.queue.size(); ++cursor_) {
            if (stop_.is_cancelled()) return cancel();
            // A copy, not a reference: queue_hand_offs may push to the queue during step(), and a
            // reallocation would leave a reference dangling.
            const GroupAssignment a = s_.queue[cursor_];
            auto bot = table_.find(a.bot_id);
            // An assignment whose bot is not in the table is passed over without a message.
            if (bot == table_.end()) continue;
            // Only handed-off work is checked, so a starting queue may name the same bot twice.
            // Example: A finishes and names B, then B finishes and names A. The chain is now [A,
            // B], so A's new assignment is refused with a notice and the loop goes on.
            if (a.requested_by && std::find(s_.ancestor_chain.begin(), s_.ancestor_chain.end(),
                                            bot->second.id) != s_.ancestor_chain.end()) {
                append(coordinator_message(fmt::format(kDeadlockText, *a.requested_by, bot->second.id),
                                           "DEADLOCK_PREVENTED"));
                continue;
            }
            // The result has two layers. An empty outer value means carry on, an inner empty value
            // means the task ended or waits without a ticket, and an inner ticket means it paused
            // for approval.
            if (auto ended = step(a, bot->second)) return std::move(*ended);
        }
        // A stop that came during the last assignment still ends the task as stopped.
        if (stop_.is_cancelled()) return cancel();
        task_.status = "done";
        // A resumed task may still hold the state it was paused with, so completion clears both.
        task_.pending_question.reset();
        task_.pending_approval.reset();
        task_.updated_at = util::now_rfc3339();
        return std::nullopt;
    }

  private:
    using Ticket = std::optional<approvals::ApprovalTicket>;

    std::string prompt_for(const GroupAssignment& a) const {
        // The blind prompt goes to the assignment that is last in the queue at this moment, and
        // not to the first one, which has no earlier product to judge. With three assignments it
        // is used at cursor 2. If the second bot hands off to a fourth, cursor 2 gets a normal
        // prompt and cursor 3 the blind one. It leaves out the carried context on purpose of its
        // text, which promises a reviewer without history.
        if (s_.blind_review && cursor_ != 0 && cursor_ + 1 == s_.queue.size())
            return fmt::format(kBlindReviewText, task_.goal, latest_bot_text(task_));
        if (!s_.carry_context.empty()) return fmt::format(kCarriedText, a.instruction, s_.carry_context);
        return a.instruction;
    }

    // Runs one assignment; a ticket when it paused.
    std::optional<Ticket> step(const GroupAssignment& a, const BotProfile& bot) {
        BotRunContext run_ctx = ctx_;
        // The shared context is copied because the mark differs from run to run; the caller's
        // context stays unchanged.
        run_ctx.outside_data = marked_;
        BotRunInput in;
        in.user_text = prompt_for(a);
        in.group_id = task_.id;
        BotRunOutcome outcome = run_bot_agent(run_ctx, bot, in);
        // Taken once the run has returned, and used for both the task and its message so that
        // their times agree.
        const std::string at = util::now_rfc3339();

        if (auto* done = std::get_if<RunDone>(&outcome)) {
            const bool outside = marked_ || done->contaminated;
            if (auto question = find_group_question(done->text)) {
                task_.status = "waiting_input";
                task_.updated_at = at;
                // Filled by position, so the values must follow the member order of the struct.
                // Several neighbours are strings, and a swapped pair would still compile. The
                // asking bot is not yet in the chain, and its reply is not in the carried context.
                task_.pending_question = GroupPendingQuestion{
                    bot.id,          bot.name,        *question,         a.instruction,
                    task_.goal,      s_.carry_context, s_.ancestor_chain, remaining(),
                    at,              outside};
                append(bot_message(bot, done->text, "WAITING_INPUT", done->tool_trace, at));
                return Ticket();
            }
            // Only a finished bot becomes an ancestor; one that paused or failed does not.
            s_.ancestor_chain.push_back(bot.id);
            // The limit is tested here as well as inside, because the inner test comes after the
            // push. With six hand-offs already made, a call would still queue a seventh.
            if (handoffs_ < kMaxHandOffs) queue_hand_offs(bot, done->text);
            s_.carry_context += fmt::format(kCarryEntry, bot.name, done->text);
            append(bot_message(bot, done->text, "DONE", done->tool_trace, at));
            // Later runs of the task start as having read what this one read.
            marked_ = outside;
            return std::nullopt;
        }
        if (auto* paused = std::get_if<RunPendingApproval>(&outcome)) {
            auto ticket = paused_ticket(ctx_, paused->ticket);
            // A ticket that cannot be made or read fails the task, as there would be nothing to
            // approve.
            if (!ticket) return fail_task(bot, ticket.error(), at);
            task_.status = "pending_approval";
            task_.updated_at = at;
            // Also filled by position. The paused run's own reading counts towards the mark, even
            // though marked_ itself is not updated.
            task_.pending_approval = GroupPendingApproval{
                ticket->id,       bot.id,     bot.name,         ticket->tool_name,  ticket->reason,
                a.instruction,    task_.goal, s_.carry_context, s_.ancestor_chain,  remaining(),
                at,               marked_ || paused->contaminated};
            GroupMessage m = new_group_message("system", bot.id, bot.name,
                                               fmt::format(kPausedText, ticket->tool_name, ticket->reason),
                                               "PENDING_APPROVAL");
            m.tool_trace = paused->tool_trace;
            m.at = at;
            append(std::move(m));
            return Ticket(std::move(*ticket));
        }
        return fail_task(bot, std::get<RunFailed>(outcome).error, at);
    }

    std::optional<Ticket> fail_task(const BotProfile& bot, const std::string& error, const std::string& at) {
        task_.status = "failed";
        task_.updated_at = at;
        GroupMessage m = new_group_message("system", bot.id, bot.name, fmt::format(kFailedText, error), "FAILED");
        m.at = at;
        append(std::move(m));
        // An engaged result around an empty ticket, which makes go() stop. Returning std::nullopt
        // here would let the queue continue after a failure.
        return Ticket();
    }

    Ticket cancel() {
        task_.status = "cancelled";
        task_.updated_at = util::now_rfc3339();
        GroupMessage m = coordinator_message(std::string(kCancelledText), "CANCELLED");
        m.at = task_.updated_at;
        append(std::move(m));
        return std::nullopt;
    }

    GroupMessage bot_message(const BotProfile& bot, const std::string& text, const char* status,
                             const std::vector<chat::ToolTraceItem>& trace, const std::string& at) {
        GroupMessage m = new_group_message("bot", bot.id, bot.name, text, status);
        m.tool_trace = trace;
        m.at = at;
        return m;
    }

    std::vector<GroupAssignment> remaining() const {
        // Leaves out the current assignment, whose instruction is stored separately. Gives an
        // empty list when the current one is the last.
        return {s_.queue.begin() + static_cast<std::ptrdiff_t>(cursor_ + 1), s_.queue.end()};
    }

    void queue_hand_offs(const BotProfile& bot, const std::string& reply) {
        for (const auto& id : extract_mentions(reply, known_)) {
            if (id == bot.id) continue;
            // Looks only behind the cursor. A bot that has already finished can therefore be
            // queued again, and go() then refuses it through the ancestor chain.
            bool waiting = std::any_of(s_.queue.begin() + static_cast<std::ptrdiff_t>(cursor_ + 1), s_.queue.end(),
                                       [&](const GroupAssignment& q) { return q.bot_id == id; });
            if (waiting) continue;
            s_.queue.push_back({id, fmt::format(kHandOffText, bot.id, task_.goal, reply), bot.id});
            // Counts queued hand-offs, including those refused later. The counter belongs to this
            // object, so a resumed task starts again from zero.
            if (++handoffs_ >= kMaxHandOffs) break;
        }
    }

    void append(GroupMessage m) { append_group_message(ctx_, task_, std::move(m)); }

    GroupRunStart s_;
    const BotRunContext& ctx_;
    GroupConversation& task_;
    std::map<std::string, BotProfile> table_;
    std::vector<std::string> known_;
    util::CancelHandle stop_;
    size_t cursor_ = 0;
    size_t handoffs_ = 0;
    bool marked_ = false;
};

}  // namespace

GroupMessage new_group_message(std::string role, std::string author_id, std::string author_name,
                               std::string text, std::optional<std::string> status) {
    GroupMessage m;
    m.id = util::make_id("msg_", 8);
    m.role = std::move(role);
    m.author_id = std::move(author_id);
    m.author_name = std::move(author_name);
    m.text = std::move(text);
    m.status = std::move(status);
    m.at = util::now_rfc3339();
    return m;
}

void append_group_message(const BotRunContext& ctx, GroupConversation& task, GroupMessage message) {
    // The sink must come first, since the next line moves the message away.
    if (ctx.on_group_message) ctx.on_group_message(write_group_message(message));
    task.messages.push_back(std::move(message));
}

std::vector<std::string> extract_mentions(std::string_view text, const std::vector<std::string>& known) {
    std::vector<std::string> out;
    auto matches = mention_pattern().find_all(text);
    // A failed search counts as no mentions and does not fail the task.
    if (!matches) return out;
    for (const auto& m : *matches) {
        std::string id(m.group(1));
        // The whole matched id must be known: with "dev" known, "@dev." counts but "@dev-2" does
        // not. The second test drops repeats and keeps the first position.
        if (std::find(known.begin(), known.end(), id) != known.end() &&
            std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(std::move(id));
    }
    return out;
}

std::optional<std::string> find_group_question(std::string_view reply) {
    std::string last;
    for (const auto& piece : util::split(reply, "\n")) {
        std::string_view line = piece;
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string trimmed = util::trim(line);
        // Blank lines never replace the last text found, so trailing newlines do no harm. Any
        // other text after the question hides it.
        if (!trimmed.empty()) last = std::move(trimmed);
    }
    static constexpr std::string_view kPrefixes[] = {"NEEDS INPUT:", "NEEDS INPUT：", "需要输入:", "需要输入："};
    for (auto prefix : kPrefixes) {
        // The match is case-sensitive and must start the line. "NEEDS INPUT: Which region?" gives
        // "Which region?".
        if (!std::string_view(last).starts_with(prefix)) continue;
        std::string question = util::trim(std::string_view(last).substr(prefix.size()));
        // A bot that fills in the marker with nothing, "无" or "none" in any case has no question,
        // and its reply counts as finished.
        if (question.empty() || question == "无" || util::to_lower_ascii(question) == "none") return std::nullopt;
        return question;
    }
    return std::nullopt;
}

std::optional<approvals::ApprovalTicket> run_group_orchestration(GroupRunStart start,
                                                                const BotRunContext& ctx,
                                                                const std::vector<BotProfile>& bots,
                                                                GroupConversation& task) {
    return GroupRun(std::move(start), ctx, bots, task).go();
}

}  // namespace tq::agents
