/*
 * Takes one gateway request from its first checks to its answer. handle_companion_request tests
 * the host, and for POST the origin, serves the routes open to a phone that is not paired yet,
 * then asks authenticate_device who is calling. After that the event stream takes over the
 * connection, or authorised_post and authorised_get look for a route; an empty result from them
 * becomes a 404. Route functions return a Reply and leave the writing to the dispatcher. Chat
 * sends share two tables in the hub's state: in_flight for turns still running, messages for the
 * replies of successful ones.
 */
#include "companion/routes.hpp"

#include "approvals/ticket.hpp"
#include "companion/event_stream.hpp"
#include "companion/http.hpp"
#include "companion/pairing.hpp"
#include "companion/phone_page.hpp"
#include "companion/status.hpp"
#include "util/crypto.hpp"
#include "util/http_intake.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::companion {
namespace {

constexpr std::string_view kVersion = "2.0.0";
constexpr std::string_view kConfirmsPrefix = "/api/confirms/";
constexpr std::string_view kSessionsPrefix = "/api/sessions/";

struct Reply {
    int status = 200;
    json::Json body;
};

Reply fail_reply(int status, std::string_view message) { return {status, error_reply(message)}; }

// Anything but a JSON object counts as an object without fields.
json::Json body_object(const GatewayRequest& req) {
    auto parsed = json::parse(req.body);
    // A syntax error and a valid array or number both end as {}, so callers can use contains and
    // find without a check of their own.
    if (!parsed || !parsed->is_object()) return json::Json::object();
    return std::move(*parsed);
}

// A field of the wrong type counts as absent.
std::optional<std::string> text_field(const json::Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json::Json session_value(const chat::ChatSession& s) { return chat::chat_session_to_value(s); }

// An entry lasts while its age is below kMessageIdSeconds: stored at second 1000, it is kept at
// 1299 and dropped at 1300. The caller must already hold the state lock.
void sweep_messages(HubState& s, int64_t now) {
    std::erase_if(s.messages, [now](const auto& item) { return now - item.second.stored_at > kMessageIdSeconds - 1; });
}

Reply pair_route(const GatewayRequest& req, CompanionHub& hub) {
    const json::Json body = body_object(req);
    const std::string code = text_field(body, "code").value_or("");
    // deviceName wins whenever the key is present. If its value is not a string, the default name
    // is used and "name" is not looked at.
    const char* name_key = body.contains("deviceName") ? "deviceName" : "name";
    const std::string name = text_field(body, name_key).value_or(std::string(kDefaultDeviceName));
    // The snapshot also holds the active pairing code and the device list, so the reply picks
    // single fields. Returning it whole would show them to a phone.
    const json::Json status = companion_urls(hub);
    auto paired = verify_pair_code(hub, code, name, req.client_address, req.guess_key());
    if (!paired) return fail_reply(401, paired.error());
    return {200, ok_reply({{"token", paired->token},
                           {"port", status["port"]},
                           {"relayUrl", status["relayUrl"]},
                           {"relayOnline", status["relayOnline"]},
                           {"device", device_to_json(paired->device)}})};
}

// One turn per message id: a repeat gets the stored reply, or waits for the
// run still going and gets its outcome.
Reply chat_route(const GatewayRequest& req, CompanionHub& hub, CompanionBackend& backend) {
    const json::Json body = body_object(req);
    // Ids that differ only in surrounding blanks count as one message. With a missing or blank id
    // there is no deduplication, and a repeated send starts another turn.
    const std::string msg_id = util::trim(text_field(body, "msgId").value_or(""));
    const std::string session_id = text_field(body, "sessionId").value_or("");
    const std::string text = text_field(body, "text").value_or("");

    // TRY returns a backend error as the lambda's own result, so success and failure arrive as one
    // value that can be handed to waiting repeats.
    auto run = [&]() -> Result<json::Json> {
        auto session = TRY(backend.companion_send_chat(session_id, text));
        return ok_reply({{"session", std::move(session)}});
    };
    auto to_reply = [](const Result<json::Json>& r) { return r ? Reply{200, *r} : fail_reply(400, r.error()); };
    if (msg_id.empty()) return to_reply(run());

    std::shared_ptr<InFlightMessage> flight;
    bool owner = false;
    {
        auto s = hub.state.lock();
        // Sweeping before the lookup makes an id repeated after its time is up start a new turn
        // instead of getting the old answer.
        sweep_messages(*s, util::now_unix_seconds());
        if (auto hit = s->messages.find(msg_id); hit != s->messages.end()) return {200, hit->second.reply};
        // A new id gets an empty slot here, and whoever finds it empty becomes the owner that runs
        // the turn. The lookup above and this claim share one lock; split apart, two sends
        // arriving together could both miss and both run. The lock ends with the block, so a long
        // turn does not hold up other requests on the hub's state.
        auto& slot = s->in_flight[msg_id];
        if (!slot) {
            slot = std::make_shared<InFlightMessage>();
            owner = true;
        }
        // This copy of the pointer keeps the record alive for waiters after the owner has erased
        // the slot.
        flight = slot;
    }
    if (!owner) {
        std::unique_lock lock(flight->mu);
        // The predicate is checked under flight->mu, the mutex the owner sets outcome under, so an
        // outcome that is set before the wait begins is still seen.
        flight->cv.wait(lock, [&] { return flight->outcome.has_value(); });
        return to_reply(*flight->outcome);
    }
    Result<json::Json> outcome = run();
    // The reply is stored before the slot is erased, and lookups try messages first. In the other
    // order, a repeat arriving in between would find neither and run the turn twice. A failure is
    // not stored: those already waiting get the error, while a later send with the same id tries
    // again.
    if (outcome) dedupe_phone_message(hub, msg_id, *outcome);
    hub.state.lock()->in_flight.erase(msg_id);
    {
        std::lock_guard lock(flight->mu);
        flight->outcome = outcome;
    }
    flight->cv.notify_all();
    return to_reply(outcome);
}

Reply confirm_route(const GatewayRequest& req, CompanionBackend& backend) {
    const json::Json body = body_object(req);
    // "allow" is preferred when both keys are present. Only a boolean true approves; a missing
    // key, the text "true" or the number 1 all count as a refusal.
    const char* key = body.contains("allow") ? "allow" : body.contains("approve") ? "approve" : nullptr;
    const bool approve = key && body[key].is_boolean() && body[key].get<bool>();
    // substr throws when the path is shorter than the prefix, so this function may be called only
    // after the prefix test in authorised_post.
    auto decided = backend.companion_resolve_confirm(req.path.substr(kConfirmsPrefix.size()), approve);
    if (!decided) return fail_reply(400, decided.error());
    return {200, std::move(*decided)};
}

std::optional<Reply> authorised_post(const GatewayRequest& req, const StoredDevice& device, CompanionHub& hub,
                                     CompanionBackend& backend) {
    const std::string& path = req.path;
    if (path == "/api/sessions") {
        const json::Json body = body_object(req);
        const std::string title = text_field(body, "title").value_or(std::string(kPhoneSessionTitle));
        // A blank bot id counts as none, so the session is then made from the title alone.
        const std::string bot_id = util::trim(text_field(body, "botId").value_or(""));
        auto made = bot_id.empty() ? backend.companion_create_session(title)
                                   : backend.create_session_record(title, bot_id);
        if (!made) return fail_reply(400, made.error());
        return Reply{200, ok_reply({{"session", session_value(*made)}})};
    }
    // The id comes from the authenticated device and not from the body, so a phone can remove only
    // itself. The answer is ok whatever unpair_device returns.
    if (path == "/api/unpair") {
        (void)unpair_device(hub, device.id);
        return Reply{200, ok_reply()};
    }
    if (path == "/api/chat/stop") {
        const std::string session_id = text_field(body_object(req), "sessionId").value_or("");
        return Reply{200, ok_reply({{"stopped", backend.companion_stop_chat(session_id)}})};
    }
    if (path.starts_with(kConfirmsPrefix)) return confirm_route(req, backend);
    if (path == "/api/chat") return chat_route(req, hub, backend);
    return std::nullopt;
}

std::optional<Reply> authorised_get(const GatewayRequest& req, const StoredDevice& device, CompanionHub& hub,
                                    CompanionBackend& backend) {
    const std::string& path = req.path;
    if (path == "/api/hello") {
        const json::Json status = companion_urls(hub);
        return Reply{200, ok_reply({{"desktop", "Tavro Qenta 2.0"},
                                    {"version", kVersion},
                                    {"device", {{"id", device.id}, {"name", device.name}}},
                                    {"via", "lan"},
                                    {"relayUrl", status["relayUrl"]},
                                    {"relayOnline", status["relayOnline"]},
                                    {"features", {"sessions", "bots", "chat", "stop", "confirms", "sse_replay",
                                                  "msg_dedupe", "relay"}}})};
    }
    if (path == "/api/sessions") {
        json::Json list = json::Json::array();
        for (const auto& s : backend.companion_list_sessions()) list.push_back(session_value(s));
        return Reply{200, ok_reply({{"sessions", std::move(list)}})};
    }
    if (path == "/api/confirms") {
        json::Json list = json::Json::array();
        for (const auto& t : backend.companion_list_confirms()) list.push_back(approvals::ticket_to_value(t));
        return Reply{200, ok_reply({{"tickets", std::move(list)}})};
    }
    if (path == "/api/bots") return Reply{200, ok_reply({{"bots", backend.companion_list_bots()}})};
    // The id is a view into req.path, which outlives the call. A path that is just the prefix asks
    // the backend for an empty id.
    if (path.size() >= kSessionsPrefix.size() && path.starts_with(kSessionsPrefix)) {
        auto session = backend.companion_get_session(std::string_view(path).substr(kSessionsPrefix.size()));
        if (!session) return fail_reply(404, kNoSuchSession);
        return Reply{200, ok_reply({{"session", session_value(*session)}})};
    }
    return std::nullopt;
}

}  // namespace

std::optional<json::Json> lookup_phone_message(CompanionHub& hub, std::string_view msg_id) {
    auto s = hub.state.lock();
    sweep_messages(*s, util::now_unix_seconds());
    auto it = s->messages.find(std::string(msg_id));
    if (it == s->messages.end()) return std::nullopt;
    // The reply is copied while the lock is held, so the caller's value does not depend on the
    // table afterwards.
    return it->second.reply;
}

void dedupe_phone_message(CompanionHub& hub, std::string_view msg_id, const json::Json& reply) {
    auto s = hub.state.lock();
    const int64_t now = util::now_unix_seconds();
    // Sweeping happens only when the table is full. If nothing has expired, the entry the
    // container lists first goes, whatever its age: 500 entries become 499, and the new one makes
    // 500 again.
    if (s->messages.size() >= kMessageIdEntries) {
        sweep_messages(*s, now);
        if (s->messages.size() >= kMessageIdEntries) s->messages.erase(s->messages.begin());
    }
    s->messages[std::string(msg_id)] = PhoneMessageEntry{reply, now};
}

bool carries_relay_mark(const GatewayRequest& req, const CompanionHub& hub) {
    // Only this process's relay client connects from loopback with the mark.
    const std::string* mark = req.header(kRelayMarkHeader);
    // Both tests must hold: the mark sent from another machine does not count, nor does a loopback
    // caller without it.
    return mark && util::is_loopback_address(req.client_address) &&
           util::constant_time_equal(*mark, hub.relay_mark);
}

// Devices keep only a hash of their token, so the given one is hashed before comparing. The
// comparison stands left of the ||, so it runs for each device even after a match and the time
// taken does not show which one matched.
bool holds_device_token(CompanionHub& hub, std::string_view token) {
    if (token.empty()) return false;
    const std::string hash = util::sha256_hex(token);
    bool found = false;
    for (const auto& d : hub.state.lock()->devices)
        found = util::constant_time_equal(d.token_hash, hash) || found;
    return found;
}

void handle_companion_request(int fd, GatewayRequest request, CompanionHub& hub,
                              CompanionBackend& backend, ShutdownSignal& shutdown) {
    const GatewayRequest* req = &request;
    const std::string& method = req->method;
    const std::string& path = req->path;

    if (auto refused = bad_host_header(*req)) {
        write_companion_json(fd, 400, error_reply(*refused));
        return;
    }
    if (auto refused = check_request_host(*req)) {
        write_companion_json(fd, 403, error_reply(*refused));
        return;
    }

    // GET requests skip the origin check, so a route that changes something on a caller's behalf
    // belongs under POST.
    if (method == "POST") {
        if (auto refused = check_request_origin(*req)) {
            write_companion_json(fd, 403, error_reply(*refused));
            return;
        }
    }
    // A phone has no token before pairing, so the page, the health check and the pairing routes
    // must stay above authenticate_device.
    if (method == "GET" && (path == "/" || path == "/m" || path == "/m/")) {
        write_http_response(fd, 200, "OK", "text/html; charset=utf-8", phone_page_html());
        return;
    }
    if (method == "GET" && (path == "/api/v1/health" || path == "/api/ping")) {
        // This answer goes out without a token, so only the port is taken from the snapshot, which
        // also carries the pairing code.
        const json::Json status = companion_urls(hub);
        write_companion_json(fd, 200,
                             ok_reply({{"service", "tavro-companion"}, {"version", kVersion}, {"port", status["port"]}}));
        return;
    }
    if (method == "POST" && (path == "/api/pair" || path == "/api/v1/pair")) {
        auto reply = pair_route(*req, hub);
        write_companion_json(fd, reply.status, reply.body);
        return;
    }

    // Everything below needs a paired device. An unknown path without a valid token gets 401
    // rather than 404, so the answer does not tell which routes exist.
    auto device = authenticate_device(hub, request_token(*req), req->client_address, req->guess_key());
    if (!device) {
        write_companion_json(fd, 401, error_reply(kUnauthorized));
        return;
    }
    // The stream writes to fd itself, so nothing may be written here after it returns.
    if (method == "GET" && path == "/api/events") {
        run_event_stream(fd, *req, *device, hub, shutdown);
        return;
    }
    // Methods other than GET and POST leave this empty and end in the same 404 as an unknown path.
    std::optional<Reply> reply;
    if (method == "POST") reply = authorised_post(*req, *device, hub, backend);
    else if (method == "GET") reply = authorised_get(*req, *device, hub, backend);
    if (!reply) reply = fail_reply(404, kNoSuchRoute);
    write_companion_json(fd, reply->status, reply->body);
}

}  // namespace tq::companion
