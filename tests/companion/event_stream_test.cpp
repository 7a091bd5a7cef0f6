// The phone's event stream over a real connection: opening blocks, replay,
// resync, live events, lag, and the ways a stream ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "companion/event_stream.hpp"
#include "companion/gateway.hpp"
#include "companion/journal.hpp"
#include "companion/pairing.hpp"
#include "gateway_fixture.hpp"

namespace tq::companion::test {
namespace {

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";

class EventStreamTest : public GatewayTest {
  protected:
    void SetUp() override {
        GatewayTest::SetUp();
        token = pair_phone("Pocket");
    }
    // Opens a stream; the client has read up to and with the first keep-alive.
    std::unique_ptr<RawClient> open(std::string_view query = {}, const std::vector<std::string>& headers = {},
                                    const char* from = nullptr) {
        auto c = std::make_unique<RawClient>(port, from);
        std::string raw = fmt::format("GET /api/events{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n", query,
                                      token);
        for (const auto& line : headers) raw += line + "\r\n";
        c->send(raw + "\r\n");
        c->read_until(": ping\n\n");
        return c;
    }
    void append(int n, int from = 1) {
        for (int i = 0; i < n; ++i) append_companion_event(hub(), "chat:delta", {{"delta", fmt::format("d{}", from + i)}});
    }
    static std::string block(uint64_t seq, int piece) {
        return fmt::format("id: {}\nevent: chat:delta\ndata: {{\"delta\":\"d{}\"}}\n\n", seq, piece);
    }
    std::string token;
};

TEST_F(EventStreamTest, OpeningBlocks) {
    append(10);  // the journal keeps 1..10
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> headers;
        std::string expected;  // after the head, before the first keep-alive
    };
    const std::vector<Case> cases = {
        {"no cursor", "", {}, R"(id: 10
event: hello
data: {"device":"Pocket","seq":10}

)"},
        {"cursor at the latest", "?since=10", {}, ""},
        {"replay", "?since=%2B7", {}, block(8, 8) + block(9, 9) + block(10, 10)},
        {"header cursor", "", {"Last-Event-ID: 9"}, block(10, 10)},
        {"unreadable since beats the header", "?since=x", {"Last-Event-ID: 9"}, R"(id: 10
event: hello
data: {"device":"Pocket","seq":10}

)"},
        {"negative since", "?since=-1", {}, R"(id: 10
event: hello
data: {"device":"Pocket","seq":10}

)"},
        {"cursor above the latest", "?since=99", {}, R"(id: 10
event: resync
data: {"latestSeq":10,"reason":"cursor_expired"}

)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = open(c.query, c.headers);
        EXPECT_EQ(client->received(), std::string(kStreamHead) + c.expected + ": ping\n\n");
    }
}

TEST_F(EventStreamTest, AnExpiredCursorResyncsThenEventsFollowLive) {
    append(1030);  // 1..6 are gone
    auto c = open("?since=1");
    EXPECT_EQ(c->received(), std::string(kStreamHead) +
                                 "id: 1030\nevent: resync\ndata: {\"latestSeq\":1030,\"reason\":\"cursor_expired\"}\n\n"
                                 ": ping\n\n");
    append(1, 1031);
    EXPECT_NE(c->read_until(block(1031, 1031)).find(block(1031, 1031)), std::string::npos);

    // A cursor just inside the journal replays every kept event after it.
    // (1031 appends keep 8..1031.)
    auto full = open("?since=7");
    EXPECT_NE(full->received().find(block(8, 8)), std::string::npos);
    EXPECT_NE(full->received().find(block(1031, 1031)), std::string::npos);
}

TEST_F(EventStreamTest, AReaderTooFarBehindGetsALaggedResync) {
    // The phone stops reading: once the socket buffers are full (10 MB is far
    // beyond them) the stream's task waits on its write while appends go on
    // unhindered and its queue of 256 overflows.
    auto c = open();
    const std::string big(256 * 1024, 'x');
    for (int i = 0; i < 40; ++i) append_companion_event(hub(), "chat:delta", {{"delta", big}});
    append(300, 41);
    const auto& text = c->read_until(block(340, 340));

    // How far the appends got when the lag was noticed depends on the pace,
    // so only the order is certain: a lagged resync, every event at most once
    // and rising, and after the last resync the newest events without a gap.
    std::vector<uint64_t> seqs;
    size_t resyncs = 0, after_last_resync = 0;
    const std::string body = text.substr(kStreamHead.size());
    for (size_t at = 0; at < body.size();) {
        const size_t end = std::min(body.find("\n\n", at), body.size());
        const std::string_view b(body.data() + at, end - at);
        at = end + 2;
        if (!b.starts_with("id: ")) continue;
        const uint64_t seq = std::stoull(std::string(b.substr(4, b.find('\n') - 4)));
        const auto kind = b.substr(b.find('\n') + 1);
        if (kind == "event: resync\ndata: {\"reason\":\"lagged\"}") {
            EXPECT_LE(seq, 340u);
            ++resyncs;
            after_last_resync = seqs.size();
        } else if (kind.starts_with("event: chat:delta\n")) {
            if (!seqs.empty()) {
                EXPECT_GT(seq, seqs.back());
            }
            seqs.push_back(seq);
        }
    }
    ASSERT_GE(resyncs, 1u);
    ASSERT_LT(after_last_resync, seqs.size());
    ASSERT_EQ(seqs.back(), 340u);
    for (size_t i = after_last_resync; i + 1 < seqs.size(); ++i)
        EXPECT_EQ(seqs[i] + 1, seqs[i + 1]);
}

TEST(Journal, NumbersKeepsAndBroadcasts) {
    tq::test::CommandHarness h;
    CompanionHub& hub = *h.state().companion;
    auto a = subscribe(hub, "a");
    auto b = subscribe(hub, "b");
    for (int i = 0; i < 1025; ++i) append_companion_event(hub, "chat:done", {{"i", i}});
    {
        auto s = hub.state.lock();
        EXPECT_EQ(s->journal.size(), 1024u);
        EXPECT_EQ(s->journal.front().seq, 2u);
        EXPECT_EQ(s->journal.back().seq, 1025u);
    }
    for (auto& sub : {a, b}) {
        // 1025 events through a queue of 256: a lag, then the newest 256 in order.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
        EXPECT_EQ(sub->wait_until(deadline).kind, Subscription::Next::lagged);
        for (uint64_t seq = 770; seq <= 1025; ++seq) {
            auto next = sub->wait_until(deadline);
            ASSERT_EQ(next.kind, Subscription::Next::event);
            EXPECT_EQ(next.item.seq, seq);
        }
    }
    EXPECT_FALSE(replay_events_since(hub, 0).has_value());
    EXPECT_EQ(replay_events_since(hub, 1)->size(), 1024u);
    EXPECT_TRUE(replay_events_since(hub, 1025)->empty());
    EXPECT_FALSE(replay_events_since(hub, 1026).has_value());
}

TEST_F(EventStreamTest, StopEndsEveryStreamAndRevokeEndsThatDevicesStreams) {
    const std::string first_token = token;
    const std::string first_id = hub().state.lock()->devices.back().id;
    token = pair_phone("Second");
    auto second = open();
    token = first_token;
    auto first = open();

    (void)unpair_device(hub(), first_id);
    first->read_all();  // ends
    append(1);
    EXPECT_NE(second->read_until(block(1, 1)).find(block(1, 1)), std::string::npos);
    EXPECT_EQ(first->received().find("event: chat:delta"), std::string::npos);

    (void)stop_companion_gateway(hub());
    second->read_all();  // ends
    EXPECT_FALSE(hub().state.lock()->running);
}

// Local clients and relayed phones arrive from the same loopback address;
// each has its own budget of requests being answered, so neither can crowd
// out the other, and a refusal is answered whole.
TEST_F(EventStreamTest, LocalStreamsAndRelayedRequestsHaveBudgetsApart) {
    std::vector<std::unique_ptr<RawClient>> streams;
    for (size_t i = 0; i < kMaxHandlers; ++i) streams.push_back(open({}, {}, "127.0.0.1"));
    RawClient extra(port);
    extra.send(fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    auto busy = parse_reply(extra.read_all());
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.json(), (json::Json{{"error", "手机伴侣繁忙，请稍后重试"}, {"ok", false}}));
    auto relayed = request("GET", "/api/ping", {}, {std::string(kRelayMarkHeader) + ": " + hub().relay_mark});
    EXPECT_EQ(relayed.status, 200);
    streams.pop_back();
    // Once a stream's task has ended its place is back, for a paired phone:
    // the room past what clients showing nothing may take.
    {
        std::unique_lock lock(hub().connections_mu);
        ASSERT_TRUE(hub().connections_cv.wait_for(lock, std::chrono::seconds(10),
                                                  [&] { return hub().connections < kMaxHandlers; }));
    }
    EXPECT_EQ(get("/api/ping").status, 503);
    EXPECT_EQ(get("/api/ping", token).status, 200);
}

}  // namespace
}  // namespace tq::companion::test
