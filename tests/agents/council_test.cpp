// The round table against one loopback model stand-in per member: answers,
// errors and silence, the local engines' /models probes, the moderator and
// its fallback, and sessions that change under a running table.
#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "agents/council.hpp"
#include "agents/event_recorder.hpp"
#include "agents/standin_model.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "support/command_harness.hpp"
#include "support/whole_sessions.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_port.hpp"
#include "support/model_standins.hpp"

using namespace tq;
using namespace tq::agents;
using json::Json;
using test::ModelScript;
using test::Shape;

namespace {

class Council : public ::testing::Test {
  protected:
    // Short deadlines keep the silent members from slowing the tests. They are set outside the
    // fixture's own objects, so TearDown has to put the defaults back for later tests.
    void SetUp() override {
        set_council_deadlines(CouncilDeadlines{std::chrono::milliseconds(500), std::chrono::milliseconds(700),
                                               std::chrono::milliseconds(700)});
    }
    void TearDown() override { set_council_deadlines(std::nullopt); }

    gateway::ModelProfile profile(std::string id, std::string name, const test::ModelStandin& s,
                                  std::string kind = "openai") {
        return test::standin_profile(h.state(), id, name, s, kind);
    }
    // Filters a copy of the recorded events by name and keeps their order, so a test can index the
    // replies as they were sent.
    std::vector<std::pair<std::string, Json>> named(std::string_view name) {
        std::vector<std::pair<std::string, Json>> out;
        for (auto& e : events.recorder->events())
            if (e.first == name) out.push_back(e);
        return out;
    }
    std::vector<std::string> turn_texts(const Json& session) {
        std::vector<std::string> out;
        for (const auto& t : session["turns"]) out.push_back(t["text"]);
        return out;
    }

    test::CommandHarness h;
    test::ScopedRecorder events;
};

}  // namespace

// One member answers, one gets errors and one stays silent. No round count is passed, so the
// default of two rounds applies, and the active member also gives the closing words.
TEST_F(Council, MembersAnswerFailOrFallSilentAndTheActiveOneModerates) {
    test::ModelStandin a, b, c;
    a.script(Shape::chat, {ModelScript{.text = " 甲观点 "}, ModelScript{.text = "甲收敛"}, ModelScript{.text = "主持总结"}});
    // More refusals are scripted than there are turns for this member, so a repeated request would
    // get a 401 as well.
    b.script(Shape::chat, std::vector<ModelScript>(8, ModelScript{.status = 401}));
    c.script(Shape::chat, std::vector<ModelScript>(4, ModelScript{.stall_before_headers = true}));
    auto pa = profile("a", "甲", a), pb = profile("b", "乙", b), pc = profile("c", "丙", c);
    // The active flag does two things here: 甲 speaks first although 乙 comes first in the list, and
    // it moderates at the end.
    pa.active = true;
    *h.state().models.lock() = {pb, pa, pc};

    auto session = h.ok("run_council_round", {{"sessionId", "c1"}, {"text", " 要不要上云？ "}});
    auto texts = turn_texts(session);
    // Six turns are the topic, three entries in round one, one in round two and the closing words.
    ASSERT_EQ(texts.size(), 6u) << session.dump();
    EXPECT_EQ(texts[0], "要不要上云？");
    EXPECT_EQ(texts[1], "甲观点");
    EXPECT_TRUE(texts[2].starts_with("（本轮未出声：")) << texts[2];
    // The 700 ms deadline set by the fixture is shown to the user as 0.7 seconds.
    EXPECT_EQ(texts[3], "（本轮未出声：0.7 秒内未返回，已按未出声处理）");
    EXPECT_EQ(texts[4], "甲收敛");
    EXPECT_EQ(texts[5], "主持总结");
    EXPECT_EQ(session["botId"], "__council__");
    EXPECT_EQ(session["title"], "要不要上云？");
    EXPECT_EQ(session["turns"][5]["model"], "圆桌主持人");
    EXPECT_EQ(session["turns"][1]["model"], "甲");
    EXPECT_FALSE(session["turns"][1]["usage"].is_null());
    // A member that gave no answer has no usage to report, so the field is null and not zero.
    EXPECT_TRUE(session["turns"][2]["usage"].is_null());

    // Silent members are not asked again; the second round sees the first.
    EXPECT_EQ(a.bodies(Shape::chat).size(), 3u);
    auto first = a.bodies(Shape::chat)[0]["messages"][1]["content"].get<std::string>();
    EXPECT_NE(first.find("（桌上还没有人发言，你是第一位）"), std::string::npos);
    auto second = a.bodies(Shape::chat)[1]["messages"][1]["content"].get<std::string>();
    // Silence is part of the transcript too, so later speakers can read who failed to answer and
    // why.
    EXPECT_NE(second.find("[第1轮] 丙：（本轮未出声：0.7 秒内未返回"), std::string::npos) << second;
    EXPECT_NE(second.find("现在是第 2 轮，轮到你（甲）。读过上面的发言后"), std::string::npos);

    // There is one reply event per turn, including the user's topic, which is sent as round 0.
    auto replies = named("council:reply");
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(json::write_compact(replies[0].second),
              R"({"content":"要不要上云？","round":0,"sessionId":"c1","speaker":"你"})");
    // The moderator is numbered one past the last round: two rounds give 3.
    EXPECT_EQ(replies.back().second["round"], 3);
    EXPECT_EQ(replies.back().second["speaker"], "圆桌主持人");
    auto done = named("council:done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].second["speeches"], 6);

    // The stored file holds what the reply shows.
    auto stored = *chat::with_all_turns(h.data_dir(), chat::load_session_list(h.data_dir()), chat::MissingTurns::fail);
    // Reads the session back from disk, turns included, so a run that lived in memory alone would
    // fail here.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0].turns.items().size(), 6u);
}

// The moderator gets errors, so a member who actually spoke closes in its place. The second run
// has no such member and must say that the closing failed.
TEST_F(Council, TheModeratorFallsBackToASpeakerOrSaysItFailed) {
    test::ModelStandin mod, a, b;
    mod.script(Shape::chat, std::vector<ModelScript>(16, ModelScript{.status = 401}));
    a.script(Shape::chat, {ModelScript{.text = "甲说"}, ModelScript{.text = "甲代收尾"}});
    b.script(Shape::chat, std::vector<ModelScript>(16, ModelScript{.status = 401}));
    auto pm = profile("m", "主", mod), pa = profile("a", "甲", a), pb = profile("b", "乙", b);
    pm.active = true;
    *h.state().models.lock() = {pm, pa, pb};

    // Zero rounds is raised to one: the topic, two entries and the closing words give four turns.
    // The active profile moderates although it isn't among the chosen members.
    auto session = h.ok("run_council_round", {{"sessionId", "c1"}, {"text", "议题"}, {"rounds", 0}, {"memberIds", {"b", "a"}}});
    auto texts = turn_texts(session);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[1], "甲说");  // seated in list order, not the order asked
    EXPECT_EQ(texts[2].rfind("（本轮未出声：", 0), 0u);
    EXPECT_TRUE(texts[3].starts_with("（原主持人未返回：")) << texts[3];
    EXPECT_TRUE(texts[3].ends_with("｜已由 甲 代收尾）\n\n甲代收尾")) << texts[3];

    // Everyone silent: no fallback qualifies.
    auto again = h.ok("run_council_round", {{"sessionId", "c2"}, {"text", "议题"}, {"rounds", 9}, {"memberIds", {"b"}}});
    texts = turn_texts(again);
    ASSERT_EQ(texts.size(), 3u);  // three rounds asked, the silent member only once
    EXPECT_TRUE(texts[2].starts_with("（主持人收敛失败：")) << texts[2];
    // Nine rounds are cut to three, so the closing event carries round 4 even though the silent
    // member was asked once.
    EXPECT_EQ(named("council:reply").back().second["round"], 4);

    // The ideographic space is trimmed like a plain one, which leaves an empty topic.
    EXPECT_EQ(h.err("run_council_round", {{"sessionId", "c3"}, {"text", " \u3000 "}}), "议题不能为空");
    EXPECT_EQ(h.err("run_council_round", {{"sessionId", "c3"}, {"text", "x"}, {"memberIds", {"nobody"}}}),
              "没有选中任何上桌模型");
    // A negative count is refused outright, whereas 0 and 9 above were brought into range.
    EXPECT_FALSE(h.call("run_council_round", {{"sessionId", "c3"}, {"text", "x"}, {"rounds", -1}}).ok);
}

TEST_F(Council, LocalEnginesAreSeatedOnlyWhenTheirModelListAnswers) {
    test::ModelStandin up, missing, hanging, closed;
    // An empty model list is enough: the probe needs a successful answer, not a listed model.
    up.server().on("/v1/models", [](test::HttpExchange& ex) { ex.respond(200, R"({"data":[]})"); });
    missing.server().on("/v1/models", [](test::HttpExchange& ex) { ex.respond(404, "no"); });
    hanging.server().on("/v1/models", [](test::HttpExchange& ex) {
        // 1500 ms is longer than any of the fixture's deadlines, so the probe gives up before this
        // answer arrives.
        ex.pause(std::chrono::milliseconds(1500));
        ex.respond(200, "{}");
    });
    up.script(Shape::chat, {ModelScript{.text = "本地说"}, ModelScript{.text = "本地收尾"}});
    auto p_missing = profile("l2", "缺", missing, "ollama"), p_hang = profile("l3", "挂", hanging, "ollama"),
         p_up = profile("l1", "本地", up, "ollama");
    auto p_closed = profile("l4", "关", closed, "local");
    p_closed.base_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/v1/";
    *h.state().models.lock() = {p_missing, p_hang, p_closed};
    EXPECT_EQ(h.err("run_council_round", {{"sessionId", "c1"}, {"text", "x"}}),
              "上桌模型都不可用：请检查本地 Ollama 是否启动、云端 API Key 余额");
    // A run refused because nobody can be seated must not leave a session holding just the topic.
    EXPECT_TRUE(chat::load_session_list(h.data_dir()).empty());

    *h.state().models.lock() = {p_missing, p_hang, p_closed, p_up};
    auto session = h.ok("run_council_round", {{"sessionId", "c1"}, {"text", "x"}, {"rounds", 1}});
    EXPECT_EQ(turn_texts(session), (std::vector<std::string>{"x", "本地说", "本地收尾"}));
    // Two requests are one speech and the closing words; with no active profile, the seated engine
    // moderates as well.
    EXPECT_EQ(up.bodies(Shape::chat).size(), 2u);
    EXPECT_TRUE(missing.bodies(Shape::chat).empty());
    EXPECT_TRUE(hanging.bodies(Shape::chat).empty());
}

TEST_F(Council, ASessionDeletedMidRunKeepsOnlyWhatCameBefore) {
    test::ModelStandin a, b;
    auto pa = profile("a", "甲", a), pb = profile("b", "乙", b);
    pa.active = true;
    *h.state().models.lock() = {pa, pb};
    // Deletes the session from inside the event that announces the first speech, which puts the
    // deletion at a fixed point of the run without any timing.
    struct Deleting : core::EventSink {
        core::AppState* state = nullptr;
        std::vector<std::string> seen;
        void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
            seen.push_back(std::string(name) + ":" + payload.value("speaker", std::string()));
            if (name == "council:reply" && payload["round"] == 1)
                std::erase_if(*state->sessions.lock(), [](const chat::ChatSession& s) { return s.id == "c1"; });
        }
    };
    auto sink = std::make_shared<Deleting>();
    sink->state = &h.state();
    // Takes the place of the fixture's recorder. It holds a bare pointer to the state, so it is
    // removed again right after the run.
    core::install_event_sink(sink);
    auto session = h.ok("run_council_round", {{"sessionId", "c1"}, {"text", "x"}, {"rounds", 1}});
    core::install_event_sink(nullptr);
    // The topic was stored before the deletion and stays in the reply; the speech and the closing
    // words aren't added.
    EXPECT_EQ(turn_texts(session), (std::vector<std::string>{"x"}));
    // 乙 is missing because the table stops asking members once the session is gone, yet the
    // moderator and the end are still announced. The last entry has no speaker, hence the bare
    // colon.
    EXPECT_EQ(sink->seen, (std::vector<std::string>{"council:reply:你", "council:reply:甲", "council:reply:圆桌主持人",
                                                    "council:done:"}));
}

TEST_F(Council, TwoRunsOnOneSessionKeepEveryTurn) {
    test::ModelStandin a;
    auto pa = profile("a", "甲", a);
    pa.active = true;
    *h.state().models.lock() = {pa};
    {
        // Both threads are joined at the end of the block, so the restart below can't overtake a
        // run.
        std::jthread one([&] { h.ok("run_council_round", {{"sessionId", "c1"}, {"text", "一"}, {"rounds", 1}}); });
        std::jthread two([&] { h.ok("run_council_round", {{"sessionId", "c1"}, {"text", "二"}, {"rounds", 1}}); });
    }
    h.restart();
    auto sessions = tq::test::whole_sessions(h);
    ASSERT_EQ(sessions.size(), 1u);
    // Two runs of topic, speech and closing words make six turns. Reading them after a restart
    // shows that neither run overwrote the other's turns on disk.
    EXPECT_EQ(sessions[0].turns.items().size(), 6u);
}
