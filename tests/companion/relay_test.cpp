// The relay client against a loopback relay stand-in speaking the pull/push
// protocol (queued pull replies, recorded pushes, `gone` answers), with a
// second stand-in playing the local gateway where the replay must land.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "companion/backend.hpp"
#include "companion/gateway.hpp"
#include "companion/relay.hpp"
#include "gateway_fixture.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/model_standin_state.hpp"
#include "support/model_standins.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tq::companion {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr auto kWait = 30s;

// Waits until `done` holds, giving up only once the count of steps taken
// (read under `lock`) has stood still for kWait: a loaded machine slows the
// relay's steps but never stops them, so how long a whole run takes is no
// sign of a fault.
template <class Done>
bool wait_while_moving(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       const long& steps, Done done) {
    for (;;) {
        const long seen = steps;
        if (!cv.wait_for(lock, kWait, [&] { return done() || steps != seen; })) return false;
        if (done()) return true;
    }
}

struct PullReply {
    int status = 200;  // 0: a broken answer
    std::string body;
};

class RelayStandin {
  public:
    RelayStandin() {
        server.on("/api/vz/pull", [this](tq::test::HttpExchange& ex) {
            std::optional<PullReply> next;
            {
                std::lock_guard lock(mu_);
                ++pulls_;
                if (!pulls_queue_.empty()) {  // a quiet poll is no step forward
                    next = pulls_queue_.front();
                    pulls_queue_.pop_front();
                    ++events_;
                }
            }
            cv_.notify_all();
            if (!next) {  // a quiet long poll
                ex.pause(20ms);
                return ex.respond(200, R"({"frames":[]})");
            }
            if (next->status == 0) {  // a peer speaking nonsense: a transport error
                ex.write_raw("nonsense\r\n\r\n");
                return ex.close();
            }
            ex.respond(next->status, next->body);
            {
                std::lock_guard lock(mu_);
                ++events_;  // a long answer is one step, seen at both ends
            }
            cv_.notify_all();
        });
        server.on("/api/vz/push", [this](tq::test::HttpExchange& ex) {
            auto body = json::parse(ex.request().body);
            Json gone = Json::array();
            {
                std::lock_guard lock(mu_);
                ++events_;
                if (body) pushed_.push_back((*body)["frames"][0]);
                if (body && gone_rids_.count((*body)["frames"][0]["rid"].get<std::string>())) gone.push_back((*body)["frames"][0]["rid"]);
            }
            cv_.notify_all();
            ex.respond(200, json::write_compact(Json{{"gone", gone}}));
        });
    }
    void queue(PullReply reply) {
        std::lock_guard lock(mu_);
        pulls_queue_.push_back(std::move(reply));
    }
    void queue_frames(const Json& frames) { queue({200, json::write_compact(Json{{"frames", frames}})}); }
    void mark_gone(const std::string& rid) {
        std::lock_guard lock(mu_);
        gone_rids_.insert(rid);
    }
    // Pushed frames once one of type `t` for `rid` has arrived.
    std::vector<Json> frames_until(const std::string& rid, const std::string& t) {
        std::unique_lock lock(mu_);
        wait_while_moving(lock, cv_, events_, [&] {
            for (const auto& f : pushed_)
                if (f["rid"] == rid && f["t"] == t) return true;
            return false;
        });
        std::vector<Json> out;
        for (const auto& f : pushed_)
            if (f["rid"] == rid) out.push_back(f);
        return out;
    }
    void wait_pulls(int n) {
        std::unique_lock lock(mu_);
        wait_while_moving(lock, cv_, events_, [&] { return pulls_ >= n; });
    }
    std::vector<Json> pushed() {
        std::lock_guard lock(mu_);
        return pushed_;
    }
    // Waits until `done` holds for the frames pushed so far.
    bool wait_pushed(const std::function<bool(const std::vector<Json>&)>& done) {
        std::unique_lock lock(mu_);
        return wait_while_moving(lock, cv_, events_, [&] { return done(pushed_); });
    }
    // The body bytes pushed for `rid` so far, once they hold `needle`.
    std::string body_until(const std::string& rid, std::string_view needle) {
        std::string body;
        std::unique_lock lock(mu_);
        wait_while_moving(lock, cv_, events_, [&] {
            body.clear();
            for (const auto& f : pushed_)
                if (f["rid"] == rid && f["t"] == "data")
                    body += *util::base64_decode(f["b64"].get<std::string>());
            return body.find(needle) != std::string::npos;
        });
        return body;
    }

    tq::test::HttpTestServer server;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<PullReply> pulls_queue_;
    std::vector<Json> pushed_;
    std::set<std::string> gone_rids_;
    int pulls_ = 0;
    long events_ = 0;  // queued pulls begun and answered, pushes taken
};

class RelayTest : public ::testing::Test {
  protected:
    void start(RelayHooks hooks = {}) {
        RelayConfig config{"link-id", "secret", relay.server.url("/") + "/", local.port(), "mark-1"};
        loop = std::thread([this, config, hooks] { relay_loop(config, stop, online, hooks); });
    }
    void TearDown() override {
        stop.cancel();
        if (loop.joinable()) loop.join();
        local.stop();
        relay.server.stop();
    }
    RelayStandin relay;
    tq::test::HttpTestServer local;
    util::CancelHandle stop;
    std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(false);
    std::thread loop;
};

TEST_F(RelayTest, ReplaysRequestsOnTheLocalGatewayAndPushesTheAnswer) {
    local.on_any([](tq::test::HttpExchange& ex) {
        ex.respond(ex.request().path == "/api/hello" ? 401 : 200, R"({"ok":false})",
                   {{"Content-Type", "application/json"}, {"X-Bad", "caf\xc3\xa9"}});
    });
    const std::string bytes("\x00\x01\xff" "body", 7);
    relay.queue_frames(Json::array({
        {{"t", "req"}, {"rid", "bare"}},
        {{"t", "req"}, {"rid", "noslash"}, {"path", "api/hello?x=1"}},
        {{"t", "req"},
         {"rid", "full"},
         {"method", "POST"},
         {"path", "/api/chat"},
         {"headers",
          {{"HOST", "evil"}, {"Content-Length", "99"}, {"X-Num", 5}, {"Authorization", "Bearer t"}, {"X-Tavro-Relay", "forged"}}},
         {"body", util::base64_encode(bytes)}},
        {{"t", "req"}, {"rid", "badbody"}, {"method", "PUT"}, {"body", "not base64!"}},
        {{"t", "req"}, {"rid", "badmethod"}, {"method", "GE T"}},
        {{"t", "req"}, {"rid", "empty"}, {"method", ""}},
        {{"t", "nope"}, {"rid", "ignored"}},
        {{"t", "req"}, {"rid", ""}},
    }));
    start();
    for (const char* rid : {"bare", "noslash", "full", "badbody"}) {
        auto frames = relay.frames_until(rid, "end");
        ASSERT_GE(frames.size(), 3u) << rid;
        EXPECT_EQ(frames.front()["t"], "head");
        EXPECT_EQ(frames.front()["headers"]["content-type"], "application/json");
        EXPECT_FALSE(frames.front()["headers"].contains("x-bad"));
        std::string body;
        for (size_t i = 1; i + 1 < frames.size(); ++i) {
            ASSERT_EQ(frames[i]["t"], "data");
            body += *util::base64_decode(frames[i]["b64"].get<std::string>());
        }
        EXPECT_EQ(body, R"({"ok":false})");
        EXPECT_EQ(frames.front()["status"], std::string(rid) == "noslash" ? 401 : 200) << rid;
    }
    for (const char* rid : {"badmethod", "empty"}) {
        auto frames = relay.frames_until(rid, "err");
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], (Json{{"msg", "非法请求方法"}, {"rid", rid}, {"t", "err"}}));
    }
    std::map<std::string, tq::test::RecordedRequest> seen;
    for (const auto& r : local.requests()) seen[r.method + " " + r.target] = r;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen.count("GET /"));
    EXPECT_TRUE(seen.count("GET /api/hello?x=1"));
    const auto& full = seen.at("POST /api/chat");
    EXPECT_EQ(full.body, bytes);
    EXPECT_EQ(full.header("host"), fmt::format("127.0.0.1:{}", local.port()));
    EXPECT_EQ(full.header("authorization"), "Bearer t");
    EXPECT_FALSE(full.header("x-num"));
    // The phone cannot speak for the relay client: only the client's own mark goes through.
    EXPECT_EQ(full.headers.count("x-tavro-relay"), 1u);
    EXPECT_EQ(full.header("x-tavro-relay"), "mark-1");
    EXPECT_EQ(seen.at("PUT /").body, "");
    for (const auto& r : relay.server.requests()) {
        EXPECT_EQ(r.header("x-vz-id"), "link-id");
        EXPECT_EQ(r.header("authorization"), "Bearer secret");
        EXPECT_FALSE(r.header("user-agent"));
    }
    EXPECT_TRUE(online->load());
}

TEST_F(RelayTest, CancelAndGoneEndTheForwarding) {
    std::mutex mu;
    std::condition_variable cv;
    int streaming = 0;
    local.on("/stall", [](tq::test::HttpExchange& ex) { ex.stall(); });
    local.on("/stream", [&](tq::test::HttpExchange& ex) {
        ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
        ex.chunk("data: one\n\n");
        {
            std::lock_guard lock(mu);
            ++streaming;
        }
        cv.notify_all();
        ex.stall();
    });
    relay.mark_gone("gone");
    relay.queue_frames(Json::array({{{"t", "req"}, {"rid", "head"}, {"path", "/stall"}},
                                    {{"t", "req"}, {"rid", "body"}, {"path", "/stream"}},
                                    {{"t", "req"}, {"rid", "gone"}, {"path", "/stream"}}}));
    start();
    relay.frames_until("body", "data");
    relay.frames_until("gone", "head");
    {
        std::unique_lock lock(mu);
        cv.wait_for(lock, kWait, [&] { return streaming == 2; });
    }
    relay.wait_pulls(3);
    relay.queue_frames(Json::array({{{"t", "cancel"}, {"rid", "head"}}, {{"t", "cancel"}, {"rid", "body"}}}));
    auto body = relay.frames_until("body", "end");
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(body[1]["b64"], util::base64_encode("data: one\n\n"));
    stop.cancel();
    loop.join();  // every forwarding task has ended
    for (const auto& f : relay.pushed()) EXPECT_NE(f["rid"], "head") << f;
    auto gone = relay.frames_until("gone", "head");
    EXPECT_EQ(gone.size(), 1u);
    EXPECT_FALSE(online->load());
}

TEST_F(RelayTest, FailedPullsBackOffAndA2xxResetsIt) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::milliseconds> waits;
    local.on_any([](tq::test::HttpExchange& ex) { ex.respond(200, "x"); });
    relay.queue({503, ""});
    for (int i = 0; i < 4; ++i) relay.queue({0, ""});
    relay.queue({200, "not json"});
    relay.queue({200, std::string(kRelayPullMaxBytes + 1, ' ')});
    relay.queue({200, R"({"frames":[{"t":"req","rid":"late"}]})"});
    start({.wait =
               [&](std::chrono::milliseconds d, const util::CancelHandle& s) {
                   {
                       std::lock_guard lock(mu);
                       waits.push_back(d);
                   }
                   cv.notify_all();
                   return s.is_cancelled();
               },
           .fault = {}});
    ASSERT_EQ(relay.frames_until("late", "end").back()["t"], "end");
    std::lock_guard lock(mu);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 15s, 15s, 2s}));
    EXPECT_EQ(local.requests().size(), 1u);  // nothing from the bad replies was forwarded
}

TEST_F(RelayTest, AStopDuringBackOffEndsTheLoopOffline) {
    relay.queue({200, R"({"frames":[]})"});
    relay.queue({503, ""});
    start();  // the real wait: 2 s, cut short by the stop
    relay.wait_pulls(2);
    stop.cancel();
    loop.join();
    EXPECT_FALSE(online->load());
}

// A phone outside the LAN: pairing, a chat and its event stream go through the
// relay stand-in to the real gateway, whose desktop backend asks the model
// stand-in. The relay client adds no Origin, so the gateway takes its posts.
// The status of the "head" pushed for each rid that has its "end".
std::map<std::string, int> ended_with(const std::vector<Json>& pushed) {
    std::map<std::string, int> head, out;
    for (const auto& f : pushed) {
        if (f["t"] == "head") head[f["rid"]] = f["status"];
        if (f["t"] == "end") out[f["rid"]] = head.count(f["rid"]) ? head[f["rid"]] : 0;
    }
    return out;
}

Json get_frame(const std::string& rid, const std::string& path) {
    return Json{{"t", "req"}, {"rid", rid}, {"method", "GET"}, {"path", path}};
}

// Open event streams do not take the request workers: with every stream
// slot held, requests are still answered; streams past a device's share or
// the total, and frames past a pull's share, get a 503 rather than silence.
TEST_F(RelayTest, EventStreamsRunApartFromRequestsAndEveryFrameIsAnswered) {
    local.on("/api/events", [](tq::test::HttpExchange& ex) {
        ex.begin_stream(200, {{"Content-Type", "text/event-stream"}});
        ex.write_raw("event: hello\ndata: {}\n\n");
        ex.stall();
    });
    local.on_any([](tq::test::HttpExchange& ex) { ex.respond(200, R"({"ok":true})"); });
    start();

    Json frames = Json::array();
    const size_t devices = kRelayStreams / kRelayStreamsPerDevice;
    for (size_t d = 0; d < devices; ++d)
        for (size_t k = 0; k < kRelayStreamsPerDevice; ++k)
            frames.push_back(get_frame(fmt::format("s{}-{}", d, k), fmt::format("/api/events?token=dev{}", d)));
    relay.queue_frames(frames);
    ASSERT_TRUE(relay.wait_pushed([&](const std::vector<Json>& pushed) {
        size_t heads = 0;
        for (const auto& f : pushed) heads += f["t"] == "head" && f["status"] == 200;
        return heads == kRelayStreams;
    }));

    frames = Json::array();
    frames.push_back(get_frame("s0-extra", "/api/events?token=dev0"));                  // past the device's share
    frames.push_back(get_frame("new-device", "/api/events?token=another"));           // past the total
    for (size_t i = 0; i < kRelayWorkers; ++i) frames.push_back(get_frame(fmt::format("p{}", i), "/api/ping"));
    relay.queue_frames(frames);
    ASSERT_TRUE(relay.wait_pushed([&](const std::vector<Json>& pushed) {
        return ended_with(pushed).size() == kRelayWorkers + 2;
    }));
    auto ended = ended_with(relay.pushed());
    EXPECT_EQ(ended["s0-extra"], 503);
    EXPECT_EQ(ended["new-device"], 503);
    for (size_t i = 0; i < kRelayWorkers; ++i) EXPECT_EQ(ended[fmt::format("p{}", i)], 200) << i;

    // A pull of more frames than one pull may replay: every one is answered.
    constexpr size_t kMany = kRelayFramesPerPull + 36;
    frames = Json::array();
    for (size_t i = 0; i < kMany; ++i) frames.push_back(get_frame(fmt::format("q{}", i), "/api/ping"));
    relay.queue_frames(frames);
    ASSERT_TRUE(relay.wait_pushed([&](const std::vector<Json>& pushed) {
        size_t n = 0;
        for (const auto& [rid, status] : ended_with(pushed)) n += rid.starts_with("q");
        return n == kMany;
    }));
    ended = ended_with(relay.pushed());
    for (size_t i = kRelayFramesPerPull; i < kMany; ++i) EXPECT_EQ(ended[fmt::format("q{}", i)], 503) << i;
}

// A relay that never answers a push cannot hold the stop, and nothing is
// pushed once the stop is given.
TEST(RelayStop, ARelayHoldingItsAnswersDoesNotHoldTheStop) {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    int after_stop = 0;
    bool stopping = false;
    bool served = false;
    tq::test::HttpTestServer relay;
    relay.on("/api/vz/pull", [&](tq::test::HttpExchange& ex) {
        {
            std::lock_guard lock(mu);
            if (!std::exchange(served, true)) {
                Json frames = Json::array({get_frame("events", "/api/events?token=t"), get_frame("ping", "/api/ping")});
                return ex.respond(200, json::write_compact(Json{{"frames", frames}}));
            }
        }
        ex.pause(20ms);
        ex.respond(200, R"({"frames":[]})");
    });
    relay.on("/api/vz/push", [&](tq::test::HttpExchange& ex) {
        {
            std::lock_guard lock(mu);
            if (stopping) ++after_stop;
            ++held;
        }
        cv.notify_all();
        ex.stall();
    });
    tq::test::HttpTestServer local;
    local.on("/api/events", [](tq::test::HttpExchange& ex) {
        ex.begin_stream(200, {{"Content-Type", "text/event-stream"}});
        while (!ex.client_gone() && ex.pause(20ms)) ex.write_raw(": keep-alive\n\n");
    });
    local.on_any([](tq::test::HttpExchange& ex) { ex.respond(200, R"({"ok":true})"); });

    util::CancelHandle stop;
    auto online = std::make_shared<std::atomic<bool>>(false);
    auto loop = std::async(std::launch::async, [&] {
        relay_loop({"link-id", "secret", relay.url("/"), local.port(), ""}, stop, online);
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return held == 2; }));  // both answers' heads are held
        stopping = true;
    }
    stop.cancel();
    // A push may take 20 s to time out; the stop must not wait for it.
    EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
    loop.wait();
    std::lock_guard lock(mu);
    EXPECT_EQ(after_stop, 0);
    relay.stop();
    local.stop();
}

TEST(RelayEndToEnd, PairsChatsAndStreamsThroughTheRelay) {
    tq::test::CommandHarness h;
    tq::test::ModelStandin models;
    ASSERT_TRUE(tq::test::use_model_standin(h.state(), models));
    h.state().settings.lock()->workspace_root = (h.root() / "ws").string();
    auto started = start_companion_gateway("127.0.0.1:0", h.state().companion, make_desktop_backend(h.state()));
    ASSERT_TRUE(started) << started.error();
    const auto port = static_cast<uint16_t>(std::stoi(started->substr(started->rfind(':') + 1)));
    RelayStandin relay;
    util::CancelHandle stop;
    auto online = std::make_shared<std::atomic<bool>>(false);
    std::thread loop([&] { relay_loop({"link-id", "secret", relay.server.url("/"), port, ""}, stop, online); });
    struct End {
        std::function<void()> fn;
        ~End() { fn(); }
    } end{[&] {
        stop.cancel();
        loop.join();
        (void)stop_companion_gateway(*h.state().companion);
        wait_for_connections(*h.state().companion);
    }};
    auto post = [](const std::string& rid, const std::string& path, const Json& body, const std::string& token = {}) {
        Json headers = {{"Content-Type", "application/json"}};
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        return Json{{"t", "req"}, {"rid", rid}, {"method", "POST"}, {"path", path}, {"headers", headers},
                    {"body", util::base64_encode(json::write_compact(body))}};
    };

    const std::string code = h.ok("companion_create_pair_code")["activePairCode"];
    relay.queue_frames(Json::array({post("pair", "/api/pair", {{"code", code}, {"deviceName", "远程手机"}})}));
    relay.frames_until("pair", "end");
    auto paired = json::parse(relay.body_until("pair", ""));
    ASSERT_TRUE(paired && (*paired)["ok"] == true) << relay.body_until("pair", "");
    const std::string token = (*paired)["token"];

    relay.queue_frames(Json::array({{{"t", "req"}, {"rid", "events"}, {"path", "/api/events?token=" + token}}}));
    EXPECT_NE(relay.body_until("events", "event: hello\n").find("event: hello\n"), std::string::npos);

    models.script(tq::test::Shape::chat, {tq::test::ModelScript{.text = "经中继的回答"}});
    relay.queue_frames(Json::array({post("chat", "/api/chat", {{"text", "你好"}, {"msgId", "m_1_abcdef"}}, token)}));
    const auto chat_frames = relay.frames_until("chat", "end");
    ASSERT_FALSE(chat_frames.empty());
    EXPECT_EQ(chat_frames.front()["status"], 200);
    auto reply = json::parse(relay.body_until("chat", "经中继的回答"));
    ASSERT_TRUE(reply && (*reply)["ok"] == true);
    EXPECT_EQ((*reply)["session"]["turns"].back()["text"], "经中继的回答");

    // The turn's live events reach the phone through the same relay.
    const std::string events = relay.body_until("events", "event: chat:done\n");
    EXPECT_NE(events.find("event: chat:delta\n"), std::string::npos) << events;
    EXPECT_NE(events.find("经中继的回答"), std::string::npos) << events;
    EXPECT_NE(events.find("event: chat:done\n"), std::string::npos) << events;
    EXPECT_TRUE(online->load());
}

// A rid longer than any the relay chooses is no request id: the frame is
// ignored like one without a rid, so it neither runs nor is kept.
TEST_F(RelayTest, AFrameWithAnOverlongRidIsIgnored) {
    std::mutex mu;
    std::vector<std::string> paths;
    local.on_any([&](tq::test::HttpExchange& ex) {
        {
            std::lock_guard lock(mu);
            paths.push_back(ex.request().path);
        }
        ex.respond(200, "{}");
    });
    start();
    const std::string over(kRelayMaxRidBytes + 1, 'o');
    const std::string longest(kRelayMaxRidBytes, 'r');
    relay.queue_frames(Json::array({{{"t", "req"}, {"rid", over}, {"path", "/over"}}}));
    relay.queue_frames(Json::array({{{"t", "req"}, {"rid", longest}, {"path", "/kept"}}}));
    ASSERT_EQ(relay.frames_until(longest, "end").back()["t"], "end");
    for (const auto& f : relay.pushed()) EXPECT_NE(f["rid"], over);
    std::lock_guard lock(mu);
    EXPECT_EQ(paths, std::vector<std::string>{"/kept"});
}

// Refusals waiting to be pushed are counted by what they hold: a pull of
// long rids holds the next pull off before their number would.
TEST(RelayBacklog, RefusalsOfLongRidsHoldOffTheNextPull) {
    constexpr int kRefused =
        2000;  // 2000 rids of 128 bytes: over the byte bound, under any count of thousands
    // Declared before the servers: their handlers may still be finishing
    // when the servers stop.
    std::mutex mu;
    std::condition_variable cv;
    int pulls = 0, stalled = 0;
    long pushes = 0;
    bool released = false;
    tq::test::HttpTestServer local, relay;
    local.on_any([](tq::test::HttpExchange& ex) { ex.respond(200, "{}"); });
    relay.on("/api/vz/pull", [&](tq::test::HttpExchange& ex) {
        int n = 0;
        {
            std::lock_guard lock(mu);
            n = pulls++;
        }
        cv.notify_all();
        if (n > 0) {
            ex.pause(20ms);
            return ex.respond(200, R"({"frames":[]})");
        }
        Json frames = Json::array();
        for (int i = 0; i < static_cast<int>(kRelayFramesPerPull) + kRefused; ++i)
            frames.push_back(
                {{"t", "req"}, {"rid", fmt::format("{:0>128}", i)}, {"path", "/api/ping"}});
        ex.respond(200, json::write_compact(Json{{"frames", frames}}));
    });
    relay.on("/api/vz/push", [&](tq::test::HttpExchange& ex) {
        auto body = json::parse(ex.request().body);
        const bool refusal =
            body && (*body)["frames"][0]["t"] == "head" && (*body)["frames"][0]["status"] == 503;
        {
            std::lock_guard lock(mu);
            ++pushes;
        }
        cv.notify_all();
        if (refusal) {
            std::unique_lock lock(mu);
            ++stalled;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        ex.respond(200, R"({"gone":[]})");
    });
    util::CancelHandle stop;
    auto online = std::make_shared<std::atomic<bool>>(false);
    std::thread loop([&] {
        relay_loop({"link-id", "secret", relay.url("/"), local.port(), ""}, stop, online);
    });
    auto release = [&] {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    };
    struct End {
        std::function<void()> fn;
        ~End() { fn(); }
    } end{[&] {
        release();
        stop.cancel();
        loop.join();
    }};

    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return stalled > 0; }));
    // The refusal thread is stuck on its first push: the loop waits.
    EXPECT_FALSE(cv.wait_for(lock, 500ms, [&] { return pulls > 1; }));
    lock.unlock();
    release();
    lock.lock();
    // Hundreds of refusals are pushed before the backlog falls under its
    // bound: the pull waits on them, however long they take.
    EXPECT_TRUE(wait_while_moving(lock, cv, pushes, [&] { return pulls > 1; }));
}

// A hostile relay: a few pulls carrying hundreds of request frames each,
// and pushes for answers that never get a reply until the test lets go.
// Refusals (503 answers) are taken at once, so the test can see them.
class FloodRelay {
  public:
    FloodRelay(int flood_pulls, int frames_per_pull) {
        server.on("/api/vz/pull", [this, flood_pulls, frames_per_pull](tq::test::HttpExchange& ex) {
            int n = 0;
            {
                std::lock_guard lock(mu_);
                n = pulls_++;
                if (n < flood_pulls) ++events_;  // a quiet poll is no step forward
            }
            cv_.notify_all();
            if (n >= flood_pulls) {
                ex.pause(20ms);
                return ex.respond(200, R"({"frames":[]})");
            }
            Json frames = Json::array();
            for (int i = 0; i < frames_per_pull; ++i)
                frames.push_back({{"t", "req"}, {"rid", fmt::format("f{}-{}", n, i)}, {"path", "/api/ping"}});
            ex.respond(200, json::write_compact(Json{{"frames", frames}}));
        });
        server.on("/api/vz/push", [this](tq::test::HttpExchange& ex) {
            auto body = json::parse(ex.request().body);
            const Json f = body ? (*body)["frames"][0] : Json();
            const std::string rid = f.value("rid", "");
            std::unique_lock lock(mu_);
            ++events_;
            if (f["t"] == "head" && f["status"] == 503) refused_.insert(rid);
            if (refused_.count(rid)) {
                refusal_frames_[rid].push_back(f);
                lock.unlock();
                cv_.notify_all();
                return ex.respond(200, R"({"gone":[]})");
            }
            ++stalled_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
            lock.unlock();
            ex.respond(200, json::write_compact(Json{{"gone", {rid}}}));
        });
    }
    ~FloodRelay() { release(); }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock lock(mu_);
        return wait_while_moving(lock, cv_, events_, done);
    }
    int pulls() const { return pulls_; }
    int stalled() const { return stalled_; }
    // Rids whose 503 answer was pushed whole (call with the lock held, as
    // wait_for's condition is).
    std::vector<std::vector<Json>> whole_refusals_locked() const {
        std::vector<std::vector<Json>> out;
        for (const auto& [rid, frames] : refusal_frames_)
            if (!frames.empty() && frames.back()["t"] == "end") out.push_back(frames);
        return out;
    }

    tq::test::HttpTestServer server;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<int> pulls_ = 0;
    std::atomic<int> stalled_ = 0;
    bool released_ = false;
    long events_ = 0;  // flood pulls and pushes taken
    std::set<std::string> refused_;
    std::map<std::string, std::vector<Json>> refusal_frames_;
};

// This process's threads but the stand-ins' (how many of theirs are still
// closing a connection depends on the scheduler, not on the relay client),
// by name.
std::vector<std::string> own_threads() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(e.path() / "comm"), name);
        if (name != tq::test::kStandinThreadName) names.push_back(name);
    }
    return names;
}

size_t thread_count() { return own_threads().size(); }

class RelayFloodTest : public companion::test::GatewayTest {};

// Speed and memory of the flood are measured in the relay bench; here the
// bound on threads and the answers are checked.
TEST_F(RelayFloodTest, AFloodWithStalledPushesStaysBoundedAndTheGatewayKeepsAnswering) {
    constexpr int kFloodPulls = 10;
    constexpr int kFramesPerPull = 250;
    FloodRelay relay(kFloodPulls, kFramesPerPull);
    const size_t threads_before = thread_count();
    util::CancelHandle stop;
    auto online = std::make_shared<std::atomic<bool>>(false);
    std::thread loop([&] { relay_loop({"link-id", "secret", relay.server.url("/"), port, ""}, stop, online); });
    struct End {
        std::function<void()> fn;
        ~End() { fn(); }
    } end{[&] {
        relay.release();
        stop.cancel();
        loop.join();
    }};

    // Every worker is held by a stalled push, and the loop still pulls on
    // past the flood: handing out never waits for a worker.
    ASSERT_TRUE(relay.wait_for([&] { return relay.stalled() >= static_cast<int>(kRelayWorkers); }));
    ASSERT_TRUE(relay.wait_for([&] { return relay.pulls() > kFloodPulls + 1; }));
    EXPECT_EQ(relay.stalled(), static_cast<int>(kRelayWorkers));

    // What the workers cannot take is answered 503 at once.
    std::vector<Json> refusal;
    ASSERT_TRUE(relay.wait_for([&] {
        auto whole = relay.whole_refusals_locked();
        if (!whole.empty()) refusal = whole.front();
        return !whole.empty();
    }));
    ASSERT_EQ(refusal.size(), 3u);
    EXPECT_EQ(refusal[0]["status"], 503);
    EXPECT_EQ(*util::base64_decode(refusal[1]["b64"].get<std::string>()),
              json::write_canonical(Json{{"error", kRelayBusy}, {"ok", false}}));

    // Once the gateway has closed the stalled workers' connections, the
    // threads are the loop's bounded few and the stand-in's stalled pushes.
    {
        std::unique_lock lock(hub().connections_mu);
        ASSERT_TRUE(hub().connections_cv.wait_for(lock, kWait, [&] { return hub().connections == 0; }));
    }
    // The loop, its workers and the refusal thread, and at most the relayed
    // requests' share of gateway threads: one that has let its connection go
    // may still be on its way out, and how many are depends on the scheduler.
    // None of it follows the flood's 2,500 frames. The stand-in's own
    // threads are not counted.
    EXPECT_LE(thread_count(), threads_before + kRelayWorkers + 2 + kMaxRelayedHandlers)
        << fmt::format("{}", fmt::join(own_threads(), ", "));
    // The phones on the LAN are still served.
    EXPECT_EQ(get("/api/ping").status, 200);
}

}  // namespace
}  // namespace tq::companion
