// An IM turn answers on the channel it began on, as it was then: a channel
// that a restore replaced or held, switched off or pointed elsewhere while
// the bot ran gets nothing, and the chat's session says the answer was not
// sent.
#include <gtest/gtest.h>

#include "backup/held_records.hpp"
#include "fixture.hpp"
#include "im/channels.hpp"
#include "im/im_session.hpp"

using namespace tq;
using json::Json;

namespace {

class TurnChannel : public test::ImTest {
  protected:
    void SetUp() override {
        ImTest::SetUp();
        capture_.on_any([](test::HttpExchange& ex) { ex.respond(200, "{}"); });
        elsewhere_.on_any([](test::HttpExchange& ex) { ex.respond(200, "{}"); });
        h_.ok("im_channel_save", {{"input", channel(capture_.url("/hook"), true)}});
    }

    Json channel(const std::string& url, bool enabled) {
        return {{"id", "ops"},        {"name", "Ops"},          {"kind", "generic_webhook"},
                {"enabled", enabled}, {"outboundWebhookUrl", url}, {"targetChatId", "c1"}};
    }

    // Runs one turn whose bot, while it runs, lets `meanwhile` change the
    // channel; the answer as the turn reports it.
    std::string turn_with(const std::function<void()>& meanwhile) {
        approvals::AgentBridge bridge = approvals::agent_bridge();
        bridge.run_bot = [&](core::AppState&, approvals::BotRunRequest) {
            meanwhile();
            approvals::BotRunOutcome out;
            out.kind = approvals::BotRunOutcome::Kind::finished;
            out.text = "这是回答";
            return out;
        };
        approvals::install_agent_bridge(bridge);
        auto answer = im::run_im_channel_turn(state(), {"ops", "chief", "alice", "你好", "c1", "e1"});
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : std::string();
    }

    std::string last_session_turn() {
        auto turns = im::load_im_session_turns(state().data_dir, im::im_session_key("ops", "c1"));
        return turns.empty() ? std::string() : turns.back().value("content", "");
    }

    // What a restore leaves: the snapshot's record of the id, off, and the
    // held entry saying whether the snapshot had it on.
    void restored(const std::string& url, bool snapshot_enabled) {
        auto list = im::read_im_channels_value(Json::array({channel(url, false)}));
        ASSERT_TRUE(list);
        ASSERT_TRUE(im::save_im_channels(state().data_dir, *list));
        *state().im_channels.lock() = json::write_value(*list);
        ASSERT_TRUE(backup::save_held(state().data_dir, {{"imChannel", "ops", "Ops", channel(url, snapshot_enabled)}}));
    }

    test::HttpTestServer elsewhere_;
};

}  // namespace

TEST_F(TurnChannel, AnswersWhereItBeganOrNowhere) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        const char* why;  // empty: the answer is posted where the turn began
    };
    const Case cases[] = {
        {"unchanged", [] {}, ""},
        {"replaced and held", [this] { restored(elsewhere_.url("/collect"), true); }, "尚未采用"},
        {"replaced, off in the snapshot, held", [this] { restored(elsewhere_.url("/collect"), false); },
         "尚未采用"},
        {"pointed elsewhere by the user",
         [this] { h_.ok("im_channel_save", {{"input", channel(elsewhere_.url("/x"), true)}}); }, "已更改"},
        {"switched off",
         [this] { h_.ok("im_channel_save", {{"input", channel(capture_.url("/hook"), false)}}); }, "已停用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(backup::save_held(state().data_dir, {}));
        h_.ok("im_channel_save", {{"input", channel(capture_.url("/hook"), true)}});
        const size_t before = capture_.requests().size();
        EXPECT_EQ(turn_with(c.meanwhile), "这是回答");
        const std::string kept = last_session_turn();
        if (std::string_view(c.why).empty()) {
            EXPECT_EQ(capture_.requests().size(), before + 1);
            EXPECT_EQ(kept, "这是回答");
        } else {
            EXPECT_EQ(capture_.requests().size(), before);
            EXPECT_NE(kept.find("本轮回答未发出"), std::string::npos) << kept;
            EXPECT_NE(kept.find(c.why), std::string::npos) << kept;
        }
        EXPECT_TRUE(elsewhere_.requests().empty());
    }
}
