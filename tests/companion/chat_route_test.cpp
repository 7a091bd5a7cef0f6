// The phone's chat sends: one turn per message id, also for a repeat that
// arrives while the first still runs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "companion/routes.hpp"
#include "gateway_fixture.hpp"

namespace tq::companion::test {
namespace {

TEST_F(GatewayTest, ARepeatedMessageIdRunsOneTurn) {
    const std::string token = pair_phone();
    const json::Json send = {{"msgId", " m1 "}, {"sessionId", "s1"}, {"text", "hi"}};

    // The repeat arrives during the first's turn and waits for it.
    backend->hold_chats();
    auto first = std::async(std::launch::async, [&] { return post("/api/chat", send, token); });
    backend->wait_started(1);
    auto second = std::async(std::launch::async, [&] { return post("/api/chat", send, token); });
    // The second request is in once its id is marked as waiting; give it the
    // turn only after that, through the hub's own record.
    while (true) {
        {
            auto s = hub().state.lock();
            if (auto it = s->in_flight.find("m1"); it != s->in_flight.end() && it->second.use_count() > 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    backend->release_chats();
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.json()["session"]["turn"], 1);

    // One after the other: the kept reply, byte for byte.
    EXPECT_EQ(post("/api/chat", send, token).body, a.body);
    // Blank ids are no ids.
    EXPECT_EQ(post("/api/chat", {{"msgId", "  "}, {"text", "x"}}, token).json()["session"]["turn"], 2);
    EXPECT_EQ(post("/api/chat", {{"msgId", "  "}, {"text", "x"}}, token).json()["session"]["turn"], 3);

    // After 300 seconds the id is forgotten.
    set_now(now() + 299);
    EXPECT_EQ(post("/api/chat", send, token).body, a.body);
    set_now(now() + 1);
    EXPECT_EQ(post("/api/chat", send, token).json()["session"]["turn"], 4);
    EXPECT_EQ(backend->turns_started, 4);
}

TEST_F(GatewayTest, AFailedSendIsNotKept) {
    const std::string token = pair_phone();
    auto set_failing = [&](bool failing) {
        std::lock_guard lock(backend->mu);
        backend->fail_chats = failing;
    };
    set_failing(true);
    const json::Json send = {{"msgId", "m2"}, {"text", "hi"}};
    auto failed = post("/api/chat", send, token);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, R"({"error":"模型不可用","ok":false})");
    set_failing(false);
    EXPECT_EQ(post("/api/chat", send, token).status, 200);
    EXPECT_EQ(backend->turns_started, 2);
    EXPECT_TRUE(hub().state.lock()->in_flight.empty());
}

}  // namespace
}  // namespace tq::companion::test
