/*
 * Connects page script to native commands. bridge_script builds the injected script, whose invoke
 * sends a JSON message with key, id, command and arguments; Bridge::handle checks it and passes a
 * CommandCall to the CommandRouter. The router runs it at once or on one of two worker lanes, and
 * the answer travels back under the same id, which settles the waiting promise. The script
 * builders below produce the calls that hand answers and events to the page, while ParkedAnswers
 * keeps texts that the page collects with a second message.
 */
#include "shell/bridge.hpp"

#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::shell {
namespace {

// A refused call's name is logged only this far: the caller chose its length.
constexpr size_t kLoggedCommandChars = 200;

// These get a lane of their own in CommandRouter::route, so a stop does not wait behind the long
// call it is meant to end.
constexpr std::array<std::string_view, 4> kStopCommands = {"stop_chat", "stop_group",
                                                           "gui_set_emergency_stop", "voice_stop_cmd"};

// The shared part of the injected script: pending answers, listeners and the
// receiving end. `@POST@` is the transport's send function.
constexpr std::string_view kScriptHead = R"JS((() => {
  'use strict';
  if (window.__TAVRO_SHELL__ || window.top !== window || location.origin !== '@ORIGIN@') return;
  const KEY = '@KEY@';
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const settle = (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(typeof value === 'string' ? value : JSON.stringify(value));
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  // A parked answer is taken; whatever arrives meanwhile waits behind it,
  // so the page sees answers and events in the order they were sent.
  const held = [];
  let fetching = false;
  // Events held while the page has not yet taken the start-up answer its
  // document asked for: it listens only once its scripts have loaded.
  let early = null;
  const receive = (m) => {
    if (!m) return;
    if (fetching) { held.push(m); return; }
    if (m.t === 'a' && m.parked) {
      fetching = true;
      takeParked(m.id)
        .then((text) => settle(m.id, m.ok, JSON.parse(text)), (e) => settle(m.id, false, String(e)))
        .finally(() => { fetching = false; while (!fetching && held.length) receive(held.shift()); });
    } else if (m.t === 'a') settle(m.id, m.ok, m.v);
    else if (m.t === 'e') { if (early) early.push(m); else deliver(m.event, m.payload); }
  };
  Object.defineProperty(window, '__TAVRO_SHELL_RECV__', {
    value: receive,
    writable: false, configurable: false, enumerable: false,
  });
)JS";

// The message is posted as JSON text, which Bridge::handle parses. bridge_script fills in the name
// of the parked-answer channel.
constexpr std::string_view kWebkitSend = R"JS(
  const send = (id, cmd, args) => {
    window.webkit.messageHandlers.tavro.postMessage(JSON.stringify({ key: KEY, id, cmd, args }));
  };
  // A parked answer's text comes back as the reply to this message.
  const takeParked = (id) => window.webkit.messageHandlers.@PARKED@.postMessage(JSON.stringify({ key: KEY, id }));
)JS";

// Each call is answered in its own HTTP response, while events come over one long-lived response.
// The reader collects chunks until a blank line ends a block, so an event split over two chunks
// waits in the buffer until it is whole. When the stream ends or fails, the loop connects again
// after 500 ms.
constexpr std::string_view kHttpSend = R"JS(
  const takeParked = () => Promise.reject('no parked answers over http');
  const send = (id, cmd, args) => {
    fetch('/__shell/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: KEY, id, cmd, args }),
    }).then(async (res) => {
      const answer = await res.json();
      settle(id, answer.ok === true, answer.value);
    }).catch((e) => settle(id, false, String(e)));
  };
  const stream = async () => {
    for (;;) {
      try {
        const res = await fetch('/__shell/events', { headers: { 'X-Tavro-Key': KEY } });
        if (!res.ok || !res.body) throw new Error('event stream ' + res.status);
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          let cut;
          while ((cut = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, cut);
            buffer = buffer.slice(cut + 2);
            let data = '';
            for (const line of block.split('\n')) if (line.startsWith('data:')) data += line.slice(5).trimStart();
            if (data) { const m = JSON.parse(data); deliver(m.event, m.payload); }
          }
        }
      } catch (e) { /* reconnect below */ }
      await new Promise((r) => setTimeout(r, 500));
    }
  };
  stream();
)JS";

// invoke registers its promise before sending, so even an immediate answer finds it, and a send
// that throws removes it again. listen wraps the handler in a fresh function: the same handler
// added twice makes two entries, and each returned function removes its own. Holding of early
// events is switched on before get_bootstrap is sent, so no event can slip in between.
constexpr std::string_view kScriptTail = R"JS(
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try { send(id, String(cmd), args === undefined || args === null ? {} : args); }
    catch (e) { pending.delete(id); reject(String(e)); }
  });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => handler(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
  };
  Object.defineProperty(window, '__TAVRO_SHELL__', {
    value: Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) }),
    writable: false, configurable: false, enumerable: true,
  });
  // The page's start-up answer is asked for as the document starts, so the
  // native side builds it while the page loads; boot() in app.js takes it.
  if (!window.__TAVRO_MANUAL_BOOT__) {
    early = [];
    const answer = invoke('get_bootstrap');
    answer.catch(() => { /* reported where it is awaited */ });
    window.__tavroEarlyBootstrap = answer;
    // The page calls this once it has applied that answer; the events sent
    // since then reach its listeners in order.
    window.__tavroEventsReady = () => {
      const waiting = early;
      early = null;
      for (const m of waiting || []) deliver(m.event, m.payload);
    };
  }
})();
)JS";

}  // namespace

// dispatch_ is set in the initializer list because the lanes may call it as soon as their threads
// start.
CommandRouter::CommandRouter(Dispatch dispatch) : dispatch_(std::move(dispatch)) {
    serial_.thread = std::jthread([this](std::stop_token st) { run_lane(serial_, st); });
    stops_.thread = std::jthread([this](std::stop_token st) { run_lane(stops_, st); });
}

// A call already running is finished, since run_now sees no stop request; calls still queued are
// dropped without an answer.
CommandRouter::~CommandRouter() {
    for (Lane* lane : {&serial_, &stops_}) {
        lane->thread.request_stop();
        {
            // Taking the lock once, even for nothing, means the lane is either already waiting or
            // has yet to test for the stop; without it the wake-up could fall between its test and
            // its sleep.
            std::lock_guard lock(lane->mu);
        }
        lane->cv.notify_all();
    }
}

bool CommandRouter::is_stop_command(std::string_view name) {
    for (auto s : kStopCommands)
        if (s == name) return true;
    return false;
}

void CommandRouter::run_now(core::CommandCall call) {
    // Answer and name are copied first because dispatch_ takes the call. A false result means no
    // command of that name, and the page's promise must still be settled.
    auto answer = call.answer;
    std::string name = call.name;
    if (!dispatch_(std::move(call)) && answer)
        answer(core::CommandAnswer{false, core::Json(core::command_not_found_text(name)), {}});
}

// Task commands and unknown names run on the caller's thread. The others are queued, and each lane
// runs its calls one at a time in order of arrival.
void CommandRouter::route(core::CommandCall call) {
    auto mode = core::known_run_mode(call.name);
    if (!mode || *mode == core::RunMode::Task) {
        run_now(std::move(call));  // a task returns at once; an unknown name answers at once
        return;
    }
    Lane& lane = is_stop_command(call.name) ? stops_ : serial_;
    {
        std::lock_guard lock(lane.mu);
        lane.queue.push_back(std::move(call));
    }
    lane.cv.notify_one();
}

void CommandRouter::run_lane(Lane& lane, std::stop_token stop) {
    for (;;) {
        core::CommandCall call;
        {
            std::unique_lock lock(lane.mu);
            lane.cv.wait(lock, stop, [&] { return !lane.queue.empty(); });
            // The wait also ends on a stop request, possibly with an empty queue, so this test has
            // to come before front().
            if (stop.stop_requested()) return;
            call = std::move(lane.queue.front());
            lane.queue.pop_front();
        }
        // Runs outside the lock, so route() can go on queuing while a long command works.
        run_now(std::move(call));
    }
}

std::string bridge_script(std::string_view invoke_key, BridgeTransport transport) {
    std::string head(kScriptHead);
    // The placeholder stands between single quotes. Over HTTP the result reads '' +
    // location.origin + '', so the origin test in the script passes for whichever origin serves
    // the page. The 8 and 5 are the lengths of the placeholders.
    head.replace(head.find("@ORIGIN@"), 8, transport == BridgeTransport::webkit ? "tavro://localhost" : "' + location.origin + '");
    // The key goes into a quoted JavaScript string as it is, so it must hold no quote, backslash
    // or line break.
    head.replace(head.find("@KEY@"), 5, invoke_key);
    std::string send(transport == BridgeTransport::webkit ? kWebkitSend : kHttpSend);
    if (auto at = send.find("@PARKED@"); at != std::string::npos) send.replace(at, 8, kParkedAnswerChannel);
    return head + send + std::string(kScriptTail);
}

// json_text is spliced in as a JavaScript value and must be complete JSON: id 7 with null gives
// {"t":"a","id":7,"ok":true,"v":null}. The && makes the call do nothing in a document without the
// receiver.
std::string answer_script(uint64_t id, bool ok, std::string_view json_text) {
    return fmt::format("window.__TAVRO_SHELL_RECV__&&window.__TAVRO_SHELL_RECV__({{\"t\":\"a\",\"id\":{},\"ok\":{},\"v\":{}}});",
                       id, ok ? "true" : "false", json_text);
}

// Carries no value, just the id with which the page then asks for the text; that text must be
// parked before this script runs.
std::string parked_answer_script(uint64_t id, bool ok) {
    return fmt::format("window.__TAVRO_SHELL_RECV__&&window.__TAVRO_SHELL_RECV__({{\"t\":\"a\",\"id\":{},\"ok\":{},\"parked\":true}});",
                       id, ok ? "true" : "false");
}

namespace {

// The same JSON with every character past ASCII written as \uXXXX (two for
// one past U+FFFF): the page then holds the text, and parses it, as 8-bit
// characters instead of 16-bit ones. Only strings hold such characters, and
// the text is valid UTF-8.
std::string ascii_json(std::string text) {
    size_t wide = 0;
    for (unsigned char c : text) wide += c >= 0x80;
    if (!wide) return text;
    std::string out;
    // Room enough to avoid regrowing: é has 2 bytes and becomes 6, needing 4 more where 8 are set
    // aside.
    out.reserve(text.size() + wide * 4);
    auto unit = [&out](uint32_t u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back("0123456789abcdef"[(u >> shift) & 0xF]);
    };
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        const util::Utf8Step step = util::decode_utf8(text, i);
        i += step.length;
        uint32_t cp = step.code_point;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

}  // namespace

void ParkedAnswers::park(uint64_t id, std::string json_text) {
    // Converted before the lock is taken, so a large answer does not hold up take(). Parking an id
    // again replaces its text.
    std::string text = ascii_json(std::move(json_text));
    std::lock_guard lock(mu_);
    answers_[id] = std::move(text);
}

// Each text can be taken once: it is moved out and its entry erased, so a second request for the
// id gets nullopt.
std::optional<std::string> ParkedAnswers::take(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    std::string text = std::move(it->second);
    answers_.erase(it);
    return text;
}

// The name is turned into a JSON string here, while the payload must already be JSON.
std::string event_script(std::string_view name, std::string_view payload_json) {
    return fmt::format("window.__TAVRO_SHELL_RECV__&&window.__TAVRO_SHELL_RECV__({{\"t\":\"e\",\"event\":{},\"payload\":{}}});",
                       core::reply_text(core::Json(std::string(name))), payload_json);
}

// The router is used by reference and must outlive the bridge.
Bridge::Bridge(std::string invoke_key, CommandRouter& router, std::filesystem::path log_dir)
    : key_(std::move(invoke_key)), router_(router), log_dir_(std::move(log_dir)) {}

bool Bridge::key_matches(std::string_view key) const {
    // Lengths are compared first, so the constant-time comparison gets two texts of equal size.
    return key.size() == key_.size() && util::constant_time_equal(key, key_);
}

Bridge::Outcome Bridge::handle(std::string_view raw, bool top_frame, const Reply& reply) {
    auto parsed = json::parse(raw);
    if (!parsed || !parsed->is_object()) return Outcome::malformed;
    const auto& msg = *parsed;
    auto text_of = [&](const char* k) -> std::string {
        auto it = msg.find(k);
        return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string cmd = text_of("cmd");
    // Checked before id and arguments are looked at. A refused call gets a log line but no reply,
    // so its promise stays open.
    if (!top_frame || !key_matches(text_of("key"))) {
        core::write_log_line(log_dir_, "WARN",
                             fmt::format("Refused page call `{}`: {}", util::take_chars(cmd, kLoggedCommandChars),
                                         top_frame ? "missing or wrong invoke key" : "not from the top document"));
        return Outcome::refused;
    }
    auto id_it = msg.find("id");
    // The id must be a non-negative whole number; -1, 1.5 or "1" makes the message malformed, as
    // there is no usable id to answer under.
    if (cmd.empty() || id_it == msg.end() || !id_it->is_number_unsigned()) return Outcome::malformed;
    uint64_t id = id_it->get<uint64_t>();
    core::Json args = core::Json::object();
    // Missing or null arguments become an empty object.
    if (auto it = msg.find("args"); it != msg.end() && !it->is_null()) args = *it;

    core::CommandCall call;
    call.name = cmd;
    call.args = std::move(args);
    // Reply and id are captured by value: a queued call is answered from a lane's thread, after
    // handle has returned and its reference parameter is gone.
    call.answer = [reply, id](core::CommandAnswer a) {
        const bool ok = a.ok;  // read before the answer is moved out
        reply(id, ok, core::answer_text(std::move(a)));
    };
    router_.route(std::move(call));
    return Outcome::routed;
}

}  // namespace tq::shell
