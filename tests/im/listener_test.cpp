// The webhook listener over raw sockets: framing, the check pipeline and its
// replies byte for byte, and the admission of slow clients.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "agents/event_recorder.hpp"
#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "fixture.hpp"
#include "util/text.hpp"

using namespace tq;
using json::Json;

namespace {

class Listener : public test::ImTest {
  protected:
    void SetUp() override {
        ImTest::SetUp();
        approvals::AgentBridge b;
        b.run_bot = [this](core::AppState&, approvals::BotRunRequest req) {
            std::lock_guard lock(mutex_);
            prompts_.push_back(req.user_text);
            approvals::BotRunOutcome o;
            o.kind = approvals::BotRunOutcome::Kind::finished;
            o.text = "done";
            return o;
        };
        approvals::install_agent_bridge(b);
        ASSERT_TRUE(core::dpapi_encrypt_secret(state().secrets, "im_secret:ch", "tok"));
        h_.ok("im_channel_save", {{"input", {{"id", "off"}, {"name", "Off"}, {"kind", "wecom"}, {"enabled", false}}}});
        port_ = channel_with_listener({{"id", "ch"}, {"name", "Ch"}, {"kind", "generic_webhook"},
                                       {"allowedSenders", {"alice", "bob"}}});
    }

    size_t prompts() {
        std::lock_guard lock(mutex_);
        return prompts_.size();
    }

    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> prompts_;
};

std::string reply(int status, const char* reason, const std::string& body) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       status, reason, body.size(), body);
}

}  // namespace

TEST_F(Listener, PipelineAnswersInOrder) {
    const std::string tok = "X-Tavro-Token: tok\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string expected;
    };
    const Case cases[] = {
        {"method first", "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         reply(405, "Method Not Allowed", R"({"error":"POST only"})")},
        {"no channel id", test::post_request("/webhook/", "{}"),
         reply(404, "Not Found", R"({"error":"use /webhook/<channel_id>"})")},
        {"blank channel id", test::post_request("/webhook/%20", "{}"),
         reply(404, "Not Found", R"({"error":"channel not found or disabled"})")},
        // A blank inside the request line is no HTTP request.
        {"raw blank in the target", test::post_request("/webhook/ x", "{}"),
         reply(400, "Bad Request", R"({"error":"bad request"})")},
        {"other path", test::post_request("/hook/ch", "{}"),
         reply(404, "Not Found", R"({"error":"use /webhook/<channel_id>"})")},
        {"percent kept", test::post_request("/webhook/c%68", "{}"),
         reply(404, "Not Found", R"({"error":"channel not found or disabled"})")},
        {"disabled", test::post_request("/webhook/off", "{}"),
         reply(404, "Not Found", R"({"error":"channel not found or disabled"})")},
        {"bad json", test::post_request("/webhook/ch?x=1", "{oops"),
         reply(400, "Bad Request", R"({"error":"invalid json"})")},
        {"no token", test::post_request("/webhook/ch", R"({"text":"hi"})"),
         reply(403, "Forbidden", R"({"error":"invalid webhook token"})")},
        {"wrong token", test::post_request("/webhook/ch", R"({"text":"hi","token":"tok2"})"),
         reply(403, "Forbidden", R"({"error":"invalid webhook token"})")},
        {"encrypted, no key", test::post_request("/webhook/ch", R"({"encrypt":"abc"})", tok),
         reply(403, "Forbidden", R"({"error":"decrypt failed","ok":false})")},
        {"challenge", test::post_request("/webhook/ch", R"({"challenge":"c-1"})", tok),
         reply(200, "OK", R"({"challenge":"c-1"})")},
        {"allowlist", test::post_request("/webhook/ch", R"({"sender":"eve","text":"hi"})", tok),
         reply(403, "Forbidden", R"({"error":"sender not in channel allowlist","sender":"eve"})")},
        {"empty text", test::post_request("/webhook/ch", R"({"sender":"Alice","text":"  "})", tok),
         reply(200, "OK", R"({"ignored":true,"ok":true})")},
        // Tunnels and proxies log URLs: a token there is never read.
        {"token in the query",
         test::post_request("/webhook/ch?token=tok", R"({"sender":"alice","text":"q"})"),
         reply(403, "Forbidden",
               json::write_compact(
                   Json{{"error", "invalid webhook token"}, {"hint", im::kUrlTokenHint}}))},
        {"queued",
         test::post_request("/webhook/ch?x=1",
                            R"({"sender":"alice","chatId":"a/b","text":"hi","id":"m1"})", tok),
         reply(200, "OK",
               fmt::format(R"({{"chatId":"a/b","ok":true,"queued":true,"session":"{}"}})",
                           im::im_session_key("ch", "a/b")))},
        {"duplicate",
         test::post_request("/webhook/ch",
                            R"({"sender":"bob","chatId":"x","text":"other","id":"m1"})", tok),
         reply(200, "OK", R"({"duplicate":true,"ok":true})")},
        {"unknown card press",
         test::post_request("/webhook/ch", R"({"sender":"bob","action":{"value":"qx:zz:yy"}})",
                            tok),
         reply(
             200, "OK",
             fmt::format(R"({{"chatId":"","ok":true,"queued":true,"session":"im:ch:default"}})"))},
    };
    for (const auto& c : cases) EXPECT_EQ(test::raw_exchange(port_, {{c.request}}), c.expected) << c.name;
    ASSERT_TRUE(test::eventually([&] { return prompts() == 2; }));
    // Two sessions, run in parallel: in either order.
    std::vector<std::string> got;
    {
        std::lock_guard lock(mutex_);
        got = prompts_;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"【外部 IM 通道指令（发送人：alice）】\nhi",
                                             "【外部 IM 通道指令（发送人：bob）】\n【IM 卡片回传】qx:zz:yy"}));
    EXPECT_EQ(h_.ok("im_webhook_status")["receivedCount"], 2);
}

// A platform still set up with the token in the URL is refused; the user
// learns once where the token goes now, and the log says it once.
TEST_F(Listener, ATokenLeftInTheUrlIsExplainedOnce) {
    test::ScopedRecorder events;
    const std::string refused = reply(
        403, "Forbidden",
        json::write_compact(Json{{"error", "invalid webhook token"}, {"hint", im::kUrlTokenHint}}));
    for (const char* target :
         {"/webhook/ch?token=tok", "/webhook/ch?x=1&token=wrong", "/webhook/ch?token=tok"})
        EXPECT_EQ(test::raw_exchange(
                      port_, {{test::post_request(target, R"({"sender":"alice","text":"q"})")}}),
                  refused)
            << target;
    const std::string notice = fmt::format("IM 通道 ch 的请求被拒绝（403）：{}", im::kUrlTokenHint);
    auto seen = events.recorder->events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "chat:notice");
    EXPECT_EQ(seen[0].second["notice"], notice);
    const auto lines = core::read_recent_log_lines(state().data_dir, 500);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with(notice); }),
              1)
        << util::join(lines, "\n");
    EXPECT_EQ(prompts(), 0u);
}

// An entry written as a display name lets nobody in; the user learns once,
// from the first refused sender showing that name, that it must be a user
// name or id. A refused sender whose name matches no entry says nothing.
TEST_F(Listener, AnEntryThatWasADisplayNameIsExplainedOnce) {
    test::ScopedRecorder events;
    const std::string tok = "X-Tavro-Token: tok\r\n";
    const std::string refused =
        reply(403, "Forbidden", R"({"error":"sender not in channel allowlist","sender":"Bob"})");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            test::raw_exchange(
                port_,
                {{test::post_request(
                    "/webhook/ch", R"({"senderNick":"Bob","senderId":"u-9","text":"hi"})", tok)}}),
            refused);
    (void)test::raw_exchange(
        port_, {{test::post_request(
                   "/webhook/ch",
                   R"({"message":{"from":{"id":7,"first_name":"Mallory"},"text":"hi"}})", tok)}});
    const std::string notice =
        "IM 通道 ch "
        "拒绝了显示名为「Bob」的发送人：允许名单条目「bob」与显示名相同，但显示名谁都能取，"
        "不再用于放行；请把该条目改为发送人的用户名或 ID";
    auto seen = events.recorder->events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second["notice"], notice);
    const auto lines = core::read_recent_log_lines(state().data_dir, 500);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with(notice); }),
              1);
    EXPECT_EQ(prompts(), 0u);
}

TEST_F(Listener, FramingLimitsAndPartialBodies) {
    const std::string tok = "Host: 127.0.0.1\r\nX-Tavro-Token: tok\r\n";
    const std::string head = "POST /webhook/ch HTTP/1.1\r\n" + tok;
    const std::string ok_json = R"({"challenge":"z"})";
    const std::string echoed = reply(200, "OK", ok_json);
    const std::string incomplete = reply(400, "Bad Request", R"({"error":"incomplete body"})");
    const std::string bad = reply(400, "Bad Request", R"({"error":"bad request"})");
    const std::string not_implemented =
        reply(501, "Not Implemented", R"({"error":"unsupported transfer coding"})");
    // A request of exactly 256 KiB is read; one byte more is refused.
    auto sized = [&](size_t total) {
        std::string prefix = head + "Content-Length: ";
        std::string body = ok_json;
        for (int digits = 1; digits < 8; ++digits) {
            const size_t body_len = total - prefix.size() - 4 - static_cast<size_t>(digits);
            if (std::to_string(body_len).size() == static_cast<size_t>(digits)) {
                body += std::string(body_len - body.size(), ' ');
                return prefix + std::to_string(body_len) + "\r\n\r\n" + body;
            }
        }
        return std::string();
    };
    struct Case {
        const char* name;
        test::RawExchange ex;
        std::string expected;
    };
    const Case cases[] = {
        {"256 KiB", {{sized(im::kMaxRequestBytes)}}, echoed},
        {"one byte more",
         {{sized(im::kMaxRequestBytes + 1)}},
         reply(413, "Payload Too Large", R"({"error":"body too large"})")},
        // Only space and tab are blanks, a name ends at its colon and a line
        // is never folded: a hop that read these another way would frame
        // another body.
        {"plus length",
         {{head + "Content-Length: +" + std::to_string(ok_json.size()) + "\r\n\r\n" + ok_json}},
         bad},
        {"blank before the colon", {{head + "Content-Length : 17\r\n\r\n" + ok_json}}, bad},
        {"NBSP around the value",
         {{head +
           "Content-Length:\xC2\xA0"
           "17\xC2\xA0\r\n\r\n" +
           ok_json}},
         bad},
        {"ideographic space before the name",
         {{head +
           "\xE3\x80\x80"
           "Content-Length: 17\r\n\r\n" +
           ok_json}},
         bad},
        {"folded under another field",
         {{head + "X-Pad: a\r\n Content-Length: 17\r\n\r\n" + ok_json}},
         bad},
        {"tabs around the value", {{head + "Content-Length:\t17\t\r\n\r\n" + ok_json}}, echoed},
        {"no length",
         {{head + "\r\n" + ok_json}},
         reply(400, "Bad Request", R"({"error":"invalid json"})")},
        {"unreadable length",
         {{head + "Content-Length: 1e6\r\n\r\n" + ok_json}},
         reply(400, "Bad Request", R"({"error":"bad request"})")},
        {"two lengths",
         {{head + "Content-Length: 17\r\nContent-Length: 18\r\n\r\n" + ok_json}},
         reply(400, "Bad Request", R"({"error":"bad request"})")},
        // Fields past what the parser can store (64 KiB), within this
        // listener's larger head limit: a refusal, not an abort.
        {"head field over 64 KiB",
         {{head + "X-Pad: " + std::string(70000, 'a') + "\r\nContent-Length: 17\r\n\r\n" +
           ok_json}},
         reply(431, "Request Header Fields Too Large", R"({"error":"request head too large"})")},
        {"trailer field over 64 KiB",
         {{head + "Transfer-Encoding: chunked\r\n\r\n11\r\n" + ok_json +
           "\r\n0\r\nX: " + std::string(65600, 'a') + "\r\n\r\n"}},
         reply(431, "Request Header Fields Too Large", R"({"error":"request head too large"})")},
        {"chunked",
         {{head + "Transfer-Encoding: chunked\r\n\r\n11\r\n" + ok_json + "\r\n0\r\n\r\n"}},
         reply(400, "Bad Request", R"({"error":"invalid json"})")},
        // Only chunked framing is read: a body in any other coding would be
        // taken as plain.
        {"identity with a length",
         {{head + "Transfer-Encoding: identity\r\nContent-Length: 17\r\n\r\n" + ok_json}},
         not_implemented},
        {"gzip, chunked",
         {{head + "Transfer-Encoding: gzip, chunked\r\n\r\n11\r\n" + ok_json + "\r\n0\r\n\r\n"}},
         not_implemented},
        {"bytes past the length",
         {{head + "Content-Length: " + std::to_string(ok_json.size()) + "\r\n\r\n" + ok_json +
           "garbage"}},
         echoed},
        {"split head",
         {{"POST /webhook/ch HTTP/1.1\r\n", tok + "Content-Length: 17\r\n\r", "\n" + ok_json},
          std::chrono::milliseconds(50)},
         echoed},
        // The peer stops short of the declared length and goes quiet past the
        // request's deadline: refused, though what came would have been a whole message.
        {"pause mid-body",
         {{head + "Content-Length: 1000\r\n\r\n" + R"({"text":"cut short"})"}},
         reply(408, "Request Timeout", R"({"error":"request timeout"})")},
    };
    for (const auto& c : cases) EXPECT_EQ(test::raw_exchange(port_, c.ex), c.expected) << c.name;

    // The same when the peer ends its side instead.
    {
        int fd = test::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        const std::string cut = head + "Content-Length: 1000\r\n\r\n" + R"({"text":"cut short"})";
        (void)::send(fd, cut.data(), cut.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(test::read_until_closed(fd), incomplete);
        ::close(fd);
    }
    EXPECT_EQ(h_.ok("im_webhook_status")["receivedCount"], 0);

    // Nothing before the blank line, then the peer closes: no reply at all.
    int fd = test::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    const std::string partial = "POST /webhook/ch HTTP/1.1\r\nContent-Length: 2\r\n";
    (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(test::read_until_closed(fd), "");
    ::close(fd);
}

// The Host rule of every listener: one Host line, a name or bracketed
// address with a port of 1 to 65535 in digits. A tunnel's public name passes.
TEST_F(Listener, OnlyAWellFormedHostIsServed) {
    const std::string body = R"({"challenge":"h"})";
    const std::string echoed = reply(200, "OK", body);
    const std::string refused = reply(400, "Bad Request", R"({"error":"bad host"})");
    struct Case {
        std::string host_lines;
        bool served;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:8080\r\n", true},
        {"Host: hooks.tunnel.example\r\n", true},
        {"Host: [::1]:65535\r\n", true},
        {"Host: 127.0.0.1:0\r\n", false},
        {"Host: 127.0.0.1:65536\r\n", false},
        {"Host: 127.0.0.1:+80\r\n", false},
        {"Host: 127.0.0.1:\r\n", false},
        {"Host: a b\r\n", false},
        {"Host:\r\n", false},
        {"", false},
        {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", false},
    };
    for (const auto& c : cases) {
        const std::string request =
            "POST /webhook/ch HTTP/1.1\r\n" + c.host_lines +
            "X-Tavro-Token: tok\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body;
        EXPECT_EQ(test::raw_exchange(port_, {{request}}), c.served ? echoed : refused)
            << c.host_lines;
    }
}

// Every webhook arrives from loopback through a local tunnel: slow clients
// there must not shut out the others. When every slot is taken, the oldest
// connection makes room for the newcomer.
TEST_F(Listener, SlowClientsThroughTheTunnelLeaveOtherWebhooksServed) {
    const std::string req = test::post_request("/webhook/ch", R"({"challenge":"k"})", "X-Tavro-Token: tok\r\n");
    const std::string answered = reply(200, "OK", R"({"challenge":"k"})");
    const std::string slow_head =
        "POST /webhook/ch HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavro-Token: tok\r\nContent-Length: "
        "100\r\n\r\n{";
    std::vector<int> slow;
    auto open_slow = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            int fd = test::connect_loopback(port_);
            ASSERT_GE(fd, 0);
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            (void)::send(fd, slow_head.data(), slow_head.size(), MSG_NOSIGNAL);
            slow.push_back(fd);
        }
    };
    open_slow(64);
    EXPECT_EQ(test::raw_exchange(port_, {{req}}), answered);
    // The cap itself: a slow client is dropped for the newcomer.
    open_slow(im::kMaxConnections - 64);
    EXPECT_EQ(test::raw_exchange(port_, {{req}}), answered);

    // A slow client still sending is answered 408 at the whole request's
    // deadline, not when it stops.
    int trickle = test::connect_loopback(port_);
    ASSERT_GE(trickle, 0);
    (void)::send(trickle, slow_head.data(), slow_head.size(), MSG_NOSIGNAL);
    const auto began = std::chrono::steady_clock::now();
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() - began < std::chrono::seconds(8)) {
        (void)::send(trickle, "a", 1, MSG_NOSIGNAL);
        pollfd p{trickle, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) got = test::read_until_closed(trickle);
    }
    EXPECT_EQ(got, reply(408, "Request Timeout", R"({"error":"request timeout"})"));
    ::close(trickle);
    for (int fd : slow) ::close(fd);
}

// A post whose body comes a moment after its head outlasts a flood of
// clients that name no channel, and a client dropped to make room is told
// the listener is busy rather than cut off.
TEST_F(Listener, APostWithALateBodyOutlastsAFloodAndTheDroppedAreTold) {
    const std::string body = R"({"challenge":"late"})";
    const std::string head =
        "POST /webhook/ch HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavro-Token: tok\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    auto bounded = [](int fd) {
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    };
    const int late = bounded(test::connect_loopback(port_));
    ASSERT_GE(late, 0);
    (void)::send(late, head.data(), head.size(), MSG_NOSIGNAL);
    // A whole exchange after it: the listener has read the late post's head.
    EXPECT_EQ(test::post(port_, "/webhook/ch", R"({"challenge":"k"})", "X-Tavro-Token: tok\r\n"),
              reply(200, "OK", R"({"challenge":"k"})"));
    const std::string stray = "POST /somewhere HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
    std::vector<int> flood;
    for (size_t i = 0; i < im::kMaxConnections + 8; ++i) {
        flood.push_back(bounded(test::connect_loopback(port_)));
        ASSERT_GE(flood.back(), 0);
        (void)::send(flood.back(), stray.data(), stray.size(), MSG_NOSIGNAL);
    }
    (void)::send(late, body.data(), body.size(), MSG_NOSIGNAL);
    EXPECT_EQ(test::read_until_closed(late), reply(200, "OK", R"({"challenge":"late"})"));
    EXPECT_EQ(test::read_until_closed(flood.front()),
              reply(503, "Service Unavailable", R"({"error":"too many connections"})"));
    ::close(late);
    for (int fd : flood) ::close(fd);
}

TEST_F(Listener, TurnsOfOneSessionNeverOverlap) {
    std::atomic<int> inside{0}, most{0}, runs{0};
    approvals::AgentBridge b;
    b.run_bot = [&](core::AppState&, approvals::BotRunRequest) {
        const int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        ++runs;
        approvals::BotRunOutcome o;
        o.kind = approvals::BotRunOutcome::Kind::finished;
        return o;
    };
    approvals::install_agent_bridge(b);
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(test::post(port_, "/webhook/ch", fmt::format(R"({{"sender":"alice","chatId":"c","text":"m{}"}})", i),
                             "X-Tavro-Token: tok\r\n")
                      .find("\"queued\":true"),
                  std::string::npos);
    ASSERT_TRUE(test::eventually([&] { return runs == 6 && im::busy_im_work() == 0; }));
    EXPECT_EQ(most, 1);
    // All six were appended to the one conversation file.
    auto turns = im::load_im_session_turns(state().data_dir, im::im_session_key("ch", "c"));
    EXPECT_EQ(turns.size(), 6u);  // user turns; the stand-in answered blank
}
