/*
 * Carries phone requests that arrive at a relay server to the local gateway and sends the answers
 * back. relay_loop pulls batches of frames on one thread; hand_out gives requests to worker pools,
 * where forward_relay_frame replays them and pushes head, data and end frames, or err. What the
 * pools cannot take goes to Refusals, which answers 503. A cancel frame finds its request through
 * the shared InFlight table. The stop handle reaches the pulls, pushes and replays, and relay_loop
 * returns once its workers have finished.
 */
#include "companion/relay.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "companion/hub.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace tq::companion {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 2s;
constexpr auto kMaxBackoff = 15s;

// The in-flight table: rid -> that request's cancel handle. Each entry has a
// serial, so a task removes the entry only while it is still its own.
struct InFlight {
    struct Entry {
        util::CancelHandle cancel;
        uint64_t serial = 0;
    };
    std::mutex mu;
    std::map<std::string, Entry> entries;
    uint64_t next_serial = 0;

    // A rid used again replaces the earlier entry. If the first request got serial 1 and the
    // second serial 2, the first task's remove_own(rid, 1) finds serial 2 and leaves the entry to
    // the second.
    uint64_t insert(const std::string& rid, util::CancelHandle cancel) {
        std::lock_guard lock(mu);
        entries[rid] = Entry{std::move(cancel), ++next_serial};
        return next_serial;
    }
    void cancel(const std::string& rid) {
        // The handle is copied out and cancelled after mu is released, so whatever the cancel sets
        // off runs without the table locked. An unknown rid, such as one whose task has already
        // finished, is ignored.
        std::optional<util::CancelHandle> found;
        {
            std::lock_guard lock(mu);
            auto it = entries.find(rid);
            if (it == entries.end()) return;
            found = it->second.cancel;
            entries.erase(it);
        }
        found->cancel();
    }
    void remove_own(const std::string& rid, uint64_t serial) {
        std::lock_guard lock(mu);
        auto it = entries.find(rid);
        if (it != entries.end() && it->second.serial == serial) entries.erase(it);
    }
    void cancel_all() {
        std::map<std::string, Entry> taken;
        {
            std::lock_guard lock(mu);
            // Swapping empties the table in one step under the lock; tasks that end meanwhile find
            // no entry in remove_own and do nothing.
            taken.swap(entries);
        }
        for (auto& [rid, entry] : taken) entry.cancel.cancel();
    }
};

using RelayFault = std::function<void(const std::string& what)>;

// Runs one frame's work, or one pull's; a failure is reported and ends that
// piece of work only, never the loop or its thread.
template <class F>
void guarded(const RelayFault& fault, F&& f) noexcept {
    std::string what;
    try {
        f();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    // The report is guarded as well: this function is noexcept, so an exception thrown by the
    // fault hook would otherwise end the process.
    try {
        if (fault) fault(what);
    } catch (...) {
    }
}

// The callers append a path that starts with a slash, so an origin configured with one or more
// trailing slashes must lose them all to avoid a doubled slash.
std::string trim_slashes(std::string origin) {
    while (origin.ends_with('/')) origin.pop_back();
    return origin;
}

std::vector<std::pair<std::string, std::string>> relay_headers(const RelayConfig& config) {
    return {{"X-Vz-Id", config.link_id}, {"Authorization", fmt::format("Bearer {}", config.secret)}};
}

// Accepts only the characters HTTP allows in a token. A space or line break in the method would
// otherwise change the shape of the request line sent to the gateway.
bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    for (unsigned char c : method) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An empty value passes. Control characters other than tab fail, and so does any byte above 0x7e,
// which covers all non-ASCII text; the caller then leaves that header out of the head frame.
bool visible_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

json::Json frame(std::string_view t, const std::string& rid) { return json::Json{{"rid", rid}, {"t", t}}; }

bool names_rid(const std::vector<std::string>& gone, const std::string& rid) {
    return std::find(gone.begin(), gone.end(), rid) != gone.end();
}

json::Json error_reply_body() { return json::Json{{"error", kRelayBusy}, {"ok", false}}; }

std::string text_field(const json::Json& obj, const char* key, std::string fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Replays one phone request against the local gateway and pushes its answer.
// Nothing is pushed once the loop is stopping: the relay hears of the stop
// by the pulls ending, and a push could hold the stop up.
void forward_relay_frame(const Result<RelayRequest>& call, const std::string& rid, const RelayConfig& config,
                         const util::CancelHandle& own_cancel, const util::CancelHandle& stop) {
    if (!call) {
        auto err = frame("err", rid);
        err["msg"] = call.error();
        if (!stop.is_cancelled()) (void)push_relay_answers(config, err, stop);
        return;
    }
    util::HttpRequest local;
    local.method = call->method;
    local.url = fmt::format("http://127.0.0.1:{}{}", config.port, call->path);
    local.reach = util::Reach::ThisMachine;  // this program's own gateway
    local.connect_timeout = 3s;
    local.proxy = util::ProxyChoice::direct();
    local.headers = call->headers;
    // Only this process's own mark says a request came through the relay.
    if (!config.mark.empty()) local.headers.emplace_back(std::string(kRelayMarkHeader), config.mark);
    local.body = call->body;

    // Either signal ends the replay; both are latched, so one raised while
    // nobody waits is still seen at the next check.
    util::CancelHandle abort;
    auto on_stop = stop.on_cancel([abort]() mutable { abort.cancel(); });
    auto on_own = own_cancel.on_cancel([abort]() mutable { abort.cancel(); });
    if (abort.is_cancelled()) return;
    local.cancel = abort;

    // These two decide how the answer ends. head_sent means the gateway has answered and a head
    // frame was attempted, whether or not the relay got it. gone means the relay listed this rid
    // in its reply to a push, so nobody is waiting and no further frame is sent.
    bool head_sent = false;
    bool gone = false;
    local.on_headers = [&](int status, const util::HttpHeaders& headers) {
        if (abort.is_cancelled()) return false;
        json::Json names = json::Json::object();
        for (const auto& [name, value] : headers)
            if (visible_header_value(value)) names[name] = value;  // the last value wins
        auto head = frame("head", rid);
        head["status"] = status;
        head["headers"] = std::move(names);
        head_sent = true;
        gone = names_rid(push_relay_answers(config, head, stop), rid);
        // Returning false makes the client give up the local request, so a phone that left does
        // not keep the gateway working for it.
        return !gone && !abort.is_cancelled();
    };
    // Each chunk is pushed before the next one is taken. This keeps the data frames in order, and
    // a slow relay slows the reading instead of letting chunks pile up in memory.
    local.on_body = [&](std::string_view chunk) {
        if (abort.is_cancelled()) return false;
        // An empty chunk carries nothing worth a push; true lets the transfer go on.
        if (chunk.empty()) return true;
        auto data = frame("data", rid);
        data["b64"] = util::base64_encode(chunk);
        gone = names_rid(push_relay_answers(config, data, stop), rid);
        return !gone && !abort.is_cancelled();
    };
    const util::HttpClient client;
    const auto result = client.send(local);
    if (gone || stop.is_cancelled()) return;
    // Without a head the phone has no status yet, so a failure is told by an err frame alone. If
    // the request itself was cancelled, nothing is sent.
    if (!head_sent) {
        if (abort.is_cancelled()) return;
        auto err = frame("err", rid);
        err["msg"] = fmt::format("本地伴侣转发失败: {}", result ? std::string("no answer") : result.error().message);
        (void)push_relay_answers(config, err, stop);
        return;
    }
    // After the head, only a real failure sends err. A request ended by its own cancel falls
    // through to the end frame, like one that completed.
    if (!result && !abort.is_cancelled() && result.error().kind != util::HttpErrorKind::Cancelled) {
        auto err = frame("err", rid);
        err["msg"] = result.error().message;
        (void)push_relay_answers(config, err, stop);
        return;
    }
    (void)push_relay_answers(config, frame("end", rid), stop);
}

// A request the workers cannot take is answered 503 right away, so the
// phone hears why instead of waiting for the relay to give up.
void refuse_relay_frame(const std::string& rid, const RelayConfig& config, const util::CancelHandle& stop) {
    auto head = frame("head", rid);
    head["status"] = 503;
    head["headers"] = json::Json{{"content-type", "application/json; charset=utf-8"}};
    // The stop is checked again before each of the three pushes, because each can block for as
    // long as the push timeout. A rid the relay reports as gone gets no further frames.
    if (stop.is_cancelled() || names_rid(push_relay_answers(config, head, stop), rid)) return;
    auto data = frame("data", rid);
    data["b64"] = util::base64_encode(json::write_canonical(error_reply_body()));
    if (stop.is_cancelled() || names_rid(push_relay_answers(config, data, stop), rid)) return;
    if (!stop.is_cancelled()) (void)push_relay_answers(config, frame("end", rid), stop);
}

// One thread pushing 503 answers in order. It keeps only the rids, and the
// loop waits for its backlog before pulling again, so every refused frame is
// answered without the refusals growing past one pull's worth.
class Refusals {
  public:
    Refusals(const RelayConfig& config, const util::CancelHandle& stop, RelayFault fault)
        : config_(config), stop_(stop), fault_(std::move(fault)) {
        // The thread starts in the constructor's body, when the mutex, condition variable and
        // queue that run() uses at once are already built.
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to spare: refused frames are left for the relay to time out.
        }
        // The empty locked block matters: a waiter tests its condition under mu_ and then sleeps.
        // Without taking mu_ first, the notification could fall between that test and the sleep
        // and be lost, leaving the waiter asleep after a stop.
        wake_ = stop_.on_cancel([this] {
            { std::lock_guard lock(mu_); }
            cv_.notify_all();
        });
    }
    // Rids still queued are dropped, since run() clears the queue when it sees closing_. The join
    // waits only for the refusal being pushed at that moment.
    ~Refusals() {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;

    void add(std::string rid) {
        {
            std::lock_guard lock(mu_);
            // Without a thread nothing would ever drain the queue, and wait_below could then block
            // the loop until it is stopped. Dropping the rid keeps bytes_ at 0.
            if (!thread_.joinable() || closing_) return;
            bytes_ += cost(rid);
            rids_.push_back(std::move(rid));
        }
        cv_.notify_all();
    }
    // Waits until the refusals waiting hold fewer than `limit` bytes; true
    // when the loop was stopped meanwhile.
    bool wait_below(size_t limit) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return bytes_ < limit || stop_.is_cancelled(); });
        return stop_.is_cancelled();
    }

  private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return closing_ || stop_.is_cancelled() || !rids_.empty(); });
            // Clearing the queue and resetting bytes_ together keeps them in agreement, and the
            // notification lets a waiting wait_below look again.
            if (closing_ || stop_.is_cancelled()) {
                rids_.clear();
                bytes_ = 0;
                cv_.notify_all();
                return;
            }
            const std::string rid = std::move(rids_.front());
            rids_.pop_front();
            // The cost leaves the total before the push, so bytes_ covers only rids still waiting,
            // not the one being answered. The lock is released for the push as well, so add() is
            // not held up by the network.
            bytes_ -= cost(rid);
            lock.unlock();
            cv_.notify_all();
            guarded(fault_, [&] { refuse_relay_frame(rid, config_, stop_); });
            lock.lock();
        }
    }

    const RelayConfig config_;
    const util::CancelHandle stop_;
    const RelayFault fault_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Counts the string object as well as its text, so many short rids still add up. Where a
    // std::string takes 32 bytes, a rid of 36 characters costs 68. add() and run() must use the
    // same sum, or bytes_ would drift from what the queue holds.
    static size_t cost(const std::string& rid) { return sizeof(std::string) + rid.size(); }

    std::deque<std::string> rids_;
    size_t bytes_ = 0;  // what rids_ holds, by cost()
    bool closing_ = false;
    std::thread thread_;
    util::CancelHandle::Registration wake_;  // dropped first, before what it touches
};

// Open relayed event streams by device, for the per-device cap. The key is
// the credential the stream shows (hashed): a wrong one is refused by the
// gateway at once, so only a paired phone can hold a slot for long.
struct StreamSlots {
    std::mutex mu;
    std::map<std::string, size_t> open;

    bool take(const std::string& key) {
        std::lock_guard lock(mu);
        size_t& n = open[key];
        if (n >= kRelayStreamsPerDevice) return false;
        ++n;
        return true;
    }
    void give_back(const std::string& key) {
        std::lock_guard lock(mu);
        auto it = open.find(key);
        if (it == open.end()) return;
        // The entry goes when its last stream ends, so the map holds only keys with open streams
        // and does not grow with every credential ever shown.
        if (--it->second == 0) open.erase(it);
    }
};

bool is_event_stream(const RelayRequest& call) {
    // The query is cut off before comparing, so "/api/events?token=x" is a stream while
    // "/api/events/" is not. Without a '?', find gives npos and substr keeps the whole path.
    return call.method == "GET" && std::string_view(call.path).substr(0, call.path.find('?')) == "/api/events";
}

// The phone's credential as the gateway reads it: a Bearer header, else the
// `token` query value.
std::string stream_device_key(const RelayRequest& call) {
    for (const auto& [name, value] : call.headers)
        if (iequals(name, "authorization") && value.size() >= 7 && iequals(value.substr(0, 7), "bearer "))
            return util::sha256_hex(util::trim(std::string_view(value).substr(7)));
    const auto q = call.path.find('?');
    std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(call.path).substr(q + 1);
    // Walks the pairs between '&' signs and takes the first token. For "a=1&token=abc" the first
    // round skips "a=1" and the second hashes "abc"; the last pair has no '&' after it, which
    // empties the query and ends the loop.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        if (pair.starts_with("token=")) return util::sha256_hex(pair.substr(6));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    // Streams that show no credential all get this one key, so together they are held to a single
    // device's slots.
    return util::sha256_hex("");
}

// The workers of one loop: requests, event streams, and the 503s. Each
// finishes what it holds when the loop ends (a stopped task ends at once).
struct Workers {
    Workers(const RelayConfig& config, const util::CancelHandle& stop, const RelayFault& f)
        : fault(f), refusals(config, stop, f) {}
    RelayFault fault;
    util::BoundedWorkers forward{kRelayWorkers, kRelayQueue};
    // Streams have their own pool because each holds its worker for as long as it stays open and
    // would crowd out ordinary requests. The queue is 0 because a stream waiting for a worker
    // could wait without end; it is refused at once instead.
    util::BoundedWorkers streams{kRelayStreams, 0};
    // Shared with the stream tasks: members are destroyed in reverse order, so this pointer goes
    // before the streams pool, whose last tasks still give their slots back.
    std::shared_ptr<StreamSlots> slots = std::make_shared<StreamSlots>();
    Refusals refusals;
};

// The call must hold a value. False means the device is at its cap or no stream worker is free,
// and the caller then refuses the rid. A slot taken here is given back exactly once, by the task
// if it was accepted, else below.
bool start_stream(Result<RelayRequest> call, const std::string& rid, const RelayConfig& config,
                  const util::CancelHandle& own, const util::CancelHandle& stop,
                  const std::shared_ptr<InFlight>& table, uint64_t serial, Workers& workers) {
    const std::string key = stream_device_key(*call);
    if (!workers.slots->take(key)) return false;
    auto slots = workers.slots;
    const bool taken =
        workers.streams.try_submit([call = std::move(call), rid, config, own, stop, table, serial,
                                    slots, key, fault = workers.fault] {
            guarded(fault, [&] { forward_relay_frame(call, rid, config, own, stop); });
            table->remove_own(rid, serial);
            slots->give_back(key);
        });
    if (!taken) slots->give_back(key);
    return taken;
}

void hand_out(const json::Json& frames, const RelayConfig& config, const util::CancelHandle& stop,
              const std::shared_ptr<InFlight>& table, Workers& workers) {
    size_t requests = 0;
    for (const auto& f : frames) {
        if (!f.is_object()) continue;
        const std::string t = text_field(f, "t", "");
        const std::string rid = text_field(f, "rid", "");
        // Without a usable rid no answer could be addressed, so the frame is skipped in silence.
        if (rid.empty() || rid.size() > kRelayMaxRidBytes) continue;
        if (t == "cancel") {
            table->cancel(rid);
            continue;
        }
        if (t != "req") continue;
        // Only requests with a usable rid count toward the bound. Cancel frames are handled above,
        // so they still work when they come after it.
        if (++requests > kRelayFramesPerPull) {
            workers.refusals.add(rid);
            continue;
        }
        // A request that cannot be read is still submitted, as a failed Result;
        // forward_relay_frame then answers it with err from a worker, so the loop does not wait
        // for that push.
        auto call = read_relay_request(f);
        util::CancelHandle own;
        // The entry must exist before the task is submitted. A quick task could otherwise call
        // remove_own first and leave an entry behind that nothing removes, and a cancel frame
        // later in this batch has to find it.
        const uint64_t serial = table->insert(rid, own);
        bool taken = false;
        if (call && is_event_stream(*call)) {
            taken = start_stream(std::move(call), rid, config, own, stop, table, serial, workers);
        } else {
            taken = workers.forward.try_submit([call = std::move(call), rid, config, own, stop,
                                                table, serial, fault = workers.fault] {
                guarded(fault, [&] { forward_relay_frame(call, rid, config, own, stop); });
                table->remove_own(rid, serial);
            });
        }
        if (taken) continue;
        // The call may already have been moved into the rejected task, but the refusal needs only
        // the rid.
        table->remove_own(rid, serial);
        workers.refusals.add(rid);
    }
}

}  // namespace

Result<RelayRequest> read_relay_request(const json::Json& request) {
    RelayRequest call;
    call.method = text_field(request, "method", "GET");
    if (!is_method_token(call.method)) return fail("非法请求方法");
    call.path = text_field(request, "path", "/");
    // The path is appended directly to the port in the local URL, so it has to begin with a slash:
    // with port 8080, "1/x" would otherwise turn into port 80801.
    if (!call.path.starts_with('/')) call.path.insert(call.path.begin(), '/');
    if (auto it = request.find("headers"); it != request.end() && it->is_object()) {
        // Host and Content-Length describe the phone's own request, not the local one, which has
        // another target and a body decoded from base64.
        for (const auto& [name, value] : it->items()) {
            // A phone's own copy of the relay mark never passes.
            if (!value.is_string() || iequals(name, "host") || iequals(name, "content-length") ||
                iequals(name, kRelayMarkHeader))
                continue;
            call.headers.emplace_back(name, value.get<std::string>());
        }
    }
    if (auto it = request.find("body"); it != request.end() && it->is_string()) {
        if (auto bytes = util::base64_decode(it->get<std::string>())) call.body = std::move(*bytes);
    }
    return call;
}

std::vector<std::string> push_relay_answers(const RelayConfig& config, const json::Json& answer,
                                            const util::CancelHandle& stop) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = trim_slashes(config.origin) + "/api/vz/push";
    req.reach = util::Reach::UserConfigured;  // the relay the user paired with
    req.headers = relay_headers(config);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::write_canonical(json::Json{{"frames", json::Json::array({answer})}});
    req.connect_timeout = 8s;
    req.total_timeout = 20s;
    req.cancel = stop;
    const util::HttpClient client;
    const auto result = client.send(req);
    std::vector<std::string> gone;
    // A failed push and an unreadable reply both give an empty list. Callers therefore go on with
    // the answer unless the relay explicitly names the rid.
    if (!result) return gone;
    auto reply = json::parse(result->body);
    if (!reply || !reply->is_object()) return gone;
    if (auto it = reply->find("gone"); it != reply->end() && it->is_array())
        for (const auto& rid : *it)
            if (rid.is_string()) gone.push_back(rid.get<std::string>());
    return gone;
}

void relay_loop(const RelayConfig& config, util::CancelHandle stop, std::shared_ptr<std::atomic<bool>> online,
                RelayHooks hooks) {
    // A wait hook returns true to end the loop; the default does so when the stop comes during the
    // wait.
    if (!hooks.wait) hooks.wait = [](std::chrono::milliseconds d, const util::CancelHandle& s) { return s.wait_for(d); };
    auto table = std::make_shared<InFlight>();
    std::chrono::milliseconds backoff = kFirstBackoff;
    {
        Workers workers(config, stop, hooks.fault);
        while (!stop.is_cancelled()) {
            util::HttpRequest pull;
            pull.method = "POST";
            pull.url = trim_slashes(config.origin) + "/api/vz/pull";
            pull.reach = util::Reach::UserConfigured;  // the relay the user paired with
            pull.headers = relay_headers(config);
            pull.connect_timeout = 8s;
            pull.total_timeout = 35s;
            pull.max_body_bytes = kRelayPullMaxBytes;
            pull.cancel = stop;
            const util::HttpClient client;
            const auto result = client.send(pull);
            if (stop.is_cancelled()) break;
            if (!result || result->status < 200 || result->status >= 300) {
                online->store(false);
                if (hooks.wait(backoff, stop)) break;
                // Failed pulls in a row wait 2, 4, 8 and then 15 seconds, as 16 is cut to the
                // maximum. One good pull sets the wait back to 2.
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
                continue;
            }
            online->store(true);
            backoff = kFirstBackoff;
            // A reply that is no JSON object or has no frames array is passed over: the relay did
            // answer, so it stays online and the next pull follows without a backoff.
            guarded(hooks.fault, [&] {
                auto reply = json::parse(result->body);
                if (!reply || !reply->is_object()) return;
                auto frames = reply->find("frames");
                if (frames == reply->end() || !frames->is_array()) return;
                hand_out(*frames, config, stop, table, workers);
            });
            if (workers.refusals.wait_below(kRelayRefusalBacklogBytes)) break;
        }
        // Offline is shown before the workers are waited for, which can take a while.
        online->store(false);
        // This has to come before the block ends, since leaving it destroys workers, which waits
        // for their tasks. A wait hook can end the loop without the stop being raised, and then
        // only this call ends the running replays.
        table->cancel_all();
    }  // waits for every forwarding task
    online->store(false);
}

// The caller owns the thread and has to raise stop before joining it. The result may be an empty
// thread, so joinable() must be checked first.
std::thread start_relay_task(RelayConfig config, util::CancelHandle stop,
                             std::shared_ptr<std::atomic<bool>> online, RelayHooks hooks) {
    try {
        return std::thread([config = std::move(config), stop = std::move(stop),
                            online = std::move(online),
                            hooks = std::move(hooks)] { relay_loop(config, stop, online, hooks); });
    } catch (const std::system_error&) {
        return {};  // no thread to spare: the relay stays offline until the next start
    }
}

}  // namespace tq::companion
