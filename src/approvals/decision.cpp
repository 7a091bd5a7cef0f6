/*
 * Carries out a decision on a ticket and then lets the paused work go on. apply_approval_decision
 * admits the ticket, checks it again, runs the tool, saves the outcome and resumes the group, IM
 * chat or session the ticket came from. Agent code is reached through a replaceable AgentBridge,
 * and locks are held only for short reads and writes, not while a tool or a run is going. A
 * resumed run can pause again, which produces a new ticket and starts the same path over. Work
 * whose save failed is kept in g_unfinished for a repeat of the same decision.
 */
#include "approvals/decision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "agents/tool_results.hpp"
#include "approvals/action_text.hpp"
#include "approvals/agent_bridge.hpp"
#include "approvals/capabilities.hpp"
#include "approvals/im_cards.hpp"
#include "approvals/tool_binding.hpp"
#include "chat/chat_events.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "core/store_files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::approvals {

namespace {

using json::Json;

// The short text is stored on the ticket and shown in the trace; the longer one goes into the
// prompt of the resumed run. Both limits count characters, not bytes.
constexpr size_t kPreviewChars = 400;
constexpr size_t kLongResultChars = 2400;
constexpr size_t kHistoryTurns = 16;

// Guards both replacing and copying the bridge. The first use of bridge_slot also happens under
// it, since install_agent_bridge and agent_bridge both lock before calling it.
std::mutex g_bridge_mutex;

// Filled on first use, not at start-up: a start-up initialiser is always
// kept, and this one reaches every agent tool, so each program linking this
// file (the reader child among them) would carry and load all of them.
AgentBridge& bridge_slot() {
    static AgentBridge bridge = default_agent_bridge();
    return bridge;
}

// A decision whose tool ran but whose ticket save or group save failed: kept
// so the same decision can be retried without running the tool again.
struct Unfinished {
    bool approve = false;
    Json result;
    // Set when the group had already run and only its save failed. The retry then saves the groups
    // list and does not run the group a second time.
    bool group_pending_save = false;
};
// Keyed by ticket id and held in memory only, so a restart loses it. It is locked while the ticket
// lock is held, both in admit and after a failed save; code holding this one must therefore not
// ask for the tickets.
Guarded<std::map<std::string, Unfinished>> g_unfinished;

// Stands in for a tool result, so a rejection passes through the same preview, trace and reply
// code as an approval.
Json rejection_result() {
    return Json{{"ok", false}, {"reason", "用户已驳回该高风险操作"}, {"rejected", true}};
}

void emit_and_journal(core::AppState& state, const AgentBridge& bridge, std::string_view name,
                      const Json& payload) {
    core::emit_event(name, payload);
    if (bridge.append_companion_event) bridge.append_companion_event(state, name, payload);
}

// A failed write is ignored here: the change stands in memory, and since each save writes the
// whole list, the next one that succeeds includes it.
void save_tickets_quietly(core::AppState& state, const TicketList& tickets) {
    (void)save_tickets(state.data_dir, tickets);
}

void insert_new_ticket(core::AppState& state, ApprovalTicket ticket) {
    auto t = state.tickets.lock();
    insert_ticket_first(*t, std::move(ticket));
    save_tickets_quietly(state, *t);
}

}  // namespace

// Taken once per decision and used for the last target check, the tool call and the resumed run,
// so the connector that was checked is the one that runs even if settings change meanwhile. Each
// lock is held only for its own copy.
ToolRunContext snapshot_context(core::AppState& state) {
    ToolRunContext ctx;
    ctx.data_dir = state.data_dir;
    {
        auto s = state.settings.lock();
        ctx.workspace_root = s->workspace_root;
        ctx.smart_routing_enabled = s->smart_routing_enabled;
    }
    ctx.mcp_servers = *state.mcp_servers.lock();
    ctx.http_tools = tools::clone_http_tools(*state.http_tools.lock());
    ctx.teach_tasks = *state.teach_tasks.lock();
    return ctx;
}

namespace {

struct DecisionTexts {
    std::string action, preview, long_result, resume, status_line;
    chat::ToolTraceItem trace;
};

// Prepares the wording all three resumption paths share: resume is what the bot reads and carries
// the long result, status_line is the short line for people. The rejection text tells the bot not
// to call the tool again, so that it does not just raise the same ticket once more.
DecisionTexts work_out_texts(const ApprovalTicket& t, bool approve, const Json& result) {
    DecisionTexts x;
    x.action = describe_pending_action(t);
    x.preview = decision_preview(result);
    x.long_result = decision_long_result(result);
    if (approve) {
        x.resume = fmt::format("✅ 用户已批准 `{}` 执行（{}），真实返回：\n{}", t.tool_name, x.action,
                               x.long_result);
        x.status_line = fmt::format("✅ 已批准执行：{}", x.action);
    } else {
        x.resume = fmt::format("❌ 用户已驳回 `{}` 执行（{}），请在不调用该操作的前提下继续给出替代建议。",
                               t.tool_name, x.action);
        x.status_line = fmt::format("❌ 已驳回操作：{}", x.action);
    }
    x.trace.tool = t.tool_name;
    x.trace.status = approve ? "APPROVED_EXEC" : "REJECTED";
    x.trace.preview = x.preview;
    // Approved and successful are kept apart: a tool that ran and answered {"ok": false} gives
    // status APPROVED_EXEC with ok false.
    x.trace.ok = approve && !result_reports_failure(result);
    return x;
}

Json session_summary(const chat::ChatSession& s) {
    return Json{{"archived", s.archived}, {"botId", s.bot_id},         {"createdAt", s.created_at},
                {"id", s.id},             {"pinned", s.pinned},        {"title", s.title},
                {"unread", s.unread},     {"updatedAt", s.updated_at}};
}

Json group_summary(const agents::GroupConversation& g) {
    return Json{{"goal", g.goal}, {"id", g.id}, {"status", g.status}, {"title", g.title}, {"updatedAt", g.updated_at}};
}

// The pointer leads into the given list, so it is valid only while the caller holds the list's
// lock; resume_im copies the entry before letting go.
const Json* find_by_id(const Json& list, std::string_view id) {
    if (!list.is_array()) return nullptr;
    for (const auto& item : list)
        if (item.is_object() && item.contains("id") && item["id"].is_string() &&
            item["id"].get_ref<const std::string&>() == id)
            return &item;
    return nullptr;
}

std::optional<agents::BotProfile> find_bot(core::AppState& state, std::string_view id) {
    // Returns a copy, so the bots lock is not held during the long run that follows.
    auto bots = state.bots.lock();
    for (const auto& b : *bots)
        if (b.id == id) return b;
    return std::nullopt;
}

chat::ChatTurn assistant_turn(std::string text, std::string model) {
    chat::ChatTurn turn;
    turn.id = util::make_id("t_", 8);
    turn.role = "assistant";
    turn.text = std::move(text);
    turn.model = std::move(model);
    turn.at = util::now_rfc3339();
    return turn;
}

// Appends the turn to the session when it still exists; its summary then.
std::optional<Json> store_session_turn(core::AppState& state, const std::string& session_id,
                                       chat::ChatTurn turn) {
    auto sessions = state.sessions.lock();
    for (auto& s : *sessions) {
        if (s.id != session_id) continue;
        // Earlier turns have to be in memory before one is appended. If they cannot be read
        // nothing is added, and the caller gets the same empty answer as for a session that is
        // gone.
        if (!chat::load_turns(state.data_dir, s)) return std::nullopt;
        s.turns.append(std::move(turn));
        s.updated_at = util::now_rfc3339();
        (void)chat::persist_session(state.data_dir, s, *sessions);
        return session_summary(s);
    }
    return std::nullopt;
}

std::vector<Json> session_history(core::AppState& state, const std::string& session_id) {
    std::vector<Json> history;
    auto sessions = state.sessions.lock();
    for (auto& s : *sessions) {
        if (s.id != session_id) continue;
        if (!chat::load_turns(state.data_dir, s)) break;
        for (const auto& turn : s.turns.items())
            if (turn.role == "user" || turn.role == "assistant")
                history.push_back(Json{{"role", turn.role}, {"content", turn.text}});
        break;
    }
    // Keeps the newest turns: with 20 of them the first 4 are erased and turns 5 to 20 remain.
    // Only user and assistant turns were collected, so others do not use up places.
    if (history.size() > kHistoryTurns)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kHistoryTurns));
    return history;
}

// ---- resumption paths -----------------------------------------------------------

struct GroupOutcome {
    Json summary;  // null when nothing resumed
    std::optional<std::string> error;
};

// Falls back to the agents' own save when the installed bridge has no hook for it.
Status save_groups_list(core::AppState& state, const AgentBridge& bridge, const agents::GroupList& groups) {
    if (bridge.save_groups) return bridge.save_groups(state.data_dir, groups);
    return agents::save_groups(state.data_dir, groups);
}

// Puts the paused assignment back at the head of the queue with the outcome added, runs the group
// on, then stores the group and any new ticket. A null summary without an error means no group was
// waiting for this ticket; an error means the run took place but the groups could not be saved.
GroupOutcome resume_group(core::AppState& state, const AgentBridge& bridge, const ApprovalTicket& t,
                          bool approve, const DecisionTexts& x, const ToolRunContext& ctx) {
    GroupOutcome out{Json(nullptr), std::nullopt};
    agents::GroupConversation group;
    {
        auto groups = state.groups.lock();
        auto g = std::find_if(groups->begin(), groups->end(),
                              [&](const agents::GroupConversation& c) { return c.id == t.group_id; });
        // The group must be waiting for this very ticket. One that has since moved on to another
        // approval is not restarted by an older decision.
        if (g == groups->end() || !g->pending_approval || g->pending_approval->ticket_id != t.id) return out;
        group = *g;
    }
    if (!bridge.run_group) {
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("群聊续跑不可用（工单 {}）：群聊协同尚未就绪", t.id));
        return out;
    }
    // Only the local copy is changed. The stored group keeps its pending approval until the run
    // has ended and the result is written back below.
    agents::GroupPendingApproval pa = std::move(*group.pending_approval);
    group.pending_approval.reset();

    GroupRunRequest req;
    req.bots = *state.bots.lock();
    req.models = *state.models.lock();
    req.context = ctx;

    agents::GroupMessage message;
    message.id = util::make_id("msg_", 8);
    message.role = "system";
    message.author_id = "approval";
    message.author_name = "人工审批";
    message.text = x.status_line;
    message.status = approve ? "APPROVED" : "REJECTED";
    message.at = util::now_rfc3339();
    group.messages.push_back(std::move(message));

    // The paused assignment goes first and the rest follow in their old order: a pause at A with B
    // and C remaining gives A, B, C. Its instruction is repeated in full with the outcome
    // appended, so the bot knows both the task and what the tool returned.
    req.queue.push_back({pa.bot_id,
                         fmt::format("{}\n\n【人工审批结果】\n{}", pa.original_instruction, x.resume),
                         std::nullopt});
    for (auto& a : pa.remaining_assignments) req.queue.push_back(std::move(a));
    req.carry_context = std::move(pa.carry_context);
    req.ancestor_chain = std::move(pa.ancestor_chain);
    // What an approved outside-data tool brought back steers the resumed run.
    req.outside_data = pa.outside_data || (approve && agents::is_outside_data_tool(t.tool_name));

    const std::string key = "grp:" + t.group_id;
    const std::string run_id = util::make_id("grun_", 8);
    {
        auto runs = state.active_runs.lock();
        auto& slot = (*runs)[key];
        // Two live runs on one group would both write it back: stop the old one.
        slot.cancel.cancel();
        // The slot keeps req.cancel, which the run uses as its stop signal, so a later cancel by
        // this key reaches this run. The run id tells the cleanup below whose slot it is.
        slot = core::ActiveRun{run_id, req.cancel};
    }
    const std::string group_id = t.group_id;
    req.on_message = [group_id](const Json& m) {
        core::emit_event("group:message", Json{{"groupId", group_id}, {"message", m}});
    };
    req.on_step = [group_id](const chat::ToolTraceItem& step) {
        core::emit_event("bot:step",
                         Json{{"groupId", group_id}, {"step", chat::write_tool_trace_item(step)}});
    };
    req.group = std::move(group);

    // Runs without any lock held, as it can take long and its callbacks and tools need the state.
    // The group's new state is read from req.group afterwards.
    std::optional<ApprovalTicket> next = bridge.run_group(state, req);

    // The task is stored before its new ticket exists anywhere, so a quick
    // decision on that ticket always finds the task waiting on it.
    {
        auto groups = state.groups.lock();
        // Replaces the entry only where it still exists, so a group deleted during the run does
        // not come back.
        for (auto& g : *groups)
            if (g.id == group_id) g = req.group;
        if (auto st = save_groups_list(state, bridge, *groups); !st) out.error = st.error();
    }
    if (next) {
        const std::string next_id = next->id;
        insert_new_ticket(state, std::move(*next));
        chat::emit_approval_updated(next_id, "pending");
    }
    {
        auto runs = state.active_runs.lock();
        // A newer run on the same group may have taken the slot meanwhile. Erasing without
        // comparing run ids would drop that run's cancel handle.
        if (auto it = runs->find(key); it != runs->end() && it->second.run_id == run_id) runs->erase(it);
    }
    if (!out.error) out.summary = group_summary(req.group);
    return out;
}

// The senders the channel allows are the ones named on the approval card. A missing list gives an
// empty result, and entries that are not strings are skipped.
std::vector<std::string> channel_approvers(const Json& channel) {
    std::vector<std::string> out;
    if (auto it = channel.find("allowedSenders"); it != channel.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Answers in the chat the ticket came from, and returns null when the channel no longer exists.
// Only an approval runs the bot again; a rejection gets a fixed reply that invites the user to ask
// for another way. A missing bot or bridge also becomes reply text, as the tool has already run by
// then.
Json resume_im(core::AppState& state, const AgentBridge& bridge, const ApprovalTicket& t,
               bool approve, const DecisionTexts& x, const ToolRunContext& ctx) {
    Json channel;
    {
        auto channels = state.im_channels.lock();
        const Json* c = find_by_id(*channels, t.channel_id);
        if (!c) return Json(nullptr);
        channel = *c;
    }
    std::vector<chat::ChoiceCardData> cards;
    std::string reply;
    if (!approve) {
        reply = fmt::format("❌ 已驳回 `{}`，本次不执行。你可以让我换个方案。", t.tool_name);
    } else if (auto bot = find_bot(state, t.bot_id); !bot) {
        reply = fmt::format("⚠️ 专岗 `{}` 已不存在，工具已执行但无法续跑。", t.bot_id);
    } else if (!bridge.run_bot) {
        reply = "续跑出错：智能体运行尚未就绪";
    } else {
        BotRunRequest req;
        req.bot = *bot;
        req.user_text = fmt::format("{}\n请在原任务上下文里，基于真实返回继续完成，并给出结论。", x.resume);
        if (bridge.load_im_history) req.history = bridge.load_im_history(state, t.channel_id, t.chat_id);
        req.models = *state.models.lock();
        req.context = ctx;
        BotRunOutcome outcome = bridge.run_bot(state, std::move(req));
        switch (outcome.kind) {
            case BotRunOutcome::Kind::failed:
                reply = fmt::format("续跑出错：{}", outcome.error);
                break;
            case BotRunOutcome::Kind::paused: {
                ApprovalTicket next = outcome.ticket.value_or(ApprovalTicket{});
                // The new ticket gets the same channel and chat, so its own decision comes back to
                // this conversation. Neither field is part of the fingerprint, so setting them now
                // does not break the hash.
                next.channel_id = t.channel_id;
                next.chat_id = t.chat_id;
                reply = fmt::format("⏸️ 后续步骤再次触发审批 `{}`（工单 `{}`），审批卡已下发。",
                                    next.tool_name, next.id);
                // Stored before the card goes out, so an answer to the card finds its ticket.
                insert_new_ticket(state, next);
                auto card = build_approval_card(next, channel_approvers(channel));
                (void)register_approval_card(card, next.id, t.channel_id, t.chat_id);
                if (bridge.send_im_choice_card) (void)bridge.send_im_choice_card(state, channel, t.chat_id, card);
                break;
            }
            case BotRunOutcome::Kind::finished:
                reply = outcome.text;
                cards = std::move(outcome.choice_cards);
                break;
        }
    }
    // The channel's sender decides whether the reply may go; when it may
    // not, the decision still stands and the desk is told why.
    std::optional<std::string> unsent;
    if (bridge.send_im_text) {
        if (auto sent = bridge.send_im_text(state, channel, t.chat_id, reply); !sent) {
            unsent = sent.error();
            core::write_log_line(state.data_dir, "WARN",
                                 fmt::format("审批续跑结果未回推（通道 {}）：{}", t.channel_id, *unsent));
        } else if (bridge.send_im_choice_card) {
            for (const auto& card : cards) (void)bridge.send_im_choice_card(state, channel, t.chat_id, card);
        }
    }
    // Recorded whether or not it was sent, so the next run in this chat knows how the decision
    // ended.
    if (bridge.append_im_session_turns)
        bridge.append_im_session_turns(state, t.channel_id, t.chat_id, "", reply);
    Json out{{"channelId", t.channel_id}, {"chatId", t.chat_id}, {"reply", reply}};
    if (unsent) out["notSent"] = *unsent;
    return out;
}

// Explains why nothing was resumed, in the log and, where there is a session, as a system turn in
// it. The decision itself stands, and the text asks the user to start again.
void skip_session(core::AppState& state, const ApprovalTicket& t, const std::string& session_id) {
    const std::string text =
        session_id.empty()
            ? std::string("这张审批单没有归属会话（session_id 为空），操作已按批复执行，但无法续跑；"
                          "如需继续处理，请在原会话里重新发起一次。")
            : fmt::format("审批结果已记录，但专岗「{}」已不存在，续跑无人接单；请在该会话里重新发起一次。",
                          t.bot_name);
    core::write_log_line(state.data_dir, "WARN", fmt::format("审批续跑被跳过（工单 {}）：{}", t.id, text));
    if (!session_id.empty()) (void)store_session_turn(state, session_id, assistant_turn(text, "系统"));
}

// Runs the bot again for a rejection too, unlike resume_im, so that it can suggest an alternative.
// Whatever the run ends in, finished, paused or failed, becomes one assistant turn in the session.
// Null comes back when there is no session or bot to continue with, or when the turn could not be
// added.
Json resume_session(core::AppState& state, const AgentBridge& bridge, const ApprovalTicket& t,
                    const DecisionTexts& x, const ToolRunContext& ctx) {
    const std::string session_id = util::trim(t.session_id);
    const std::string bot_id = util::trim(t.bot_id);
    if (session_id.empty()) {
        skip_session(state, t, session_id);
        return Json(nullptr);
    }
    std::optional<agents::BotProfile> bot;
    // Tickets without a bot or with the direct-tools id belong to no saved profile, so their
    // profile comes from the bridge instead of the bots list.
    if (bot_id.empty() || bot_id == kDirectToolsBotId) {
        if (bridge.direct_tools_bot) bot = bridge.direct_tools_bot();
    } else {
        bot = find_bot(state, bot_id);
    }
    if (!bot) {
        skip_session(state, t, session_id);
        return Json(nullptr);
    }

    BotRunOutcome outcome;
    if (bridge.run_bot) {
        BotRunRequest req;
        req.bot = *bot;
        req.session_id = t.session_id;
        req.user_text = fmt::format("{}\n\n【人工审批结果】\n{}", t.original_prompt, x.resume);
        req.history = session_history(state, t.session_id);
        req.models = *state.models.lock();
        req.context = ctx;
        // The step callback captures copies of the ids, so it does not depend on the ticket
        // reference staying alive.
        const std::string sid = t.session_id, bid = t.bot_id;
        req.on_step = [sid, bid](const chat::ToolTraceItem& step) {
            core::emit_event("bot:step", Json{{"botId", bid},
                                              {"sessionId", sid},
                                              {"step", chat::write_tool_trace_item(step)}});
        };
        outcome = bridge.run_bot(state, std::move(req));
    } else {
        outcome.error = "智能体运行尚未就绪";
    }

    chat::ChatTurn turn;
    switch (outcome.kind) {
        case BotRunOutcome::Kind::failed:
            turn = assistant_turn(fmt::format("{}\n\n续跑出错：{}", x.resume, outcome.error), "error");
            break;
        case BotRunOutcome::Kind::paused: {
            ApprovalTicket next = outcome.ticket.value_or(ApprovalTicket{});
            turn = assistant_turn(
                fmt::format("{}\n\n⏸️ 后续步骤再次触发审批 `{}`：{}（审批单 `{}`，可直接在下方批准或驳回）",
                            x.status_line, next.tool_name, next.reason, next.id),
                bot->name);
            // The decided tool comes first and the steps of the resumed run after it, so the turn
            // shows them in the order they happened.
            turn.tool_trace.push_back(x.trace);
            turn.tool_trace.insert(turn.tool_trace.end(), outcome.trace.begin(), outcome.trace.end());
            // Inserted before the turn is stored, since the turn names this ticket and offers to
            // decide it on the spot.
            insert_new_ticket(state, std::move(next));
            break;
        }
        case BotRunOutcome::Kind::finished:
            turn = assistant_turn(fmt::format("{}\n\n{}", x.status_line, outcome.text), outcome.model);
            turn.tool_trace.push_back(x.trace);
            turn.tool_trace.insert(turn.tool_trace.end(), outcome.trace.begin(), outcome.trace.end());
            turn.thinking = std::move(outcome.thinking);
            turn.notices = std::move(outcome.notices);
            turn.choice_cards = std::move(outcome.choice_cards);
            turn.usage = outcome.usage;
            break;
    }
    auto summary = store_session_turn(state, t.session_id, std::move(turn));
    // With the session gone there is nothing to refresh, so no chat:done is sent.
    if (!summary) return Json(nullptr);
    emit_and_journal(state, bridge, "chat:done",
                     Json{{"runId", "approval_resume"}, {"sessionId", t.session_id}});
    return *summary;
}

// With go, this call has moved the ticket on and still has to do the work. With retry, an earlier
// call did the work and only saving or resuming is left.
enum class Gate { go, retry };

// Steps under the ticket lock that decide whether the decision may proceed.
Result<std::pair<Gate, ApprovalTicket>> admit(core::AppState& state, const AgentBridge& bridge,
                                              std::string_view id, bool approve) {
    auto tickets = state.tickets.lock();
    ApprovalTicket* t = find_ticket(*tickets, id);
    if (!t) return fail(std::string(kNoTicketText));
    {
        auto unfinished = g_unfinished.lock();
        // Has to come before the status check: a ticket left over from a failed save is no longer
        // pending and would be refused there. Only the same decision may be repeated; a rejection
        // cannot follow an approval whose tool already ran.
        if (auto it = unfinished->find(std::string(id)); it != unfinished->end()) {
            if (it->second.approve != approve) return fail(std::string(kNotPendingText));
            return std::pair{Gate::retry, *t};
        }
    }
    const bool hash_good = ticket_hash_good(state.secrets, *t);
    const bool past_due = deadline_passed(t->expires_at);
    if (t->status != kPending) return fail(std::string(kNotPendingText));
    if (past_due) {
        t->status = std::string(kExpired);
        t->resolved_at = util::now_rfc3339();
        save_tickets_quietly(state, *tickets);
        return fail(std::string(kExpiredText));
    }
    // A rejection runs nothing, so only an approval needs the ticket intact;
    // otherwise a ticket with a bad or missing hash could never leave the queue.
    if (approve && !hash_good) return fail(std::string(kHashMismatchText));
    if (approve && !bridge.execute_tool) return fail(std::string(kNoExecutorText));
    // This claims the ticket. Check and change happen under one lock, so of two simultaneous
    // decisions the second finds it no longer pending, and the tool runs once. A rejection goes
    // straight to its final status.
    t->status = std::string(approve ? kExecuting : kRejected);
    ApprovalTicket copy = *t;
    save_tickets_quietly(state, *tickets);
    return std::pair{Gate::go, std::move(copy)};
}

// An HTTP or MCP tool runs only as it was when the ticket was raised.
bool target_unchanged(core::AppState& state, const ApprovalTicket& t, const ToolRunContext& ctx) {
    if (!names_one_connector(t.tool_name)) return true;
    auto now = tool_now(&state.secrets, t.tool_name, ctx.mcp_servers, ctx.http_tools).binding;
    // A connector that has no binding now, or a ticket that never got one, counts as changed, so
    // the tool does not run when there is nothing to compare.
    return now && !t.target_binding.empty() && *now == t.target_binding;
}

// Right before the tool runs: the stored ticket must still be the one that was
// approved, unaltered and within its validity, its tool the one it was raised for.
Status recheck_before_run(core::AppState& state, const ApprovalTicket& copy,
                          const ToolRunContext& ctx) {
    auto tickets = state.tickets.lock();
    ApprovalTicket* t = find_ticket(*tickets, copy.id);
    if (!t) return fail(std::string(kNoTicketText));
    std::string refusal;
    // The stored ticket is compared with the copy that was admitted, because the lock was free in
    // between and the copy's payload is what will run. The hash also covers bot and session, which
    // are not compared here one by one.
    if (t->status != kExecuting || t->payload != copy.payload || t->tool_name != copy.tool_name ||
        !ticket_hash_good(state.secrets, *t)) {
        refusal = std::string(kHashMismatchText);
        t->status = std::string(kFailed);
        t->result_preview = refusal;
    } else if (deadline_passed(t->expires_at)) {
        refusal = std::string(kExpiredText);
        t->status = std::string(kExpired);
    } else if (!target_unchanged(state, *t, ctx)) {
        refusal = std::string(kToolChangedText);
        t->status = std::string(kFailed);
        t->result_preview = refusal;
    } else {
        return ok();
    }
    // Shared by the three refusals above: the ticket leaves the executing state for good and
    // cannot be picked up again.
    t->resolved_at = util::now_rfc3339();
    save_tickets_quietly(state, *tickets);
    return fail(std::move(refusal));
}

std::optional<ApprovalTicket> ticket_copy(core::AppState& state, std::string_view id) {
    auto tickets = state.tickets.lock();
    if (const ApprovalTicket* t = find_ticket(*tickets, id)) return *t;
    return std::nullopt;
}

bool mark_still_offered(core::AppState& state, const ApprovalTicket& ticket) {
    auto bots = state.bots.lock();
    auto it = std::find_if(bots->begin(), bots->end(), [&](const auto& b) { return b.id == ticket.bot_id; });
    return it != bots->end() && entry_mark_offered(it->policy, ticket);
}

// The ticket has passed its last checks, so its mark is the tool as it is now.
Status mark_ticket_entry(core::AppState& state, const ApprovalTicket& ticket) {
    auto bots = state.bots.lock();
    auto it = std::find_if(bots->begin(), bots->end(), [&](const auto& b) { return b.id == ticket.bot_id; });
    // Asked again under the lock that makes the change, as the policy may have been edited since
    // the offer was checked.
    if (it == bots->end() || !entry_mark_offered(it->policy, ticket)) return fail(std::string(kNoMarkOfferText));
    it->policy.tool_bindings[ticket.tool_name] = ticket.target_binding;
    if (auto st = agents::save_bots_file(state.data_dir, *bots); !st) {
        // The offer requires that no binding existed, so erasing the new one puts the policy back
        // exactly as it was and memory agrees with the unchanged file.
        it->policy.tool_bindings.erase(ticket.tool_name);
        return st;
    }
    return ok();
}

}  // namespace

// True when the tool is a single connector tool with a known binding, listed by its own name in
// allow_auto or auto_review, and not yet marked. Entries are trimmed but compared literally, so a
// wildcard entry covering the tool does not count. Tools in require_approval are not offered a
// mark, since they are meant to ask each time.
bool entry_mark_offered(const agents::BotPolicy& policy, const ApprovalTicket& ticket) {
    const std::string& name = ticket.tool_name;
    if (!names_one_connector(name) || ticket.target_binding.empty()) return false;
    const auto names = [&](const std::vector<std::string>& list) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return util::trim_view(e) == name; });
    };
    return (names(policy.allow_auto) || names(policy.auto_review)) && !policy.tool_bindings.contains(name);
}

void install_agent_bridge(AgentBridge bridge) {
    std::lock_guard lock(g_bridge_mutex);
    bridge_slot() = std::move(bridge);
}

void reset_agent_bridge() { install_agent_bridge(default_agent_bridge()); }

AgentBridge agent_bridge() {
    std::lock_guard lock(g_bridge_mutex);
    // Returns a copy, so a decision keeps one set of functions to its end even when another bridge
    // is installed meanwhile.
    return bridge_slot();
}

std::string decision_preview(const Json& result) {
    // The cut can fall anywhere in the JSON, so this text is for reading and not for parsing back.
    return util::take_chars(json::write_compact(result), kPreviewChars);
}

std::string decision_long_result(const Json& result) {
    return util::take_chars(json::write_compact(result), kLongResultChars);
}

// Only a boolean false under ok counts. A result that is not an object, has no ok, or has
// something like 0 there is not taken as a failure.
bool result_reports_failure(const Json& result) {
    if (!result.is_object()) return false;
    auto it = result.find("ok");
    return it != result.end() && it->is_boolean() && !it->get<bool>();
}

// Works in a fixed order: claim the ticket, check it again, run the tool, save the outcome,
// resume, reply. The result is saved before anything resumes, so a failed save stops here and a
// repeat of the same decision picks up with the stored result. Errors before the tool runs mean
// that nothing was executed. After that point an error concerns saving only; trouble in a resumed
// bot run is reported in its chat or session instead.
Result<Json> apply_approval_decision(core::AppState& state, std::string_view ticket_id, bool approve,
                                     bool mark_entry) {
    const AgentBridge bridge = agent_bridge();
    // A rejection runs nothing, so there is no entry to mark, and the flag is dropped along with
    // its two reply fields.
    mark_entry = mark_entry && approve;
    // Asked before the ticket moves, so a refused offer leaves it pending.
    if (mark_entry) {
        const auto copy = ticket_copy(state, ticket_id);
        if (copy && copy->status == kPending && !mark_still_offered(state, *copy))
            return fail(std::string(kNoMarkOfferText));
    }
    auto [gate, ticket] = TRY(admit(state, bridge, ticket_id, approve));
    const std::string id = ticket.id;
    const ToolRunContext ctx = snapshot_context(state);

    Json result;
    bool group_pending_save = false;
    bool marked = false;
    std::string mark_error;
    // The tool is not run again; the result kept from the first attempt takes its place. Mark and
    // recheck are skipped with it.
    if (gate == Gate::retry) {
        auto unfinished = g_unfinished.lock();
        result = (*unfinished)[id].result;
        group_pending_save = (*unfinished)[id].group_pending_save;
    } else if (approve) {
        TRY_VOID(recheck_before_run(state, ticket, ctx));
        // The run goes ahead as approved even when the mark cannot be saved;
        // the reply says so and the next call pauses again.
        if (mark_entry) {
            auto st = mark_ticket_entry(state, ticket);
            marked = st.has_value();
            if (!st) mark_error = st.error();
        }
        result = bridge.execute_tool(state, ticket.tool_name, ticket.payload, ticket.bot_id, ctx);
    } else {
        result = rejection_result();
    }
    // Called here and once more at the end, because the approved tool and the resumed run can both
    // execute agent tools such as bot.create.
    if (bridge.refresh_bots_and_triggers) bridge.refresh_bots_and_triggers(state);

    const DecisionTexts x = work_out_texts(ticket, approve, result);

    {
        auto tickets = state.tickets.lock();
        // Looked up afresh by id: the lock was released while the tool ran, so a pointer from
        // before could be stale, and the ticket may be gone.
        if (ApprovalTicket* t = find_ticket(*tickets, id)) {
            t->status = std::string(approve ? kApproved : kRejected);
            // A retry keeps the time of the first attempt, which is when the decision was actually
            // taken.
            if (gate == Gate::go) t->resolved_at = util::now_rfc3339();
            t->result_preview = x.preview;
        }
        if (auto st = save_tickets(state.data_dir, *tickets); !st) {
            // Nothing has resumed yet, so the flag is false and the retry goes on from this save
            // through the normal resumption.
            g_unfinished.lock()->insert_or_assign(id, Unfinished{approve, result, false});
            return fail(st.error());
        }
    }

    Json resumed_group(nullptr), resumed_im(nullptr), resumed_session(nullptr);
    // The group has run already and its new state is in memory, so a second save is all that is
    // left of that step.
    if (group_pending_save) {
        auto groups = state.groups.lock();
        if (auto st = save_groups_list(state, bridge, *groups); !st) return fail(st.error());
    } else if (!ticket.group_id.empty()) {
        GroupOutcome g = resume_group(state, bridge, ticket, approve, x, ctx);
        if (g.error) {
            g_unfinished.lock()->insert_or_assign(id, Unfinished{approve, result, true});
            return fail(*g.error);
        }
        resumed_group = std::move(g.summary);
    }
    // Group and IM are independent: a ticket carrying both ids resumes both. The session path is
    // only for tickets that carry neither.
    if (!ticket.channel_id.empty()) resumed_im = resume_im(state, bridge, ticket, approve, x, ctx);
    if (util::trim(ticket.group_id).empty() && util::trim(ticket.channel_id).empty())
        resumed_session = resume_session(state, bridge, ticket, x, ctx);

    // From here on the decision is complete. With the entry gone, another call for this ticket is
    // refused as not pending.
    g_unfinished.lock()->erase(id);
    if (bridge.refresh_bots_and_triggers) bridge.refresh_bots_and_triggers(state);
    emit_and_journal(state, bridge, "approval:updated", Json{{"approved", approve}, {"ticketId", id}});

    Json reply{{"approved", approve},
               {"ok", true},
               {"result", std::move(result)},
               {"resumedGroup", std::move(resumed_group)},
               {"resumedIm", std::move(resumed_im)},
               {"resumedSession", std::move(resumed_session)},
               {"ticketId", id}};
    // The reply has these fields only when a mark was asked for. An approval can thus succeed with
    // marked false and the reason in markError.
    if (mark_entry) {
        reply["marked"] = marked;
        reply["markError"] = mark_error.empty() ? Json(nullptr) : Json(mark_error);
    }
    return reply;
}

Result<ApprovalTicket> ticket_from_run(core::AppState& state, const Json& ticket) {
    // The reader takes a list, so the single ticket is wrapped and taken out again as element 0.
    auto list = TRY(read_approval_ticket(Json::array({ticket})));
    ApprovalTicket t = std::move(list.at(0));
    // Computed here from bot, session, tool and payload, not taken from the run's JSON. Changing
    // one of these four later makes the hash check fail, and the ticket can then only be rejected.
    t.content_hash = TRY(action_fingerprint(state.secrets, t.bot_id, t.session_id, t.tool_name, t.payload));
    bind_ticket_target(state, t);
    return t;
}

// Notes where a connector tool leads at this moment, for the comparison made right before it runs.
// Both fields are cleared first, so a built-in tool ends with them empty. If no binding can be
// made the field stays empty as well, and for a connector tool that stops the run later.
void bind_ticket_target(core::AppState& state, ApprovalTicket& ticket) {
    ticket.target.clear();
    ticket.target_binding.clear();
    const auto servers = *state.mcp_servers.lock();
    const auto http_tools = tools::clone_http_tools(*state.http_tools.lock());
    auto target = connector_target(ticket.tool_name, servers, http_tools);
    if (!target) return;
    ticket.target = target->address;
    ticket.target_binding = tool_binding(state.secrets, ticket.tool_name, *target).value_or("");
}

// For pauses that start outside a resumed run: builds the ticket, puts it first in the list and
// returns a copy to the caller. When building fails nothing is stored.
Result<ApprovalTicket> store_paused_ticket(core::AppState& state, const Json& ticket) {
    ApprovalTicket t = TRY(ticket_from_run(state, ticket));
    insert_new_ticket(state, t);
    return t;
}

Result<std::string> run_im_approval_decision(core::AppState& state, std::string_view ticket_id,
                                             bool approve) {
    Result<Json> reply = [&]() -> Result<Json> {
        if (approve) {
            std::optional<ApprovalTicket> copy;
            {
                auto tickets = state.tickets.lock();
                if (ApprovalTicket* t = find_ticket(*tickets, ticket_id)) copy = *t;
            }
            if (copy) {
                // Exec and control tools cannot be approved from IM when their description had to
                // be cut, as the person would agree to something not fully shown. The ticket is
                // left as it is and can be decided at the desk. Rejections skip this check.
                const RiskLevel risk = capability_risk_of(copy->tool_name);
                if ((risk == RiskLevel::exec || risk == RiskLevel::control) &&
                    describe_pending_action_full(*copy).cut)
                    return fail(std::string(kCutOverImText));
            }
        }
        return apply_approval_decision(state, ticket_id, approve);
    }();
    if (!reply) {
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("IM 审批回落失败 {}: {}", ticket_id, reply.error()));
        return fail(reply.error());
    }
    return json::write_compact(*reply);
}

Result<Json> run_companion_confirm(core::AppState& state, std::string_view ticket_id, bool approve) {
    return apply_approval_decision(state, ticket_id, approve);
}

// Returns copies of the tickets still marked pending. Expiry is not looked at, so one past its
// time is included until a sweep, notice or decision closes it.
TicketList pending_confirmations(core::AppState& state) {
    TicketList out;
    auto tickets = state.tickets.lock();
    for (const auto& t : *tickets)
        if (t.status == kPending) out.push_back(t);
    return out;
}

}  // namespace tq::approvals
