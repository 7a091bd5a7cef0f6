/*
 * Runs a loopback HTTP listener for IM webhooks and turns accepted requests into channel turns or
 * approval decisions. An application state has one Hub, whose own io thread accepts connections,
 * hands them to an HttpIntake and runs the pipeline, while starting and stopping are asked for
 * from other threads. A request passes the channel, decryption, token and sender checks in that
 * order before its text or card press is acted on. The pipeline builds a reply with an optional
 * follow-up, which starts once the reply is written and moves the slow work to spawned tasks.
 * Messages wait in process-wide queues, one per session, so the turns of a conversation run one
 * after another.
 */
#include "im/listener.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <openssl/crypto.h>
#include <fmt/format.h>

#include "approvals/decision.hpp"
#include "approvals/im_cards.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "im/cards.hpp"
#include "im/inbound.hpp"
#include "im/outbound.hpp"
#include "util/http_intake.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tq::im {

namespace asio = boost::asio;
using asio::ip::tcp;
using json::Json;

// The quoted names are the JSON keys that readers of the status see; renaming a C++ member leaves
// them as they are. The record is built once, on first use.
const json::Record<ImWebhookStatus>& json_record(const ImWebhookStatus*) {
    using T = ImWebhookStatus;
    static const json::Record<T> r("ImWebhookStatus", {
        json::required("running", &T::running),
        json::required("port", &T::port),
        json::required("endpointHint", &T::endpoint_hint),
        json::required("receivedCount", &T::received_count),
    });
    return r;
}

namespace {

// The whole request must be in this soon, so a peer trickling bytes holds
// its connection for a few seconds at most.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kWriteLimit = std::chrono::seconds(5);

// One listener's shared state: the io thread that serves it, the connection
// limiter, the run state and the received count.
struct Hub {
    // Declared first and so destroyed last: the acceptor and the intake below may still refer to
    // it while they are torn down.
    asio::io_context io;
    // Keeps io.run() from returning while no listener is open. Without it the thread would end
    // when idle, and handlers posted by a later start or stop would never run.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Set on the first start and used on the io thread only; a request read
    // is answered through the host of the latest start.
    std::shared_ptr<util::HttpIntake> intake;
    std::shared_ptr<ImHubHost> host;
    core::AppState* state = nullptr;
    // Atomic because the io thread raises it while status_of reads it from other threads.
    std::atomic<uint64_t> received{0};
    // Guards acceptor and port, the two fields that callers of start, stop and status share. It is
    // not recursive, so release it before calling status_of.
    std::mutex run_mutex;
    std::shared_ptr<tcp::acceptor> acceptor;  // set while running
    uint16_t port = 0;
    // Must stay the last member. It starts running io as soon as it is constructed, when the other
    // members have to be ready, and it is destroyed first, which joins it before they go away.
    std::jthread thread;

    Hub()
        : thread([this] {
              // Returns only once the hub is being destroyed, as the work guard holds it until
              // then. The thread's OpenSSL state is freed here, on the thread that owns it.
              io.run();
              OPENSSL_thread_stop();
          }) {}
    // Stopping io makes run() return without waiting for pending handlers; the join then happens
    // when the thread member is destroyed.
    ~Hub() {
        work.reset();
        io.stop();
    }
};

// The hubs by the state's inbound slot, which lives as long as its state.
std::shared_ptr<Hub> hub_for(core::AppState& state) {
    static std::mutex mutex;
    static std::map<const void*, std::pair<std::weak_ptr<core::ImInboundHub>, std::shared_ptr<Hub>>> hubs;
    // Declared before the lock, so the hub it ends up holding is released after the mutex.
    // Destroying a hub joins its thread, which may take a while.
    std::shared_ptr<Hub> dropped;
    std::lock_guard lock(mutex);
    for (auto it = hubs.begin(); it != hubs.end();) {
        // Expired entries go before the lookup below. An address can be reused by a new state,
        // which would otherwise be given the hub of the old one.
        if (it->second.first.expired()) {
            dropped = std::move(it->second.second);
            it = hubs.erase(it);
        } else {
            ++it;
        }
    }
    auto& slot = hubs[state.im_inbound.get()];
    if (!slot.second) slot = {state.im_inbound, std::make_shared<Hub>()};
    return slot.second;
}

// Takes run_mutex so that running, port and hint describe the same moment, even while a start or
// stop swaps the acceptor.
ImWebhookStatus status_of(Hub& hub) {
    ImWebhookStatus s;
    std::lock_guard lock(hub.run_mutex);
    s.received_count = hub.received.load();
    if (hub.acceptor) {
        s.running = true;
        s.port = hub.port;
        s.endpoint_hint = fmt::format("http://127.0.0.1:{}/webhook/<channel_id>", hub.port);
    } else {
        s.endpoint_hint = fmt::format("未启动（启动后监听 /webhook/<channel_id>，默认端口 {}）", kDefaultWebhookPort);
    }
    return s;
}

// Closes the acceptor on its own thread and waits until it is closed, so a
// restart on the same port can bind.
void close_acceptor(Hub& hub, std::shared_ptr<tcp::acceptor> acceptor) {
    if (!acceptor) return;
    std::promise<void> done;
    auto closed = done.get_future();
    asio::post(hub.io, [acceptor, &done] {
        boost::system::error_code ec;
        acceptor->close(ec);
        // The io thread outlives its listeners: it gives back its OpenSSL
        // thread state whenever one stops, so an idle thread holds none.
        OPENSSL_thread_stop();
        done.set_value();
    });
    closed.wait();
}

// What the pipeline decides for one request. Keeping the follow-up apart from the body lets the
// sender get its answer before any long work begins.
struct Reply {
    int status = 200;
    std::string reason = "OK";
    Json body;
    std::function<void()> after;  // started once the reply is written
};

// Sorting the keys makes the bytes sent independent of the order in which a caller lists the
// members.
Reply reply(int status, std::string reason, Json body) {
    json::sort_keys(body);
    return Reply{status, std::move(reason), std::move(body), {}};
}
Reply ok_reply(Json body) { return reply(200, "OK", std::move(body)); }
Reply forbidden(Json body) { return reply(403, "Forbidden", std::move(body)); }

// Decryption failures all answer alike; the detail goes to the log at most
// once a minute per channel.
void log_decrypt_failure(core::AppState* state, const std::string& channel_id, const std::string& detail) {
    static std::mutex mutex;
    static std::map<std::string, int64_t> last;
    const int64_t now = util::now_unix_seconds();
    {
        std::lock_guard lock(mutex);
        auto& at = last[channel_id];
        // Zero is the map's default and means nothing was logged yet. Only a logged failure moves
        // the time: with failures at 100, 130 and 160 seconds, the first and third are written, so
        // a steady stream still shows up once a minute.
        if (at != 0 && now - at < 60) return;
        at = now;
    }
    if (state)
        core::write_log_line(state->data_dir, "WARN",
                             fmt::format("IM 通道 {} 的加密事件解密失败：{}", channel_id, detail));
}

// Decisions accepted but not yet finished. busy_im_work adds them to its count, since they belong
// to no session queue.
std::atomic<size_t> g_decisions_running{0};

// A card's decision holds a writer's turn from the press until it has been
// applied, so a restore beginning meanwhile waits for it; while one runs the
// press is refused with the reason and the card stays unused.
using DecisionTurn = std::shared_ptr<std::optional<core::RestoreGate::Turn>>;

// Fails when the restore gate grants no writer's turn, and the caller must then leave the card
// alone. A null state has no gate, so the result succeeds with an empty optional. The shared
// pointer lets the turn travel in a std::function, which must be copyable, while all copies refer
// to one turn.
Result<DecisionTurn> decision_turn(core::AppState* state) {
    auto held = std::make_shared<std::optional<core::RestoreGate::Turn>>();
    if (state) held->emplace(TRY(state->restore_gate.writer()));
    return held;
}

void apply_im_card_decision(std::shared_ptr<ImHubHost> host, std::string ticket_id, bool approve,
                            DecisionTurn turn) {
    // Raised before the task is spawned, so a decision still waiting for a thread already counts
    // as busy.
    ++g_decisions_running;
    core::default_task_spawner()([host = std::move(host), ticket_id = std::move(ticket_id), approve,
                                  turn = std::move(turn)] {
        auto r = host->resolve_im_approval(ticket_id, approve);
        // Resetting the shared optional gives the turn back for every copy of the pointer,
        // including the one still held by the reply's follow-up. It happens before the failure
        // report, which does not need the turn.
        turn->reset();
        if (!r) host->report_im_async_failure("", fmt::format("审批决定回落失败: {}", r.error()));
        --g_decisions_running;
    });
}

// The reply confirms that the answer was accepted, not that the decision succeeded: it is written
// before the decision is applied. A later failure goes to the host's report instead.
Reply approval_reply(std::shared_ptr<ImHubHost> host, const approvals::ApprovalAnswer& a, DecisionTurn turn) {
    Reply r = ok_reply({{"approval", true}, {"approved", a.approve}, {"ok", true}, {"ticketId", a.ticket_id}});
    r.after = [host = std::move(host), a, turn = std::move(turn)] {
        apply_im_card_decision(host, a.ticket_id, a.approve, turn);
    };
    return r;
}

// An approval answer that may not decide says why (and where the ticket can
// be decided) instead of being dropped.
Reply refused_approval_reply(core::AppState* state, const std::string& channel_id, const std::string& sender,
                             const std::string& why) {
    if (state)
        core::write_log_line(state->data_dir, "WARN",
                             fmt::format("IM 通道 {} 的审批回答未执行（发送者 {}）：{}", channel_id, sender, why));
    return ok_reply({{"approval", true}, {"error", why}, {"ok", false}});
}

struct Request {
    std::string head;
    std::string body;
};

// The channel a request target names ("/webhook/<id>?..."); empty: none.
std::string webhook_channel_id(std::string_view target) {
    const std::string path(target.substr(0, target.find('?')));
    constexpr std::string_view kPrefix = "/webhook/";
    return path.rfind(kPrefix, 0) == 0 ? util::trim(path.substr(kPrefix.size())) : std::string();
}

std::optional<ImChannelConfig> enabled_channel(ImHubHost& host, const std::string& id) {
    // The list is asked for again on every call, so a channel that the host stops listing or marks
    // disabled is refused from the next request on. The match is moved out because the list is a
    // temporary.
    for (auto& c : host.list_im_channels())
        if (c.id == id && c.enabled) return std::move(c);
    return std::nullopt;
}

// Runs on the io thread, so a slow step here holds up every other connection of this hub. Each
// check returns its own reply, and nothing is queued, counted or recorded as seen before the
// channel, token and sender have passed.
Reply run_pipeline(Hub& hub, const std::shared_ptr<ImHubHost>& host, core::AppState* state, const Request& req) {
    const std::string first_line = req.head.substr(0, req.head.find("\r\n"));
    std::vector<std::string> words;
    // Blank words are skipped, so extra spaces between method and target do no harm.
    for (const auto& w : util::split(first_line, " "))
        if (!util::trim(w).empty()) words.push_back(util::trim(w));
    if (words.empty() || words[0] != "POST") return reply(405, "Method Not Allowed", {{"error", "POST only"}});
    const std::string id = webhook_channel_id(words.size() > 1 ? words[1] : std::string());
    if (id.empty()) return reply(404, "Not Found", {{"error", "use /webhook/<channel_id>"}});

    std::optional<ImChannelConfig> channel = enabled_channel(*host, id);
    if (!channel) return reply(404, "Not Found", {{"error", "channel not found or disabled"}});

    auto parsed = json::parse(req.body);
    if (!parsed) return reply(400, "Bad Request", {{"error", "invalid json"}});
    Json body = std::move(*parsed);
    const std::optional<std::string> secret = host->im_channel_secret(*channel);
    const ChannelSecretParts parts = split_channel_secret(secret.value_or(""));

    bool decrypted = false;
    // An encrypted body is an envelope whose encrypt string holds the real event. From here on
    // body is the decrypted event, so the token, sender and text are read from the inside and not
    // from the envelope.
    if (body.is_object() && body.contains("encrypt") && body["encrypt"].is_string()) {
        if (parts.encrypt_key.empty())
            return forbidden({{"error", "Feishu Encrypt Key secret is not configured for this channel"}, {"ok", false}});
        auto plain = decrypt_feishu_event(body["encrypt"].get<std::string>(), parts.encrypt_key);
        if (!plain) {
            log_decrypt_failure(state, channel->id, plain.error());
            return forbidden({{"error", "decrypt failed"}, {"ok", false}});
        }
        body = std::move(*plain);
        decrypted = true;
    }
    // The body was replaced above, so a token carried inside an encrypted event is seen here. The
    // hint is added only when the URL has a token parameter, telling the user why a formerly
    // working address is refused.
    if (!webhook_token_ok(req.head, body, parts, decrypted)) {
        if (!webhook_token_in_url(req.head)) return forbidden({{"error", "invalid webhook token"}});
        report_url_token(state, channel->id);
        return forbidden({{"error", "invalid webhook token"}, {"hint", kUrlTokenHint}});
    }
    // The platform's address verification expects its challenge back. It is answered before the
    // sender check because such a request carries no sender and a filled allowlist would refuse
    // it.
    if (body.is_object() && body.contains("challenge") && body["challenge"].is_string())
        return ok_reply({{"challenge", body["challenge"]}});

    const std::string sender = inbound_sender_name(body);
    const std::vector<std::string> sender_ids = inbound_sender_ids(body);
    // The ids decide and the name is only shown. The extra report explains the case where an
    // allowlist entry was written as a display name.
    if (!sender_allowed(channel->allowed_senders, sender_ids)) {
        report_display_name_entry(state, channel->id, channel->allowed_senders, body);
        return forbidden({{"error", "sender not in channel allowlist"}, {"sender", sender}});
    }
    const std::string chat_id = inbound_chat_id(body);
    const std::string event_id = inbound_event_id(body);
    const std::optional<std::string> callback = inbound_callback_data(body);
    const Reply ignored = ok_reply({{"ignored", true}, {"ok", true}});

    std::string text;
    if (callback) {
        // The turn comes before take_approval_callback, which uses the card up. In the other
        // order, a restore in progress would cost the user the card without any decision.
        auto turn = decision_turn(state);
        if (!turn) {
            if (secret)
                if (auto ack = ack_telegram_callback(body, *secret, turn.error()))
                    spawn_im_post(ack->first, ack->second);
            return refused_approval_reply(state, channel->id, sender, turn.error());
        }
        auto answer = approvals::take_approval_callback(*callback, channel->id, chat_id, sender_ids,
                                                        channel->allowed_senders);
        // An unknown card is not a refusal: the press may belong to an ordinary choice card, and
        // it goes on below as a message. Any other error is reported to the presser.
        const bool refused = !answer && answer.error() != approvals::kCardUnknownText;
        // The presser sees why a refused answer did nothing.
        if (secret)
            if (auto ack = ack_telegram_callback(body, *secret, refused ? answer.error() : kCallbackAckText))
                spawn_im_post(ack->first, ack->second);
        // The turn moves into the follow-up and stays held until the decision has run. On the
        // paths below it is released when this block ends.
        if (answer) return approval_reply(host, *answer, std::move(*turn));
        if (refused) return refused_approval_reply(state, channel->id, sender, answer.error());
        // The press becomes text for the bot: the prompt belonging to the card, or the raw
        // callback data in a marked line when no prompt is found.
        text = card_click_prompt(*callback).value_or(fmt::format("【IM 卡片回传】{}", *callback));
    } else {
        text = inbound_text(body);
    }
    // Some platforms send the text as a JSON string, so {"text":"1"} has to become 1 before the
    // numeric check below can recognize it.
    text = unwrap_json_text(std::move(text));
    if (text.empty()) return ignored;
    if (!callback) {
        // A typed number can stand for a card button. It is translated to the same callback data
        // and then takes the same path as a press, with the same sender and chat checks.
        if (auto numeric = parse_numeric_choice(channel->id, text)) {
            auto turn = decision_turn(state);
            if (!turn) return refused_approval_reply(state, channel->id, sender, turn.error());
            auto answer = approvals::take_approval_callback(*numeric, channel->id, chat_id,
                                                            sender_ids, channel->allowed_senders);
            if (answer) {
                // Once the approval is answered, the channel's remembered numbers are dropped, so
                // the next typed number is not taken as an answer to the same card.
                clear_numeric_cards(channel->id);
                return approval_reply(host, *answer, std::move(*turn));
            }
            // A number in another chat is no answer to this card.
            if (answer.error() == approvals::kCardWrongChatText) return ignored;
            if (answer.error() != approvals::kCardUnknownText)
                return refused_approval_reply(state, channel->id, sender, answer.error());
        }
        // Reached when the number answers no approval. If it picks an option of an ordinary card,
        // that option's prompt replaces the number; otherwise the text is passed on as typed.
        if (auto prompt = numeric_choice_prompt(channel->id, text)) text = std::move(*prompt);
    }
    // Comes last because the check also records the message. It needs the final text too, which is
    // part of the key when the platform sent no event id. A platform's redelivery gets status 200,
    // so it has no reason to try again.
    if (is_duplicate_inbound(channel->id, sender, event_id, text, util::now_unix_seconds()))
        return ok_reply({{"duplicate", true}, {"ok", true}});

    // Counts queued messages only: ignored texts, duplicates and approval answers have returned by
    // now.
    hub.received.fetch_add(1);
    ImInboundMessage message{channel->id,
                             util::trim(channel->bot_id).empty() ? std::string("chief") : channel->bot_id,
                             sender, text, chat_id, event_id};
    // dispatch_im_message derives its queue from the same two ids, so the session named in the
    // reply is the one that will run the message.
    const std::string key = im_session_key(channel->id, chat_id);
    Reply r = ok_reply({{"chatId", chat_id}, {"ok", true}, {"queued", true}, {"session", key}});
    // mutable lets the stored message be moved out, so this follow-up may run only once.
    r.after = [host, message = std::move(message)]() mutable { dispatch_im_message(host, std::move(message)); };
    return r;
}

std::string reply_bytes(const Reply& r) {
    return util::http_response_bytes(r.status, r.reason, "application/json; charset=utf-8",
                                     json::write_compact(r.body));
}

util::HttpAdmission webhook_admission() {
    util::HttpAdmission a;
    a.max_connections = kMaxConnections;
    // Every peer comes through loopback (a local tunnel): no address has a share.
    a.per_address = 0;
    // Head, body and total share one limit, so a large head leaves that much less room for the
    // body.
    a.limits.max_head_bytes = kMaxRequestBytes;
    a.limits.max_body_bytes = kMaxRequestBytes;
    a.limits.max_total_bytes = kMaxRequestBytes;
    a.limits.timeout = kRequestDeadline;
    a.write_timeout = kWriteLimit;
    return a;
}

// Answers for requests that never reach the pipeline. why may be null, and a 400 then falls back
// to the general text. Any status without a case of its own is described as too many connections.
util::HttpAnswer webhook_refusal(int status, const util::HttpReadError* why) {
    switch (status) {
        case 400:
            return {
                reply_bytes(reply(400, "Bad Request",
                                  {{"error", why && why->kind == util::HttpReadErrorKind::Incomplete
                                                 ? "incomplete body"
                                                 : "bad request"}}))};
        case 408:
            return {reply_bytes(reply(408, "Request Timeout", {{"error", "request timeout"}}))};
        case 413:
            return {reply_bytes(reply(413, "Payload Too Large", {{"error", "body too large"}}))};
        case 431:
            return {reply_bytes(reply(431, "Request Header Fields Too Large",
                                      {{"error", "request head too large"}}))};
        case 501:
            return {reply_bytes(
                reply(501, "Not Implemented", {{"error", "unsupported transfer coding"}}))};
        default:
            return {reply_bytes(
                reply(status, "Service Unavailable", {{"error", "too many connections"}}))};
    }
}

// A post to an enabled channel is dropped to make room only after those
// that name none; the channel's id is no secret, so it is not kept outright.
util::HttpKeep webhook_keep(const Hub& hub, const util::HttpIncomingRequest& head) {
    if (!hub.host || head.method != "POST") return util::HttpKeep::drop;
    const std::string id = webhook_channel_id(head.target);
    return !id.empty() && enabled_channel(*hub.host, id) ? util::HttpKeep::prefer
                                                         : util::HttpKeep::drop;
}

// A whole request, answered on the io thread; what the answer starts runs
// once it is written.
void serve_webhook(Hub& hub, const std::shared_ptr<ImHubHost>& host, core::AppState* state,
                   tcp::socket socket, util::HttpIncomingRequest in) {
    Request req;
    // The last four bytes are cut because the head ends with an empty line (CR LF CR LF), which
    // the line splitting in the pipeline does not need. Sanitizing keeps invalid bytes out of logs
    // and JSON replies.
    req.head = util::sanitize_utf8(std::string_view(in.raw_head).substr(0, in.raw_head.size() - 4));
    // A chunked body is not taken: the body is what Content-Length declares.
    if (!in.header("transfer-encoding")) req.body = std::move(in.body);
    Reply r = util::has_one_valid_host(in) ? run_pipeline(hub, host, state, req)
                                           : reply(400, "Bad Request", {{"error", "bad host"}});
    std::function<void()> after;
    // The follow-up runs after run_pipeline has returned, so it needs its own catch. An exception
    // is logged, as the sender already has its reply by then.
    if (r.after)
        after = [run = std::move(r.after), state] {
            try {
                run();
            } catch (const std::exception& e) {
                if (state)
                    core::write_log_line(state->data_dir, "WARN",
                                         fmt::format("IM webhook dispatch failed: {}", e.what()));
            }
        };
    // A failed write changes nothing: a queued message still runs.
    hub.intake->answer_and_close(std::move(socket), reply_bytes(r), std::move(after));
}

// Each completed accept starts the next one, so one accept is pending at a time. The handler holds
// the hub and the acceptor, which keeps both alive for as long as the loop runs.
void accept_next(std::shared_ptr<Hub> hub, std::shared_ptr<tcp::acceptor> acceptor) {
    acceptor->async_accept([hub, acceptor](boost::system::error_code ec, tcp::socket socket) {
        // close_acceptor completes the pending accept with an error, and this check is what ends
        // the loop. Other accept errors leave the acceptor open, so the loop goes on.
        if (!acceptor->is_open()) return;
        if (!ec) hub->intake->admit(std::move(socket));
        accept_next(hub, acceptor);
    });
}

}  // namespace

namespace {

// Connects the hub to the application. It keeps a reference, so the state must outlive each holder
// of this host, including queued sessions and spawned decisions.
class AppHubHost : public ImHubHost {
  public:
    explicit AppHubHost(core::AppState& state) : state_(state) {}
    ImChannelList list_im_channels() override { return channel_list(state_); }
    std::optional<std::string> im_channel_secret(const ImChannelConfig& channel) override {
        return read_channel_secret(state_.secrets, channel);
    }
    Result<std::string> run_im_turn(const ImInboundMessage& m) override { return run_im_channel_turn(state_, m); }
    Result<std::string> resolve_im_approval(const std::string& ticket_id, bool approve) override {
        return approvals::run_im_approval_decision(state_, ticket_id, approve);
    }
    // A blank channel id gives the wording without a channel; apply_im_card_decision uses it, as
    // it knows only the ticket.
    void report_im_async_failure(const std::string& channel_id, const std::string& text) override {
        core::write_log_line(state_.data_dir, "WARN",
                             util::trim(channel_id).empty()
                                 ? fmt::format("IM 异步执行失败：{}", text)
                                 : fmt::format("IM 异步执行失败（通道 {}）：{}", channel_id, text));
    }
    core::AppState& state() { return state_; }

  private:
    core::AppState& state_;
};

// running is true from the moment a drain task is due until that task finds pending empty. A
// message arriving meanwhile is only appended, and no second task is started.
struct SessionQueue {
    std::deque<ImInboundMessage> pending;
    bool running = false;
};

std::mutex& sessions_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, SessionQueue>& sessions() {
    static std::map<std::string, SessionQueue> s;
    return s;
}

// Runs the messages of one session in order of arrival until none is left. A failed turn is
// reported and the next message still runs.
void drain_session(std::shared_ptr<ImHubHost> host, std::string key) {
    for (;;) {
        ImInboundMessage m;
        {
            std::lock_guard lock(sessions_mutex());
            // Looked up again each round because no reference is kept across the unlocked turn.
            // The entry is still there: the cleanup in dispatch_im_message spares running
            // sessions.
            auto& q = sessions()[key];
            if (q.pending.empty()) {
                // Cleared under the same lock as the emptiness check. If the lock were released in
                // between, a message could be appended while running still looked true, and no
                // task would pick it up.
                q.running = false;
                return;
            }
            m = std::move(q.pending.front());
            q.pending.pop_front();
        }
        const std::string channel_id = m.channel_id;
        // The mutex is not held here, so during a long turn other sessions proceed and new
        // messages can still be queued.
        if (auto r = host->run_im_turn(m); !r) host->report_im_async_failure(channel_id, r.error());
    }
}

}  // namespace

std::shared_ptr<ImHubHost> app_hub_host(core::AppState& state) { return std::make_shared<AppHubHost>(state); }

// The range is checked on the 64-bit value, before narrowing. 70000 therefore becomes the default
// port, where a plain cast would wrap it to 4464.
uint16_t effective_port(std::optional<uint64_t> requested) {
    if (!requested || *requested < 1024 || *requested > 65535) return kDefaultWebhookPort;
    return static_cast<uint16_t>(*requested);
}

// Stops the running listener first, since a restart usually wants the same port. If opening,
// binding or listening then fails, the error is returned and the hub stays stopped.
Result<ImWebhookStatus> start_im_webhook_hub(core::AppState& state, std::shared_ptr<ImHubHost> host,
                                             uint16_t port) {
    if (port < 1024) port = kDefaultWebhookPort;
    auto hub = hub_for(state);
    (void)stop_im_webhook_hub(state);
    auto acceptor = std::make_shared<tcp::acceptor>(hub->io);
    boost::system::error_code ec;
    // Binds to loopback only, so other machines reach the webhook just through something running
    // on this one, such as a tunnel.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    // Once this succeeds the system queues connections by itself, so those arriving before the
    // first accept_next are not lost.
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("启动 IM Webhook 入站服务失败 (127.0.0.1:{}): {}", port, ec.message()));
    uint16_t bound = port;
    if (auto local = acceptor->local_endpoint(ec); !ec) bound = local.port();
    std::shared_ptr<tcp::acceptor> previous;
    {
        std::lock_guard lock(hub->run_mutex);
        // Between the stop above and this lock another caller may have started a listener. The
        // later start wins, and the replaced acceptor is closed below, after the lock is released.
        previous = std::exchange(hub->acceptor, acceptor);
        hub->port = bound;
    }
    close_acceptor(*hub, std::move(previous));
    core::AppState* raw = &state;
    // Posted because host, state and intake belong to the io thread. The raw state pointer is kept
    // by the hub, so the state has to outlive the requests served with it.
    asio::post(hub->io, [hub, acceptor, host = std::move(host), raw] {
        hub->host = host;
        hub->state = raw;
        // The intake is created once and reused by later starts. Its handlers read host and state
        // from the hub when called, so they follow the latest start without being rebuilt.
        if (!hub->intake) {
            util::HttpIntake::Handlers handlers;
            handlers.refusal = webhook_refusal;
            // The hub owns the intake and the intake owns these handlers. A strong pointer here
            // would close a cycle, and the hub would never be destroyed.
            std::weak_ptr<Hub> weak = hub;
            handlers.keep = [weak](const util::HttpIncomingRequest& head, const std::string&) {
                auto h = weak.lock();
                return h ? webhook_keep(*h, head) : util::HttpKeep::drop;
            };
            handlers.request = [weak](tcp::socket socket, util::HttpIncomingRequest in,
                                      const std::string&) {
                if (auto h = weak.lock())
                    serve_webhook(*h, h->host, h->state, std::move(socket), std::move(in));
            };
            handlers.fault = [weak](const std::string& what) {
                if (auto h = weak.lock(); h && h->state)
                    core::write_log_line(h->state->data_dir, "WARN",
                                         fmt::format("IM webhook request failed: {}", what));
            };
            hub->intake = util::HttpIntake::create(webhook_admission(), std::move(handlers));
        }
        accept_next(hub, acceptor);
    });
    return status_of(*hub);
}

// Closes only the acceptor. Messages already queued and decisions already spawned go on, and the
// received count is kept for the next start.
ImWebhookStatus stop_im_webhook_hub(core::AppState& state) {
    auto hub = hub_for(state);
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lock(hub->run_mutex);
        acceptor = std::exchange(hub->acceptor, nullptr);
    }
    close_acceptor(*hub, std::move(acceptor));
    return status_of(*hub);
}

// Asking for the status creates the hub, and with it the io thread, if the state has none yet.
ImWebhookStatus im_webhook_hub_status(core::AppState& state) { return status_of(*hub_for(state)); }

// Returns before the listener is up, because the start happens in a task; only the log tells the
// outcome. The task captures state by reference, so the state must outlive it.
void start_listener_if_stopped(core::AppState& state, bool log_outcome) {
    if (im_webhook_hub_status(state).running) return;
    const uint16_t port = effective_port(state.settings.lock()->im_webhook_port);
    core::default_task_spawner()([&state, port, log_outcome] {
        size_t enabled = 0;
        for (const auto& c : channel_list(state)) enabled += c.enabled ? 1 : 0;
        // Checked again because another caller may have started the listener since the first test,
        // and starting once more would close that one. With no enabled channel no port is opened.
        if (enabled == 0 || im_webhook_hub_status(state).running) return;
        auto started = start_im_webhook_hub(state, app_hub_host(state), port);
        if (!log_outcome) return;
        if (started)
            core::write_log_line(state.data_dir, "INFO",
                                 fmt::format("IM inbound auto-started on {} ({} 个启用通道)", started->endpoint_hint, enabled));
        else
            core::write_log_line(state.data_dir, "WARN",
                                 fmt::format("IM inbound auto-start failed on port {}: {}", port, started.error()));
    });
}

// Queues the message and starts a drain task only if its session has none. Messages for different
// sessions can run at the same time.
void dispatch_im_message(std::shared_ptr<ImHubHost> host, ImInboundMessage message) {
    const std::string key = im_session_key(message.channel_id, message.chat_id);
    {
        std::lock_guard lock(sessions_mutex());
        auto& map = sessions();
        // Only idle sessions are forgotten, so a session's turns never overlap.
        if (map.size() > 64 && !map.contains(key))
            std::erase_if(map, [](const auto& e) { return !e.second.running && e.second.pending.empty(); });
        // Creates the session's entry on its first message. The cleanup comes before this line, so
        // it cannot remove the entry just made, which would still look idle.
        auto& q = map[key];
        q.pending.push_back(std::move(message));
        if (q.running) return;
        // Set under the lock before the task exists, so a second message arriving right now does
        // not start another one.
        q.running = true;
    }
    core::default_task_spawner()([host = std::move(host), key] { drain_session(host, key); });
}

// Counts units of work, not messages: a session with three waiting messages adds one, and so does
// each unfinished decision. Zero means no session and no decision was busy at the moment of the
// call.
size_t busy_im_work() {
    std::lock_guard lock(sessions_mutex());
    size_t n = g_decisions_running.load();
    for (const auto& [key, q] : sessions()) n += (q.running || !q.pending.empty()) ? 1 : 0;
    return n;
}

}  // namespace tq::im
