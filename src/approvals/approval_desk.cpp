/*
 * Turns the ticket list into the desk's view and carries out what is chosen there. Snapshots are
 * computed from the tickets and bots under their locks and change nothing; sweeps and expiry
 * notices close past-due tickets and save the list. Decisions go one by one through
 * apply_approval_decision, which takes the ticket lock itself, so the functions here collect ids
 * or copies under the lock and release it before deciding or sending. Notes for a ticket that came
 * from an IM channel are pushed back to that chat and recorded in its session.
 */
#include "approvals/approval_desk.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "approvals/action_text.hpp"
#include "approvals/agent_bridge.hpp"
#include "approvals/capabilities.hpp"
#include "approvals/decision.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::approvals {

namespace {

using json::Json;

// A ticket without an expiry counts as not past due, so the sweep leaves it pending however old it
// gets.
bool past_due(const ApprovalTicket& t) { return !t.expires_at.empty() && deadline_passed(t.expires_at); }

// Changes only the ticket in memory; the caller holds the ticket lock and saves the list.
void close_as_expired(ApprovalTicket& t, std::string_view preview) {
    t.status = std::string(kExpired);
    t.resolved_at = util::now_rfc3339();
    t.result_preview = std::string(preview);
}

Json counts_json(const std::map<std::string, uint64_t>& counts) {
    Json obj = Json::object();
    for (const auto& [k, v] : counts) obj[k] = v;
    return obj;
}

}  // namespace

uint64_t seconds_since(std::string_view rfc3339) {
    auto at = util::parse_rfc3339(rfc3339);
    if (!at) return 0;
    // The cast drops the fraction, so 59.9 seconds count as 59. A negative difference, from a
    // clock set back or a time ahead, becomes 0 instead of wrapping to a huge unsigned number.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(util::now() - *at).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

Json desk_ticket_json(const ApprovalTicket& t) {
    // Risk is looked up from the tool name each time the view is built, not read from the ticket,
    // so a change in the catalogue also shows on tickets already waiting.
    const RiskLevel risk = capability_risk_of(t.tool_name);
    return Json{{"id", t.id},
                {"botId", t.bot_id},
                {"botName", t.bot_name},
                {"tool", t.tool_name},
                {"risk", risk_id(risk)},
                {"riskLabel", risk_label(risk)},
                {"action", describe_pending_action(t, Reader::desk)},
                {"target", desk_target(t.target)},
                {"payload", t.payload},
                {"reason", t.reason},
                {"status", t.status},
                {"channelId", t.channel_id},
                {"chatId", t.chat_id},
                {"sessionId", t.session_id},
                {"groupId", t.group_id},
                {"createdAt", t.created_at},
                {"expiresAt", t.expires_at},
                {"expired", past_due(t)},
                {"ageSeconds", seconds_since(t.created_at)},
                {"resultPreview", t.result_preview ? Json(*t.result_preview) : Json(nullptr)}};
}

// Puts past-due tickets first, then the longest waiting. A missing or oddly typed field reads as
// not expired or as age 0, and the stable sort keeps list order among equals.
void sort_desk_tickets(std::vector<Json>& tickets) {
    auto expired = [](const Json& t) { return t.value("expired", Json(false)) == Json(true); };
    auto age = [](const Json& t) -> uint64_t {
        auto it = t.find("ageSeconds");
        return it != t.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    };
    std::stable_sort(tickets.begin(), tickets.end(), [&](const Json& a, const Json& b) {
        if (expired(a) != expired(b)) return expired(a);
        return age(a) > age(b);
    });
}

// Computes figures and views in one pass over the tickets. Say three are pending, aged 30, 90 and
// 10 seconds, and the last is past due: pending is 3, expired 1, the oldest wait 90, and they are
// listed as 10, 90, 30. Past-due tickets stay within the pending count until something closes
// them.
Json build_desk_snapshot(const TicketList& tickets, const std::vector<agents::BotProfile>& bots) {
    std::map<std::string, uint64_t> by_bot, by_risk;
    uint64_t pending = 0, expired = 0, resolved = 0, oldest = 0;
    std::vector<Json> views;
    for (const auto& t : tickets) {
        // Only approved and rejected tickets count as resolved; expired, failed or executing ones
        // enter none of the figures.
        if (t.status == kApproved || t.status == kRejected) ++resolved;
        if (t.status != kPending) continue;
        ++pending;
        ++by_bot[t.bot_name];
        ++by_risk[std::string(risk_id(capability_risk_of(t.tool_name)))];
        oldest = std::max(oldest, seconds_since(t.created_at));
        if (past_due(t)) ++expired;
        Json view = desk_ticket_json(t);
        // The desk offers to approve and mark in one step only where the pause
        // came from an entry saved without a mark.
        auto bot = std::find_if(bots.begin(), bots.end(), [&](const auto& b) { return b.id == t.bot_id; });
        view["offerMark"] = bot != bots.end() && entry_mark_offered(bot->policy, t);
        views.push_back(std::move(view));
    }
    // Every waiting ticket is listed: one hidden past a page could never be decided.
    sort_desk_tickets(views);

    Json bot_lines = Json::array();
    for (const auto& b : bots) {
        auto it = by_bot.find(b.name);
        bot_lines.push_back(Json{{"id", b.id},
                                 {"name", b.name},
                                 {"preset", policy_preset_of(b.policy)},
                                 {"allowAuto", b.policy.allow_auto.size()},
                                 {"autoReview", b.policy.auto_review.size()},
                                 {"requireApproval", b.policy.require_approval.size()},
                                 {"deny", b.policy.deny.size()},
                                 {"pending", it == by_bot.end() ? 0 : it->second}});
    }
    Json list = Json::array();
    for (auto& v : views) list.push_back(std::move(v));
    return Json{{"ok", true},
                {"pendingCount", pending},
                {"expiredCount", expired},
                {"resolvedCount", resolved},
                {"oldestWaitSeconds", oldest},
                {"byBot", counts_json(by_bot)},
                {"byRisk", counts_json(by_risk)},
                {"bots", std::move(bot_lines)},
                {"capability", capability_summary_json()},
                {"tickets", std::move(list)}};
}

Json approval_desk_snapshot(core::AppState& state) {
    // Bots are locked before tickets. Code that needs both at once has to keep this order, or two
    // threads could each wait for the lock the other holds.
    auto bots = state.bots.lock();
    auto tickets = state.tickets.lock();
    return build_desk_snapshot(*tickets, *bots);
}

Result<Json> approval_desk_sweep(core::AppState& state) {
    auto tickets = state.tickets.lock();
    uint64_t closed = 0;
    for (auto& t : *tickets) {
        if (t.status != kPending || !past_due(t)) continue;
        close_as_expired(t, kSweepPreview);
        ++closed;
    }
    // The file is written only when a ticket was closed, so a sweep that finds nothing does not
    // touch the disk.
    if (closed > 0) TRY_VOID(save_tickets(state.data_dir, *tickets));
    return Json{{"ok", true}, {"expiredClosed", closed}};
}

std::optional<std::string> push_ticket_note_to_channel(core::AppState& state, const ApprovalTicket& ticket,
                                                       const std::string& text) {
    // A ticket without a channel did not come from IM, so the text goes to the log only, and the
    // empty answer means there is nothing to report as unsent.
    if (ticket.channel_id.empty()) {
        core::write_log_line(state.data_dir, "INFO", text);
        return std::nullopt;
    }
    // The channel entry is copied under the lock and used after its release, so a slow send does
    // not block other users of the channel list.
    Json channel;
    {
        auto channels = state.im_channels.lock();
        if (channels->is_array())
            for (const auto& c : *channels)
                if (c.is_object() && c.value("id", Json("")) == Json(ticket.channel_id)) channel = c;
    }
    if (channel.is_null()) {
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("审批备注无处回推（通道 {} 已不存在）：{}", ticket.channel_id, text));
        return fmt::format("IM 通道 {} 已不存在，未回推", ticket.channel_id);
    }
    const AgentBridge bridge = agent_bridge();
    std::optional<std::string> unsent;
    if (bridge.send_im_text)
        if (auto sent = bridge.send_im_text(state, channel, ticket.chat_id, text); !sent) {
            unsent = sent.error();
            core::write_log_line(state.data_dir, "WARN",
                                 fmt::format("审批备注未回推（通道 {}）：{}", ticket.channel_id, *unsent));
        }
    // Recorded even when the send was refused, so a later run in this chat still finds the note in
    // its history. The empty user text marks a turn that no user message started.
    if (bridge.append_im_session_turns)
        bridge.append_im_session_turns(state, ticket.channel_id, ticket.chat_id, "", text);
    return unsent;
}

// Decides the tickets in the given order; a failure goes into its own row and the rest still
// proceed. For ids A, B and C where B is no longer pending, done holds A and C, failed holds B,
// and ok is false.
Json decide_tickets(core::AppState& state, const std::vector<std::string>& ids, bool approve,
                    std::string_view note, bool mark_entry) {
    const std::string trimmed_note = util::trim(note);
    Json done = Json::array(), failed = Json::array();
    for (const auto& id : ids) {
        std::optional<ApprovalTicket> copy;
        {
            auto tickets = state.tickets.lock();
            // The copy gives the note its channel and chat after the lock is gone. For an unknown
            // id it stays empty, and the decision below then fails.
            if (ApprovalTicket* t = find_ticket(*tickets, id)) copy = *t;
        }
        auto reply = apply_approval_decision(state, id, approve, mark_entry);
        if (!reply) {
            failed.push_back(Json{{"id", id}, {"error", reply.error()}});
            continue;
        }
        Json row{{"id", id}, {"result", std::move(*reply)}};
        // A note that could not be sent does not undo the decision: the row stays in done and
        // carries the reason beside the result.
        if (!trimmed_note.empty() && copy)
            if (auto unsent = push_ticket_note_to_channel(
                    state, *copy,
                    fmt::format("{}备注：{}", approve ? "✅ 已批准。" : "❌ 已驳回。", trimmed_note)))
                row["noteNotSent"] = *unsent;
        done.push_back(std::move(row));
    }
    // One event for the whole batch, on top of the one each decision emits itself. The count is
    // read before done is moved into the reply.
    core::emit_event("approval:updated",
                     Json{{"approved", approve}, {"batch", true}, {"count", done.size()}});
    const bool all_ok = failed.empty();
    return Json{{"ok", all_ok}, {"approved", approve}, {"done", std::move(done)}, {"failed", std::move(failed)}};
}

Json approval_desk_decide_bot(core::AppState& state, std::string_view bot_id, bool approve,
                              std::string_view note) {
    std::vector<std::string> ids;
    {
        auto tickets = state.tickets.lock();
        // Past-due tickets are left out, since deciding one would only mark it expired and return
        // an error. A ticket that runs out between this list and its turn still ends up in failed.
        for (const auto& t : *tickets)
            if (t.status == kPending && t.bot_id == bot_id && !past_due(t)) ids.push_back(t.id);
    }
    if (ids.empty())
        return Json{{"ok", true},
                    {"approved", approve},
                    {"done", Json::array()},
                    {"failed", Json::array()},
                    {"message", kNothingToDecideText}};
    return decide_tickets(state, ids, approve, note);
}

Result<Json> approval_desk_expired_notice(core::AppState& state, std::string_view ticket_id) {
    ApprovalTicket copy;
    {
        auto tickets = state.tickets.lock();
        ApprovalTicket* t = find_ticket(*tickets, ticket_id);
        if (!t) return fail(std::string(kNoTicketText));
        // Closes the ticket only if it is still pending, so a decision or sweep that came first
        // keeps its own status, time and preview.
        if (t->status == kPending && past_due(*t)) close_as_expired(*t, kNoticePreview);
        copy = *t;
        TRY_VOID(save_tickets(state.data_dir, *tickets));
    }
    // Only a ticket that really ran out without running is announced as such.
    if (copy.status != kExpired)
        return Json{{"ok", true}, {"id", copy.id}, {"status", copy.status}, {"message", ""}};
    // Built and sent from the copy, after the ticket lock is released, because the push may have
    // to wait on the IM channel.
    const std::string notice = fmt::format(
        "⏰ 这张审批单已过期，未执行：{}（{}）。如仍需执行，请让「{}」重新发起一次，我会重新生成审批单。",
        describe_pending_action(copy), copy.tool_name, copy.bot_name);
    Json out{{"ok", true}, {"id", copy.id}, {"status", copy.status}, {"message", notice}};
    if (auto unsent = push_ticket_note_to_channel(state, copy, notice)) out["notSent"] = *unsent;
    return out;
}

Result<Json> approval_desk_policy(core::AppState& state, std::string_view bot_id,
                                  std::string_view preset) {
    auto bots = state.bots.lock();
    auto it = std::find_if(bots->begin(), bots->end(), [&](const auto& b) { return b.id == bot_id; });
    if (it == bots->end()) return fail(fmt::format("找不到专岗：{}", bot_id));
    const std::string word = util::trim(preset);
    agents::BotPolicy policy;
    // The preset is built into a separate policy first, so an unknown word leaves the bot as it
    // was. On success the whole policy is replaced, and single entries or tool bindings set before
    // do not carry over.
    if (!build_policy_preset(word, policy))
        return fail(fmt::format("未知风控档位：{}（可选 readonly / balanced / full）", word));
    it->policy = std::move(policy);
    TRY_VOID(agents::save_bots_file(state.data_dir, *bots));
    return Json{{"ok", true},
                {"botId", std::string(bot_id)},
                {"preset", policy_preset_of(it->policy)},
                {"policy", json::write_value(it->policy)}};
}

}  // namespace tq::approvals
