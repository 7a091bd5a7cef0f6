/*
 * Answers one inbound chat message by running a bot with the conversation's stored turns as
 * history, then sends the answer and any cards and records the turn. A conversation is identified
 * by channel and chat, and its JSON file is read and rewritten under a mutex for that path. A run
 * that pauses for approval becomes a stored ticket, followed by an approval card. Sending comes
 * before recording, because a failed send changes the text that is kept.
 */
#include "im/im_session.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "approvals/agent_bridge.hpp"
#include "approvals/im_cards.hpp"
#include "chat/chat_events.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "core/store_files.hpp"
#include "im/cards.hpp"
#include "im/channels.hpp"
#include "im/inbound.hpp"
#include "im/outbound.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::im {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Counts single messages, so 16 is eight exchanges when both sides spoke.
constexpr size_t kMaxTurns = 16;
constexpr size_t kMaxChars = 8000;

// Gives callers with the same path string the same mutex. The map holds only weak pointers, so the
// caller must keep the returned pointer until its guard is gone; declaring it before the guard
// does that.
std::shared_ptr<std::mutex> file_lock(const fs::path& path) {
    static std::mutex map_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard lock(map_mutex);
    // Without this the map would keep an entry for each conversation ever opened.
    std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
    auto& slot = locks[path.string()];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    return m;
}

// A turn without string content counts as zero characters, so odd entries in a file do not break
// trimming.
size_t content_chars(const Json& turn) {
    if (!turn.is_object() || !turn.contains("content") || !turn["content"].is_string()) return 0;
    return util::char_count(turn["content"].get_ref<const std::string&>());
}

// Falls back to the first bot when the id matches none, so there is no result only when no bots
// exist. The bot is copied while the lock is held.
std::optional<agents::BotProfile> choose_bot(core::AppState& state, const std::string& bot_id) {
    auto bots = state.bots.lock();
    if (bots->empty()) return std::nullopt;
    for (const auto& b : *bots)
        if (b.id == bot_id) return b;
    return bots->front();
}

// Counters after the run; the channel copy to send with, none when it was
// deleted meanwhile.
std::optional<ImChannelConfig> count_event(core::AppState& state, const std::string& channel_id) {
    // Held from the read to the save, so two turns that finish together do not lose an increment.
    auto g = state.im_channels.lock();
    auto list = read_im_channels_value(*g);
    if (!list) return std::nullopt;
    std::optional<ImChannelConfig> found;
    for (auto& c : *list) {
        if (c.id != channel_id) continue;
        c.last_event_at = util::now_rfc3339();
        ++c.event_count;
        found = c;
        break;
    }
    *g = json::write_value(*list);
    (void)save_im_channels(state.data_dir, *list);
    return found;
}

void record_paused_ticket(core::AppState& state, const approvals::ApprovalTicket& t) {
    {
        auto tickets = state.tickets.lock();
        // Stored before the events go out, so a listener that reacts to them finds the ticket. The
        // lock's scope ends first, so it is not held while they are emitted.
        approvals::insert_ticket_first(*tickets, t);
        (void)approvals::save_tickets(state.data_dir, *tickets);
    }
    Json payload = {{"source", "im_channel"}, {"status", "pending"}, {"ticketId", t.id}};
    core::emit_event("approval:updated", payload);
    chat::append_companion_event("approval:updated", payload);
}

}  // namespace

fs::path im_session_path(const fs::path& data_dir, std::string_view key) {
    return data_dir / "im_sessions" / (session_file_stem(key) + ".json");
}

std::vector<Json> read_im_session_file(const fs::path& path) {
    core::StoreText file = core::read_store_text(path);
    if (file.state != core::StoreLoad::loaded) return {};
    auto value = json::parse(file.text);
    // Text that parses but has no array under "turns" is treated as damaged too: it is copied
    // aside and the conversation starts empty.
    if (!value || !value->is_object() || !value->contains("turns") || !(*value)["turns"].is_array()) {
        core::back_up_damaged_store(path, file.text);
        return {};
    }
    std::vector<Json> turns;
    for (auto& t : (*value)["turns"]) turns.push_back(std::move(t));
    return turns;
}

// Expects the oldest turn first. The count limit is applied before the character limit, and both
// cut from the front.
std::vector<Json> trim_im_session_turns(std::vector<Json> turns) {
    if (turns.size() > kMaxTurns) turns.erase(turns.begin(), turns.end() - kMaxTurns);
    size_t total = 0;
    for (const auto& t : turns) total += content_chars(t);
    size_t drop = 0;
    // The newest turn stays even when it is over the limit alone. With turns of 5000, 2000 and
    // 3000 characters the total is 10000, so the first is dropped and the remaining 5000 fit.
    while (total > kMaxChars && turns.size() - drop > 1) {
        total -= std::min(total, content_chars(turns[drop]));
        ++drop;
    }
    turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(drop));
    return turns;
}

std::vector<Json> load_im_session_turns(const fs::path& data_dir, std::string_view key) {
    const fs::path path = im_session_path(data_dir, key);
    auto lock = file_lock(path);
    std::lock_guard guard(*lock);
    // Trims again on reading, so a file longer than the limits gives a short history without being
    // rewritten.
    return trim_im_session_turns(read_im_session_file(path));
}

void append_im_session_turns(const fs::path& data_dir, std::string_view key, std::string_view user_text,
                             std::string_view assistant_text) {
    const fs::path path = im_session_path(data_dir, key);
    auto lock = file_lock(path);
    std::lock_guard guard(*lock);
    auto turns = read_im_session_file(path);
    // Blank texts are skipped, so a call may add two entries, one or none. A paused run whose
    // notice was sent passes no assistant text and adds only the user's message.
    if (!util::trim(user_text).empty())
        turns.push_back(Json{{"content", std::string(user_text)}, {"role", "user"}});
    if (!util::trim(assistant_text).empty())
        turns.push_back(Json{{"content", std::string(assistant_text)}, {"role", "assistant"}});
    Json doc = Json::object();
    doc["turns"] = trim_im_session_turns(std::move(turns));
    (void)core::write_json_atomic(path, doc);
}

// Returns the answer even when it could not be sent. It fails only when the restore gate refuses
// or no bot exists, both before the run and before the event is counted or the turn recorded.
Result<std::string> run_im_channel_turn(core::AppState& state, const ImInboundMessage& m) {
    // Held until the turn's answer and session file are written.
    const auto turn = TRY(state.restore_gate.writer());
    // The answer goes back where the message came from, as that channel
    // was when the turn began; the sender refuses it if that has changed.
    const std::optional<ImChannelConfig> origin = find_channel(state, m.channel_id);
    const std::string key = im_session_key(m.channel_id, m.chat_id);
    // Loaded before the run and without the new message, which travels in user_text; the message
    // joins the file only at the end, so the bot does not see it twice.
    auto history = load_im_session_turns(state.data_dir, key);
    approvals::BotRunRequest req;
    req.context = approvals::snapshot_context(state);
    req.models = *state.models.lock();
    auto bot = choose_bot(state, m.bot_id);
    if (!bot) return fail(std::string(kNoBotText));
    req.bot = std::move(*bot);
    req.session_id = key;
    // The prefix tells the bot who sent the message from outside; the session file keeps the bare
    // text.
    req.user_text = fmt::format("【外部 IM 通道指令（发送人：{}）】\n{}", m.sender, m.text);
    req.history = std::move(history);

    const approvals::AgentBridge bridge = approvals::agent_bridge();
    approvals::BotRunOutcome outcome;
    if (bridge.run_bot)
        outcome = bridge.run_bot(state, std::move(req));
    else
        outcome.error = "智能体运行尚未就绪";

    std::string answer;
    std::vector<chat::ChoiceCardData> cards;
    std::optional<approvals::ApprovalTicket> pending;
    switch (outcome.kind) {
        case approvals::BotRunOutcome::Kind::finished:
            answer = outcome.text;
            cards = std::move(outcome.choice_cards);
            break;
        case approvals::BotRunOutcome::Kind::failed:
            answer = fmt::format("执行出错：{}", outcome.error);
            break;
        case approvals::BotRunOutcome::Kind::paused: {
            approvals::ApprovalTicket t = outcome.ticket.value_or(approvals::ApprovalTicket{});
            t.channel_id = m.channel_id;
            t.chat_id = m.chat_id;
            answer = fmt::format("⏸️ 高危操作 `{}` 需你确认（工单 `{}`）。审批卡已下发，直接在手机上点「批准执行」或「驳回」即可。",
                                 t.tool_name, t.id);
            // Done after the channel and chat are set, so the stored ticket carries them, and
            // before the card is sent, so a quick press finds the ticket.
            record_paused_ticket(state, t);
            pending = std::move(t);
            break;
        }
    }
    if (bridge.refresh_bots_and_triggers) bridge.refresh_bots_and_triggers(state);

    // Counts the event whatever the outcome, and also shows whether the channel still exists after
    // the run. Sending uses origin, not the copy returned here.
    const bool counted = count_event(state, m.channel_id).has_value();
    std::optional<std::string> unsent;
    if (!origin || !counted) {
        core::write_log_line(state.data_dir, "WARN", fmt::format("IM 通道 {} 已被删除，本轮结果丢弃", m.channel_id));
    } else if (util::trim(origin->outbound_webhook_url).empty() && origin->kind != "telegram") {
        // Telegram channels do not end up here, since they are sent to without an outbound URL.
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("IM 通道 {} 未配置出站 Webhook（kind={}），本轮回答无处可发",
                                         m.channel_id, origin->kind));
    } else if (auto sent = send_im_text(state, *origin, answer); !sent) {
        unsent = sent.error();
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("IM 通道 {} 本轮回答未发出：{}", m.channel_id, *unsent));
    } else {
        // Cards follow only an answer that was sent, at most two of them, and a card that fails
        // does not stop the turn.
        for (size_t i = 0; i < cards.size() && i < 2; ++i)
            (void)send_im_choice_card(state, *origin, cards[i]);
        if (pending) {
            // The card is registered before it is sent, so a press that arrives at once can
            // already be matched to its ticket.
            auto card = approvals::build_approval_card(*pending, origin->allowed_senders);
            (void)approvals::register_approval_card(card, pending->id, m.channel_id, m.chat_id);
            if (auto sent_card = send_im_choice_card(state, *origin, card); !sent_card)
                core::write_log_line(state.data_dir, "WARN",
                                     fmt::format("审批卡下发失败（通道 {}）：{}", m.channel_id, sent_card.error()));
        }
    }
    // The session keeps what the chat never saw, and says so.
    std::string kept = pending ? std::string() : answer;
    // The blank line is added only after some text: a paused run has none, so a failed send leaves
    // just the note.
    if (unsent) kept = fmt::format("{}{}（本轮回答未发出：{}）", kept, kept.empty() ? "" : "\n\n", *unsent);
    append_im_session_turns(state.data_dir, key, m.text, kept);
    return answer;
}

}  // namespace tq::im
