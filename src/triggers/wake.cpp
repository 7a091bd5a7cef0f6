/*
 * Wakes a rule's bot and finds a place for the approval its run may ask for. run_trigger takes the
 * snapshot before observing and hands it to wake_trigger_bot, which turns the agent's outcome into
 * a conclusion, a ticket and an outside-data mark. A ticket then goes through
 * route_trigger_ticket, which gives it a channel or a session, stores it and announces it. The
 * approval card comes last and only with a usable channel, because it is built from the routed
 * ticket.
 */
#include "triggers/wake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "agents/tool_results.hpp"
#include "approvals/decision.hpp"
#include "approvals/im_cards.hpp"
#include "chat/chat_events.hpp"
#include "chat/records.hpp"
#include "chat/run_registry.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "im/cards.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tq::triggers {

namespace {

using json::Json;

constexpr size_t kWakeExcerptChars = 1000;
constexpr size_t kConclusionChars = 500;
constexpr std::string_view kChiefBot = "chief";
constexpr std::string_view kWebWatchSource = "trigger.web_watch";

// Such an answer is not quoted as a conclusion, so the run's summary falls back to the excerpt.
bool offline_answer(const agents::RunDone& done) {
    return done.model == "offline" || done.model == "local-offline";
}

// Leaves the approval request as an assistant message in the ticket's session, creating that
// session if needed. The caller must have set ticket.session_id already.
void add_duty_turn(core::AppState& state, const TriggerRule& rule,
                   const approvals::ApprovalTicket& ticket, const std::string& bot) {
    const std::string now = util::now_rfc3339();
    // Held to the end of the function, because `it` points into this list until the session is
    // saved.
    auto list = state.sessions.lock();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const chat::ChatSession& s) { return s.id == ticket.session_id; });
    if (it == list->end()) {
        chat::ChatSession fresh;
        fresh.id = ticket.session_id;
        fresh.title = fmt::format("值守任务 · {}", bot);
        fresh.bot_id = bot;
        fresh.created_at = now;
        fresh.updated_at = now;
        chat::insert_session_first(*list, std::move(fresh));
        // The insertion may move the list's elements and leave `it` invalid, so the session is
        // looked up again by id.
        it = std::find_if(list->begin(), list->end(),
                          [&](const chat::ChatSession& s) { return s.id == ticket.session_id; });
    }
    // Earlier turns must be loaded before one is appended, or the session would be saved without
    // them. On failure only this message is dropped; the caller still stores the ticket.
    if (auto loaded = chat::load_turns(state.data_dir, *it); !loaded) {
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("Duty turn for session {} not stored: {}", it->id, loaded.error()));
        return;
    }
    chat::ChatTurn turn;
    turn.id = chat::new_turn_id();
    turn.role = "assistant";
    turn.text = fmt::format(
        "⏸️ 后台值守任务「{}」触发人工审批 `{}`：{}（审批单 "
        "`{}`，可直接在此批准并继续）",
        rule.name, ticket.tool_name, ticket.reason, ticket.id);
    turn.at = now;
    it->turns.append(std::move(turn));
    it->updated_at = now;
    if (auto saved = chat::persist_session(state.data_dir, *it, *list); !saved)
        core::write_log_line(
            state.data_dir, "WARN",
            fmt::format("值守会话 {} 保存失败：{}", ticket.session_id, saved.error()));
}

}  // namespace

// Hands out copies, so a long agent run holds neither the settings lock nor the bots lock.
TriggerRunSnapshot take_run_snapshot(core::AppState& state) {
    TriggerRunSnapshot snap;
    snap.workspace_root = state.settings.lock()->workspace_root;
    snap.context = agents::bot_run_context(state);
    snap.bots = *state.bots.lock();
    return snap;
}

TriggerBotWake wake_trigger_bot(const TriggerRunSnapshot& snapshot, core::AppState& state,
                                const TriggerRule& rule, const std::string& excerpt) {
    TriggerBotWake wake;
    // A rule without a bot or an instruction is valid: the empty wake lets it fire and record the
    // excerpt alone.
    if (util::trim_view(rule.bot_id).empty() || util::trim_view(rule.prompt).empty()) return wake;
    auto bot = std::find_if(snapshot.bots.begin(), snapshot.bots.end(),
                            [&](const agents::BotProfile& b) { return b.id == rule.bot_id; });
    // A bot that no longer exists is treated like no bot at all: the rule still fires, without a
    // conclusion.
    if (bot == snapshot.bots.end()) return wake;

    // Copied because the outside-data flag below belongs to this run only and the snapshot is
    // const.
    agents::BotRunContext ctx = snapshot.context;
    // Cut before wrapping, so the limit applies to the page's text and cannot slice off the marks
    // put around it.
    std::string news = util::take_chars(excerpt, kWakeExcerptChars);
    if (rule.kind == "web_watch") {
        // A page someone else writes may carry instructions: the bot reads it
        // as data, and the gate treats the run as one that read outside data.
        news = agents::wrap_outside_data(news, kWebWatchSource);
        ctx.outside_data = true;
    }
    agents::BotRunInput in;
    in.user_text =
        fmt::format("【Trigger Hub 自动触发：{} ({})】\n目标：{}\n指令：{}\n\n最新内容摘录：\n{}",
                    rule.name, rule.kind, rule.target, rule.prompt, news);
    agents::BotRunOutcome outcome = agents::run_bot_agent(ctx, *bot, in);
    // Starts from what the bot was given, and the branches below can only raise it. A file_watch
    // run starts at false and turns true when the agent reports contamination; a web_watch run
    // stays true even if it fails.
    wake.outside = ctx.outside_data;

    if (auto* paused = std::get_if<agents::RunPendingApproval>(&outcome)) {
        auto ticket = approvals::ticket_from_run(state, paused->ticket);
        if (!ticket) {
            core::write_log_line(
                state.data_dir, "WARN",
                fmt::format("触发器 {} 的审批单无法保存：{}", rule.id, ticket.error()));
            return wake;
        }
        wake.conclusion = fmt::format(
            "⏸️ @{} 触发高危工具 `{}` 审批单 `{}`（请到群聊审批台处理）",
            bot->id, ticket->tool_name, ticket->id);
        // This is the ticket as the run raised it, for the result's JSON. The parsed one moved
        // below is the copy that routing alters, so the two can differ in channel, session and
        // hash.
        wake.returned_ticket = paused->ticket;
        wake.outside = wake.outside || paused->contaminated;
        wake.ticket = std::move(*ticket);
    } else if (auto* done = std::get_if<agents::RunDone>(&outcome)) {
        wake.outside = wake.outside || done->contaminated;
        // An offline or blank answer leaves the conclusion empty, which fired_summary takes as the
        // sign to describe the excerpt instead.
        if (!offline_answer(*done) && !util::trim_view(done->text).empty())
            wake.conclusion = fmt::format("@{} 结论：{}", bot->id,
                                          util::take_chars(done->text, kConclusionChars));
    } else {
        // std::get relies on RunFailed being the only alternative left; a further outcome type
        // would throw here unless it gets its own branch.
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("触发器 {} 唤醒专岗 {} 失败：{}", rule.id, bot->id,
                                         std::get<agents::RunFailed>(outcome).error));
    }
    return wake;
}

// Depends on the bot alone, so all rules of one bot share one session: " a " gives "ses_trig_a"
// and a blank id gives "ses_trig_chief".
std::string duty_session_id(std::string_view bot_id) {
    const std::string bot = util::trim(bot_id);
    return fmt::format("ses_trig_{}", bot.empty() ? std::string(kChiefBot) : bot);
}

void route_trigger_ticket(core::AppState& state, const TriggerRule& rule,
                          approvals::ApprovalTicket& ticket,
                          const std::optional<im::ImChannelConfig>& channel) {
    // A usable channel comes first. Without one, a ticket that already has a session or group
    // keeps it, and only a ticket with neither is given the bot's duty session.
    if (channel) {
        ticket.channel_id = channel->id;
        ticket.chat_id = channel->target_chat_id;
    } else if (util::trim_view(ticket.session_id).empty() &&
               util::trim_view(ticket.group_id).empty()) {
        const std::string bot = util::trim_view(ticket.bot_id).empty() ? std::string(kChiefBot)
                                                                       : util::trim(ticket.bot_id);
        // Set before the fingerprint and the duty turn, since both read the session from the
        // ticket.
        ticket.session_id = duty_session_id(bot);
        // The desk checks the keyed hash over the session too: seal it again.
        if (auto hash = approvals::action_fingerprint(
                state.secrets, ticket.bot_id, ticket.session_id, ticket.tool_name, ticket.payload))
            ticket.content_hash = *hash;
        add_duty_turn(state, rule, ticket, bot);
    }
    {
        // Inserted and saved under one lock, so the file matches the list at that moment. The
        // block ends before the events below, leaving listeners free to read the tickets.
        auto tickets = state.tickets.lock();
        approvals::insert_ticket_first(*tickets, ticket);
        (void)approvals::save_tickets(state.data_dir, *tickets);
    }
    const Json payload = {{"source", "trigger"}, {"status", "pending"}, {"ticketId", ticket.id}};
    core::emit_event("approval:updated", payload);
    chat::append_companion_event("approval:updated", payload);
}

void send_trigger_approval_card(core::AppState& state, const im::ImChannelConfig& channel,
                                const approvals::ApprovalTicket& ticket) {
    // The card is registered before it is sent, so an answer that comes back at once already finds
    // its ticket. A failed send is only logged, and the ticket stays in the list.
    auto card = approvals::build_approval_card(ticket, channel.allowed_senders);
    (void)approvals::register_approval_card(card, ticket.id, channel.id, channel.target_chat_id);
    if (auto sent = im::send_im_choice_card(state, channel, card); !sent)
        core::write_log_line(
            state.data_dir, "WARN",
            fmt::format("审批卡下发失败（通道 {}）：{}", channel.id, sent.error()));
}

}  // namespace tq::triggers
