#include "companion/relay.hpp"

#include <map>
#include <system_error>
#include <mutex>

#include <fmt/format.h>

#include "companion/hub.hpp"
#include "util/encoding.hpp"
#include "util/http_client.hpp"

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

    uint64_t insert(const std::string& rid, util::CancelHandle cancel) {
        std::lock_guard lock(mu);
        entries[rid] = Entry{std::move(cancel), ++next_serial};
        return next_serial;
    }
    void cancel(const std::string& rid) {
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
            taken.swap(entries);
        }
        for (auto& [rid, entry] : taken) entry.cancel.cancel();
    }
};

std::string trim_slashes(std::string origin) {
    while (origin.ends_with('/')) origin.pop_back();
    return origin;
}

std::vector<std::pair<std::string, std::string>> relay_headers(const RelayConfig& config) {
    return {{"X-Vz-Id", config.link_id}, {"Authorization", fmt::format("Bearer {}", config.secret)}};
}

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
void forward_relay_frame(const json::Json& request, const std::string& rid, const RelayConfig& config,
                         const util::CancelHandle& own_cancel, const util::CancelHandle& stop) {
    auto call = read_relay_request(request);
    if (!call) {
        auto err = frame("err", rid);
        err["msg"] = call.error();
        (void)push_relay_answers(config, err);
        return;
    }
    util::HttpRequest local;
    local.method = std::move(call->method);
    local.url = fmt::format("http://127.0.0.1:{}{}", config.port, call->path);
    local.connect_timeout = 3s;
    local.proxy = util::ProxyChoice::direct();
    local.headers = std::move(call->headers);
    // Only this process's own mark says a request came through the relay.
    if (!config.mark.empty()) local.headers.emplace_back(std::string(kRelayMarkHeader), config.mark);
    local.body = std::move(call->body);

    // Either signal ends the replay; both are latched, so one raised while
    // nobody waits is still seen at the next check.
    util::CancelHandle abort;
    auto on_stop = stop.on_cancel([abort]() mutable { abort.cancel(); });
    auto on_own = own_cancel.on_cancel([abort]() mutable { abort.cancel(); });
    if (abort.is_cancelled()) return;
    local.cancel = abort;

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
        gone = names_rid(push_relay_answers(config, head), rid);
        return !gone && !abort.is_cancelled();
    };
    local.on_body = [&](std::string_view chunk) {
        if (abort.is_cancelled()) return false;
        if (chunk.empty()) return true;
        auto data = frame("data", rid);
        data["b64"] = util::base64_encode(chunk);
        gone = names_rid(push_relay_answers(config, data), rid);
        return !gone && !abort.is_cancelled();
    };
    const util::HttpClient client;
    const auto result = client.send(local);
    if (gone) return;
    if (!head_sent) {
        if (abort.is_cancelled()) return;
        auto err = frame("err", rid);
        err["msg"] = fmt::format("本地伴侣转发失败: {}", result ? std::string("no answer") : result.error().message);
        (void)push_relay_answers(config, err);
        return;
    }
    if (!result && !abort.is_cancelled() && result.error().kind != util::HttpErrorKind::Cancelled) {
        auto err = frame("err", rid);
        err["msg"] = result.error().message;
        (void)push_relay_answers(config, err);
        return;
    }
    (void)push_relay_answers(config, frame("end", rid));
}

// A request the workers cannot take is answered 503 right away, so the
// phone hears why instead of waiting for the relay to give up.
void refuse_relay_frame(const std::string& rid, const RelayConfig& config, const util::CancelHandle& stop) {
    auto head = frame("head", rid);
    head["status"] = 503;
    head["headers"] = json::Json{{"content-type", "application/json; charset=utf-8"}};
    if (stop.is_cancelled() || names_rid(push_relay_answers(config, head), rid)) return;
    auto data = frame("data", rid);
    data["b64"] = util::base64_encode(json::write_canonical(error_reply_body()));
    if (stop.is_cancelled() || names_rid(push_relay_answers(config, data), rid)) return;
    (void)push_relay_answers(config, frame("end", rid));
}

// The workers of one loop: forwarding, and a single one for the 503s. Both
// finish what they hold when the loop ends (a stopped task ends at once).
struct Workers {
    util::BoundedWorkers forward{kRelayWorkers, kRelayQueue};
    util::BoundedWorkers refuse{1, kRelayWorkers + kRelayQueue};
};

void hand_out(const json::Json& frames, const RelayConfig& config, const util::CancelHandle& stop,
              const std::shared_ptr<InFlight>& table, Workers& workers) {
    const size_t n = std::min(frames.size(), kRelayFramesPerPull);
    for (size_t i = 0; i < n; ++i) {
        const auto& f = frames[i];
        if (!f.is_object()) continue;
        const std::string t = text_field(f, "t", "");
        const std::string rid = text_field(f, "rid", "");
        if (rid.empty()) continue;
        if (t == "cancel") {
            table->cancel(rid);
        } else if (t == "req") {
            util::CancelHandle own;
            const uint64_t serial = table->insert(rid, own);
            const bool taken = workers.forward.try_submit([f, rid, config, own, stop, table, serial] {
                forward_relay_frame(f, rid, config, own, stop);
                table->remove_own(rid, serial);
            });
            if (taken) continue;
            table->remove_own(rid, serial);
            // When even the refusals are backed up, the relay times the request out itself.
            (void)workers.refuse.try_submit([rid, config, stop] { refuse_relay_frame(rid, config, stop); });
        }
    }
}

}  // namespace

Result<RelayRequest> read_relay_request(const json::Json& request) {
    RelayRequest call;
    call.method = text_field(request, "method", "GET");
    if (!is_method_token(call.method)) return fail("非法请求方法");
    call.path = text_field(request, "path", "/");
    if (!call.path.starts_with('/')) call.path.insert(call.path.begin(), '/');
    if (auto it = request.find("headers"); it != request.end() && it->is_object()) {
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

std::vector<std::string> push_relay_answers(const RelayConfig& config, const json::Json& answer) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = trim_slashes(config.origin) + "/api/vz/push";
    req.headers = relay_headers(config);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::write_canonical(json::Json{{"frames", json::Json::array({answer})}});
    req.connect_timeout = 8s;
    req.total_timeout = 20s;
    const util::HttpClient client;
    const auto result = client.send(req);
    std::vector<std::string> gone;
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
    if (!hooks.wait) hooks.wait = [](std::chrono::milliseconds d, const util::CancelHandle& s) { return s.wait_for(d); };
    auto table = std::make_shared<InFlight>();
    std::chrono::milliseconds backoff = kFirstBackoff;
    {
        Workers workers;
        while (!stop.is_cancelled()) {
            util::HttpRequest pull;
            pull.method = "POST";
            pull.url = trim_slashes(config.origin) + "/api/vz/pull";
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
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
                continue;
            }
            online->store(true);
            backoff = kFirstBackoff;
            auto reply = json::parse(result->body);
            if (!reply || !reply->is_object()) continue;
            auto frames = reply->find("frames");
            if (frames == reply->end() || !frames->is_array()) continue;
            hand_out(*frames, config, stop, table, workers);
        }
        online->store(false);
        table->cancel_all();
    }  // waits for every forwarding task
    online->store(false);
}

std::thread start_relay_task(RelayConfig config, util::CancelHandle stop, std::shared_ptr<std::atomic<bool>> online) {
    try {
        return std::thread([config = std::move(config), stop = std::move(stop), online = std::move(online)] {
            relay_loop(config, stop, online);
        });
    } catch (const std::system_error&) {
        return {};  // no thread to spare: the relay stays offline until the next start
    }
}

}  // namespace tq::companion
