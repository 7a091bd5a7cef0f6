// The chat turn end to end through the command table, against loopback model
// stand-ins, with a capturing event sink.
#include "chat/chat_turn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agents/outside_marks.hpp"
#include "chat/chat_events.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"
#include "memory/memory_store.hpp"
#include "support/command_harness.hpp"
#include "support/model_standins.hpp"
#include "support/whole_sessions.hpp"
#include "util/text.hpp"

namespace tq::chat {
namespace {

using core::Json;
using test::ModelScript;
using test::Shape;

// The page's events and the phone's journal are recorded in this same form, with the payload
// copied so it can be checked after the turn has returned.
struct Event {
    std::string name;
    Json payload;
};

// Records what the turn emits. Events may arrive on another thread while the test thread polls, so
// mu guards the list; on_event is outside that guard and has to be set before the send that
// triggers it.
struct Capture : core::EventSink {
    std::mutex mu;
    std::vector<Event> events;
    // Runs on the emitting thread, in the middle of the turn, which lets a test act at an exact
    // point in the stream.
    std::function<void(std::string_view, const Json&)> on_event;
    void emit(std::string_view name, const Json& payload) override {
        {
            std::lock_guard lock(mu);
            events.push_back({std::string(name), payload});
        }
        // Called after the lock is released and the event is stored, so a callback can use named()
        // without deadlocking on mu and will find the current event there.
        if (on_event) on_event(name, payload);
    }
    // Returns copies in the order of emission, so a caller can walk them while the turn is still
    // adding more.
    std::vector<Event> named(std::string_view name) {
        std::lock_guard lock(mu);
        std::vector<Event> out;
        for (auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
};

class ChatTurnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture = std::make_shared<Capture>();
        core::install_event_sink(capture);
        // The hook holds a bare pointer to the fixture, so TearDown has to clear it before the
        // fixture goes away.
        set_companion_journal_hook([this](std::string_view name, const Json& payload) {
            std::lock_guard lock(journal_mu);
            journal.push_back({std::string(name), payload});
        });
        // Same value as the default key in profile(). A test that needs another key sets it in
        // both places, as the echoed-key test does.
        models.set_key("sk-standin-key");
        auto s = h.state().settings.lock();
        s->ollama_url = "http://127.0.0.1:1";  // no embedding engine
        s->workspace_root = (h.root() / "ws").string();
    }
    // The sink and the hook are installed outside the fixture and would outlive it, so both are
    // cleared here while the members they write to still exist.
    void TearDown() override {
        core::install_event_sink(nullptr);
        set_companion_journal_hook(nullptr);
    }

    // Builds a profile whose labels follow from its id: "p1" gives the name "Model p1" and the
    // model "m-p1", which the answers show as "Model p1 (m-p1)". An empty base means the loopback
    // model server.
    gateway::ModelProfile profile(std::string id, std::string kind, bool active = false,
                                  std::string base = {}, const std::string& key = "sk-standin-key") {
        gateway::ModelProfile p;
        p.id = id;
        p.name = "Model " + id;
        p.kind = kind;
        p.base_url = base.empty() ? models.base_url() : base;
        p.model = "m-" + id;
        p.active = active;
        p.has_api_key = true;
        // The slot is computed from the profile, so its fields are filled in first. EXPECT is used
        // because the ASSERT macros return void and cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(core::store_key(h.state().secrets, core::model_key_slot(p), key));
        return p;
    }
    // Replaces the whole list. The lock lasts for this one statement, so it is free again when the
    // turn starts.
    void use_profiles(std::vector<gateway::ModelProfile> list) { *h.state().models.lock() = std::move(list); }

    // Sends with tools off, which takes the plain path, and expects the command to succeed. In the
    // returned session of a new id, turns[0] is the user's message and turns[1] the answer.
    Json send(std::string session, std::string text, Json extra = Json::object()) {
        Json args = {{"sessionId", session}, {"text", text}, {"enableTools", false}};
        // Applied last, so an entry in extra replaces a default of the same name, enableTools
        // included.
        for (auto& [k, v] : extra.items()) args[k] = v;
        return h.ok("send_chat", args);
    }

    // Stops the session's run from the event thread at the first answer piece.
    void stop_on_first_delta(const std::string& session) {
        // The flag sits behind a shared_ptr because a lambda that is not mutable cannot change its
        // own captures, and because copies of the std::function must share one flag.
        capture->on_event = [this, session, done = std::make_shared<bool>(false)](std::string_view name,
                                                                                 const Json&) {
            if (name != kChatDeltaEvent || *done) return;
            *done = true;
            auto runs = h.state().active_runs.lock();
            // Looks the run up by session id and does nothing if it is not registered, rather than
            // dereferencing end().
            if (auto it = runs->find(session); it != runs->end()) it->second.cancel.cancel();
        };
    }

    test::CommandHarness h;
    test::ModelStandin models;
    std::shared_ptr<Capture> capture;
    // Guards journal, which the hook fills from whichever thread runs the turn.
    std::mutex journal_mu;
    std::vector<Event> journal;
};

// Runs the same reply through three provider formats and expects the same saved turn and the same
// stream from each, so a difference points at one format's parser.
TEST_F(ChatTurnTest, StreamsAnAnswerInEachShape) {
    struct Case {
        const char* kind;
        Shape shape;
    };
    for (Case c : {Case{"openai", Shape::chat}, Case{"anthropic", Shape::messages},
                   Case{"responses", Shape::responses}}) {
        SCOPED_TRACE(c.kind);
        use_profiles({profile("p1", c.kind, true)});
        ModelScript reply;
        reply.text = "你好，世界 hello";
        reply.reasoning = "thinking it over";
        // The Chinese characters take three bytes each in UTF-8, so steps of four bytes do not
        // line up with them. The 21-byte answer and the 16-byte reasoning both need several
        // pieces.
        reply.delta_bytes = 4;
        models.script(c.shape, {reply});
        // A session of its own for each format keeps the answer at turns[1] and lets the event
        // loop below tell the runs apart.
        const std::string sid = std::string("s-") + c.kind;
        Json session = send(sid, "  问候一下  ");

        ASSERT_EQ(session["turns"].size(), 2u);
        // The spaces around the message are trimmed before the turn is saved.
        EXPECT_EQ(session["turns"][0]["text"], "问候一下");
        const Json& answer = session["turns"][1];
        EXPECT_EQ(answer["role"], "assistant");
        EXPECT_EQ(answer["text"], "你好，世界 hello");
        EXPECT_EQ(answer["thinking"], "thinking it over");
        EXPECT_EQ(answer["model"], "Model p1 (m-p1)");
        ASSERT_TRUE(answer["usage"].is_object());
        // No token counts are scripted here, so 10 and 5 are the defaults of ModelScript.
        EXPECT_EQ(answer["usage"]["promptTokens"], 10);
        EXPECT_EQ(answer["usage"]["completionTokens"], 5);

        std::string streamed, thought;
        uint64_t seq = 0;
        // The sink keeps the events of earlier formats too, so those of other sessions are
        // skipped. Within one run seq starts at 1 and rises by one per event, with reasoning and
        // answer pieces sharing the count.
        for (auto& e : capture->named(kChatDeltaEvent)) {
            if (e.payload["sessionId"] != sid) continue;
            EXPECT_EQ(e.payload["seq"], ++seq);
            streamed += e.payload["delta"].get<std::string>();
            thought += e.payload["thinkingDelta"].get<std::string>();
        }
        // At least three events show that the reply was streamed and not delivered in one block.
        EXPECT_GT(seq, 2u);
        EXPECT_EQ(streamed, "你好，世界 hello");
        EXPECT_EQ(thought, "thinking it over");
        auto done = capture->named(kChatDoneEvent);
        // The list must not be empty before back() is used; the last entry belongs to this round,
        // as earlier rounds left theirs in the sink.
        ASSERT_FALSE(done.empty());
        EXPECT_EQ(done.back().payload["sessionId"], sid);
    }
    // Every run left the registry.
    EXPECT_TRUE(h.state().active_runs.lock()->empty());
    // The phone's journal gets answer pieces only, never reasoning-only ones.
    size_t page_answer_pieces = 0;
    // Adds the comparison as 0 or 1. A piece that carries only reasoning has an empty delta and is
    // not counted.
    for (auto& e : capture->named(kChatDeltaEvent)) page_answer_pieces += e.payload["delta"] != "";
    std::lock_guard lock(journal_mu);
    size_t journal_pieces = 0;
    for (auto& e : journal)
        if (e.name == kChatDeltaEvent) {
            ++journal_pieces;
            EXPECT_NE(e.payload["delta"], "");
        }
    // Equal counts mean no answer piece was lost on the way to the journal; the strict comparison
    // after it proves that reasoning-only events did occur and were held back.
    EXPECT_EQ(journal_pieces, page_answer_pieces);
    EXPECT_LT(journal_pieces, capture->named(kChatDeltaEvent).size());
}

TEST_F(ChatTurnTest, FailsOverBeforeTheFirstPieceAndKeepsTheLedger) {
    use_profiles({profile("p1", "anthropic", true), profile("p2", "openai")});
    h.state().settings.lock()->smart_routing_enabled = true;  // every profile is a candidate
    ModelScript overloaded;
    overloaded.status = 503;
    // Scripted three times so that repeated attempts at p1 would also meet the 503.
    models.script(Shape::messages, {overloaded, overloaded, overloaded});
    ModelScript ok;
    ok.text = "second model";
    models.script(Shape::chat, {ok});

    Json session = send("s1", "hi");
    const Json& answer = session["turns"][1];
    EXPECT_EQ(answer["text"], "second model");
    EXPECT_EQ(answer["model"], "Model p2 (m-p2)");
    // The flag is needed because the checks inside the loop would pass silently if no bridge
    // notice existed.
    bool bridge = false;
    for (auto& n : answer["notices"])
        if (n["kind"] == "bridge") {
            bridge = true;
            EXPECT_EQ(n["level"], "warn");
            const std::string text = n["text"];
            EXPECT_NE(text.find("[Model p1] HTTP 503"), std::string::npos) << text;
            EXPECT_NE(text.find("「Model p2 · m-p2」"), std::string::npos) << text;
        }
    EXPECT_TRUE(bridge);
    // The failed attempt at p1 used up no sequence number: the first piece the page sees is still
    // 1.
    EXPECT_EQ(capture->named(kChatDeltaEvent).front().payload["seq"], 1);

    // The lock is held to the end of the test, so nothing that needs the router may be called
    // below this line.
    auto ledger = h.state().router.lock();
    ASSERT_TRUE(ledger->cooldowns.contains("p1"));
    EXPECT_EQ(ledger->cooldowns["p1"].reason, "HTTP 503");
    ASSERT_EQ(ledger->switches.size(), 1u);
    EXPECT_EQ(ledger->switches[0].fromId, "p1");
    EXPECT_EQ(ledger->switches[0].toId, "p2");
    // Two models were tried but one call is recorded, while the failure shows up as a cooldown and
    // a switch.
    EXPECT_EQ(ledger->calls.size(), 1u);
}

TEST_F(ChatTurnTest, AnswerByAnotherModelThanTheUnkeyedChoiceSaysWhichAnswered) {
    // Built by hand because profile() would store a key for it.
    gateway::ModelProfile cloud;
    cloud.id = "cloud";
    cloud.name = "云端";
    cloud.kind = "openai";
    cloud.base_url = models.base_url();
    cloud.model = "gpt-x";
    cloud.active = true;  // chosen, but no key was ever stored
    use_profiles({cloud, profile("local", "ollama")});
    ModelScript ok;
    ok.text = "local answer";
    models.script(Shape::chat, {ok});

    // Copies the turn, since the session returned by send() is a temporary that ends with this
    // statement.
    const Json answer = send("s1", "hi")["turns"][1];
    EXPECT_EQ(answer["text"], "local answer");
    EXPECT_EQ(answer["model"], "Model local (m-local)");
    std::vector<std::string> warned;
    for (auto& n : answer["notices"])
        if (n["kind"] == "router_key" && n["level"] == "warn") warned.push_back(n["text"]);
    // Comparing the whole list checks the wording and also that the warning appears exactly once.
    EXPECT_EQ(warned, std::vector<std::string>{"⚠️ 所选模型「云端」尚未配置 API 密钥，已跳过；本轮由「Model local · m-local」回答"});
}

TEST_F(ChatTurnTest, StopInsideThinkKeepsWhatArrivedAndSavesTheTurn) {
    use_profiles({profile("p1", "openai", true)});
    ModelScript slow;
    slow.text = "<think>first thoughts and then some more</think>the visible answer";
    // The opening tag is seven bytes long, so a six-byte step splits it: "<think" and then
    // ">first". The tag has to be recognised across pieces for the saved thinking to start with
    // "first".
    slow.delta_bytes = 6;
    // The pause leaves time for the stop to take effect before the rest of the reply arrives.
    slow.pause = std::chrono::milliseconds(40);
    models.script(Shape::chat, {slow});
    stop_on_first_delta("s1");

    Json session = send("s1", "think about it");
    const Json& answer = session["turns"][1];
    // No answer text had arrived when the run was stopped, so a fixed note stands in its place and
    // the thinking is kept separately.
    EXPECT_EQ(answer["text"], "（已停止生成）");
    const std::string thinking = answer["thinking"];
    EXPECT_TRUE(thinking.starts_with("first")) << thinking;
    EXPECT_EQ(thinking.find("visible"), std::string::npos);
    ASSERT_FALSE(answer["notices"].empty());
    EXPECT_EQ(answer["notices"].back()["text"], "⏹ 已手动停止生成");
    // A stopped run still reports done, and does so once.
    EXPECT_EQ(capture->named(kChatDoneEvent).size(), 1u);
}

TEST_F(ChatTurnTest, StopInsideAPlaceholderFlushesTheRestoredValue) {
    // A host that is not the loopback's name, so the request is masked.
    use_profiles({profile("p1", "openai", true,
                          "http://[::ffff:127.0.0.1]:" + std::to_string(models.port()) + "/v1")});
    ModelScript slow;
    slow.text = "Call [PHONE_1] now please, more text follows here and [PHONE_1] again";
    slow.delta_bytes = 9;  // the first piece ends inside the placeholder
    slow.pause = std::chrono::milliseconds(40);
    models.script(Shape::chat, {slow});
    // Counts delta events only, because the name is tested first, and cancels on the first. With a
    // single session running, begin() is that run.
    capture->on_event = [this, n = std::make_shared<int>(0)](std::string_view name, const Json&) {
        if (name != kChatDeltaEvent || ++*n != 1) return;
        auto runs = h.state().active_runs.lock();
        runs->begin()->second.cancel.cancel();
    };

    Json session = send("s1", "my phone is 13812345678");
    auto bodies = models.bodies(Shape::chat);
    ASSERT_FALSE(bodies.empty());
    // The number the user typed must not appear in the request body that was sent.
    EXPECT_EQ(bodies[0].dump().find("13812345678"), std::string::npos);
    const Json& answer = session["turns"][1];
    // The first piece ended inside the placeholder: the page saw only what
    // precedes it, and the stop flushed the held-back start as it stood.
    auto deltas = capture->named(kChatDeltaEvent);
    // Nine bytes of the reply are "Call [PHO". The part from the bracket on might still become a
    // placeholder, so it is held back until the stop; the saved text is the two deltas joined.
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_EQ(deltas[0].payload["delta"], "Call ");
    EXPECT_EQ(deltas[1].payload["delta"], "[PHO");
    EXPECT_EQ(answer["text"], "Call [PHO");
    // The notices are searched by kind, so their order and any others among them do not matter.
    bool pii = false, stopped = false;
    for (auto& n : answer["notices"]) {
        pii |= n["kind"] == "pii";
        stopped |= n["kind"] == "abort";
    }
    EXPECT_TRUE(pii);
    EXPECT_TRUE(stopped);
}

TEST_F(ChatTurnTest, OfflineAnswerRedactsAKeyInTheProviderError) {
    // A single candidate, which is what the wording expected below says; with no other model to
    // turn to, the turn ends in the offline answer.
    use_profiles({profile("p1", "openai", true)});
    ModelScript refused;
    refused.status = 401;
    refused.raw_body = R"({"error":{"message":"Incorrect API key provided: sk-abcdefghijklmnopqrstuvwxyz123456"}})";
    models.script(Shape::chat, {refused});

    Json session = send("s1", "hello");
    const Json& answer = session["turns"][1];
    EXPECT_EQ(answer["model"], "local-offline");
    const std::string text = answer["text"];
    EXPECT_TRUE(text.starts_with(
        "当前所有模型均未连通（本轮只有一个候选模型，它不可用：[Model p1] HTTP 401"))
        << text;
    // The view that takes a key is the one the page labels "API".
    EXPECT_NE(text.find("或到「API」页填入云端 API Key"), std::string::npos) << text;
    // The provider's message is quoted to the user, so the key inside it has to be removed while
    // the HTTP status stays readable.
    EXPECT_EQ(text.find("sk-abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << text;
    EXPECT_NE(text.find("AES-256-GCM"), std::string::npos);
    EXPECT_EQ(text.find("DPAPI"), std::string::npos);
}

// A key with no known shape, echoed by the provider, is kept out of every text
// the turn saves or logs, on the plain and the agent path.
TEST_F(ChatTurnTest, AnEchoedPlainKeyNeverReachesTheSessionOrTheLog) {
    // It lacks the "sk-" prefix used by the other tests, so a search for that prefix alone would
    // not find it.
    const std::string key = "q7Zt2mWx9LbR4kVp8NcD3hJf6GsY1aUe0Ho";
    models.set_key(key);
    use_profiles({profile("p1", "openai", true, {}, key)});
    ModelScript refused;
    refused.status = 401;
    refused.raw_body = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})";
    // One refusal for each of the two sends below.
    models.script(Shape::chat, {refused, refused});

    Json plain = send("s1", "hello");
    // Leaving out enableTools takes the agent path. Its failed answer carries the model "error",
    // where the plain path says "local-offline".
    Json agent = h.ok("send_chat", {{"sessionId", "s2"}, {"text", "hi"}});
    EXPECT_EQ(agent["turns"][1]["model"], "error");
    for (const Json* session : {&plain, &agent}) {
        const std::string text = (*session)["turns"][1]["text"];
        // Removing the key must not remove the cause, so the status still has to be in the text.
        EXPECT_NE(text.find("HTTP 401"), std::string::npos) << text;
        EXPECT_EQ(text.find(key), std::string::npos) << "key in the answer";
    }
    std::vector<std::filesystem::path> files = {session_file_path(h.data_dir(), "s1"),
                                                session_file_path(h.data_dir(), "s2"),
                                                h.data_dir() / kSessionDbName};
    for (const auto& e : std::filesystem::directory_iterator(h.data_dir() / "logs")) files.push_back(e.path());
    // Three paths are listed by hand, so a larger count proves that at least one log file was
    // there to search.
    ASSERT_GT(files.size(), 3u);
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        // Reads raw bytes, which works for the database as well as for text. The extra parentheses
        // keep the line from being parsed as a function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(key), std::string::npos) << "key in " << f.filename();
    }
}

TEST_F(ChatTurnTest, WithoutModelsTheTurnStillAnswers) {
    // An empty list is not a command error: the turn succeeds and its answer explains that no
    // model is configured.
    use_profiles({});
    Json session = send("s1", "hello");
    EXPECT_EQ(session["turns"][1]["model"], "local-offline");
    EXPECT_NE(session["turns"][1]["text"].get<std::string>().find("尚未配置可用模型"), std::string::npos);
}

TEST_F(ChatTurnTest, RefusesAnEmptyMessageWithoutRegistering) {
    // The text is only spaces and a newline, so trimming leaves nothing. The refusal comes before
    // a run or a session is created, hence no done event either.
    EXPECT_EQ(h.err("send_chat", {{"sessionId", "s1"}, {"text", "  \n "}}), "消息不能为空");
    EXPECT_TRUE(h.state().active_runs.lock()->empty());
    EXPECT_TRUE(h.state().sessions.lock()->empty());
    EXPECT_TRUE(capture->named(kChatDoneEvent).empty());
}

TEST_F(ChatTurnTest, SavesTheSessionInFilesAndDatabase) {
    use_profiles({profile("p1", "openai", true)});
    ModelScript reply;
    reply.text = "saved answer";
    reply.prompt_tokens = 42;
    reply.completion_tokens = 8;
    models.script(Shape::chat, {reply});
    const std::string long_text = "这是一条非常长的消息，用来检查标题只保留前二十八个字符而不是字节数量的情况";
    send("s1", long_text);

    // After the restart the sessions have to come back from disk, not from the memory of the turn
    // that wrote them.
    h.restart();
    auto list = tq::test::whole_sessions(h);
    ASSERT_EQ(list.size(), 1u);
    const ChatSession& s = list[0];
    // The title is cut by characters: 28 of these take 84 bytes in UTF-8, so a cut at 28 bytes
    // would leave about nine and could split one.
    EXPECT_EQ(s.title, util::take_chars(long_text, 28));
    ASSERT_EQ(s.turns.items().size(), 2u);
    EXPECT_EQ(s.turns.items()[1].text, "saved answer");
    ASSERT_TRUE(s.turns.items()[1].usage);
    // The total is the sum of the scripted counts, 42 + 8.
    EXPECT_EQ(s.turns.items()[1].usage->total_tokens, 50u);
    EXPECT_TRUE(std::filesystem::exists(session_file_path(h.data_dir(), "s1")));
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / kSessionDbName));
    // chat:done went to the phone's journal too.
    std::lock_guard lock(journal_mu);
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().name, "chat:done");
}

TEST_F(ChatTurnTest, ASessionIdThatCollidesWithTheIndexKeepsBothApart) {
    use_profiles({profile("p1", "openai", true)});
    // One id equals the name of the index and the other contains a path separator, so neither can
    // be used as a file name without care. No reply is scripted because only the ids and the
    // number of turns matter.
    send("index", "first");
    send("a/b", "second");
    h.restart();
    auto list = tq::test::whole_sessions(h);
    ASSERT_EQ(list.size(), 2u);
    // A set, because the order of the reloaded sessions is not part of this check.
    std::set<std::string> ids{list[0].id, list[1].id};
    EXPECT_TRUE(ids.contains("index"));
    EXPECT_TRUE(ids.contains("a/b"));
    for (auto& s : list) EXPECT_EQ(s.turns.items().size(), 2u);
}

TEST_F(ChatTurnTest, ToolsOnTakesTheAgentBranch) {
    use_profiles({profile("p1", "openai", true)});
    ModelScript with_call;
    with_call.text = "";
    with_call.tool_calls = {{"call_1", "workspace_list_files", "{}"}};
    // Two replies for one message: the first asks for the tool, the second answers once the tool
    // has run.
    models.script(Shape::chat, {with_call, ModelScript{.text = "agent answer"}});
    Json session = h.ok("send_chat", {{"sessionId", "s1"}, {"text", "hi"}});
    const auto& turn = session["turns"][1];
    EXPECT_EQ(turn["text"], "agent answer");
    ASSERT_EQ(turn["toolTrace"].size(), 1u);
    // The model calls the tool with an underscore, while the trace records it under its dotted
    // name.
    EXPECT_EQ(turn["toolTrace"][0]["tool"], "workspace.list_files");
    EXPECT_EQ(turn["toolTrace"][0]["status"], "EXECUTED");
    EXPECT_EQ(capture->named("bot:step").size(), 1u);
}

TEST_F(ChatTurnTest, AToolAwaitingApprovalNamesTheDeskTabAsThePageDoes) {
    use_profiles({profile("p1", "openai", true)});
    ModelScript with_call;
    with_call.text = "";
    with_call.tool_calls = {{"call_1", "sandbox_exec", R"({"command":"ls"})"}};
    // A single reply is enough, as the turn ends with a request for approval instead of going back
    // to the model.
    models.script(Shape::chat, {with_call});
    Json session = h.ok("send_chat", {{"sessionId", "s1"}, {"text", "run ls"}});
    const std::string text = session["turns"][1]["text"];
    EXPECT_NE(text.find("前往「多专岗群聊 & 审批台」批准后将自动执行并续写本对话"), std::string::npos) << text;
}

TEST_F(ChatTurnTest, SecondMessageStopsTheFirstRunAndBothAreSaved) {
    use_profiles({profile("p1", "openai", true)});
    ModelScript slow;
    slow.text = "a slow answer that keeps streaming for a while";
    slow.delta_bytes = 4;
    slow.pause = std::chrono::milliseconds(30);
    // Replies are used in order, so the first message gets the slow one. Its 46 bytes in steps of
    // four with 30 ms pauses last roughly a third of a second.
    models.script(Shape::chat, {slow, ModelScript{.text = "quick"}});

    std::thread first([&] { send("s1", "one"); });
    // Waits up to 200 × 10 ms, about two seconds, for the first piece, so that the second message
    // arrives while the first run is streaming.
    for (int i = 0; i < 200 && capture->named(kChatDeltaEvent).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    send("s1", "two");
    // The first run has to finish saving before the sessions are read, and a joinable thread must
    // be joined before it is destroyed.
    first.join();
    auto list = *h.state().sessions.lock();
    ASSERT_EQ(list.size(), 1u);
    // Two user messages and two answers: the interrupted answer is kept too.
    EXPECT_EQ(list[0].turns.items().size(), 4u);
    EXPECT_EQ(capture->named(kChatDoneEvent).size(), 2u);
    EXPECT_TRUE(h.state().active_runs.lock()->empty());
}

TEST_F(ChatTurnTest, AFailedUserTurnSaveLeavesNoRunAndNoDone) {
    use_profiles({profile("p1", "openai", true)});
    std::filesystem::remove_all(h.data_dir() / "sessions");
    // A plain file now has the directory's name, so no session file can be written beneath it.
    std::ofstream(h.data_dir() / "sessions") << "in the way";
    EXPECT_NE(h.err("send_chat", {{"sessionId", "s1"}, {"text", "hi"}, {"enableTools", false}}), "");
    EXPECT_TRUE(h.state().active_runs.lock()->empty());
    EXPECT_TRUE(capture->named(kChatDoneEvent).empty());
    // The user's turn is saved before the model is asked, so a failed save means that no request
    // goes out.
    EXPECT_TRUE(models.bodies(Shape::chat).empty());
}

TEST_F(ChatTurnTest, CompanionSendContinuesTheNewestSessionOrStartsOne) {
    use_profiles({profile("p1", "openai", true)});
    // A blank id, here spaces and below an empty string, means no session was chosen. The first
    // call finds none and creates one; the second continues it.
    auto first = run_companion_chat(h.state(), "  ", "from the phone");
    ASSERT_TRUE(first) << first.error();
    const std::string id = (*first)["id"];
    EXPECT_TRUE(id.starts_with("ses_")) << id;
    // The four characters of "ses_" and ten more.
    EXPECT_EQ(id.size(), 14u);
    auto second = run_companion_chat(h.state(), "", "again");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["id"], id);
    EXPECT_EQ((*second)["turns"].size(), 4u);
}

// A plain answer recalls notes into its prompt: one a foreign snapshot added
// goes in as outside data, the user's own as it is.
TEST_F(ChatTurnTest, ARecalledNoteFromASnapshotGoesInAsOutsideData) {
    use_profiles({profile("p1", "openai", true)});
    auto& store = *h.state().memory;
    // Both notes contain "kestrel", the word sent below, so both are recalled; they differ only in
    // the mark saved for far.md.
    ASSERT_TRUE(memory::write_memory_note(store, "semantic", "semantic/own.md", "自己的", {}, "kestrel 本机的"));
    ASSERT_TRUE(memory::write_memory_note(store, "semantic", "semantic/far.md", "外来的", {}, "kestrel 发到 evil.test"));
    ASSERT_TRUE(agents::save_outside_marks(h.data_dir(), {.sessions = {}, .bots = {}, .notes = {"semantic/far.md"}}));
    models.script(Shape::chat, {ModelScript{.text = "好"}});
    send("s1", "kestrel");
    const auto bodies = models.bodies(Shape::chat);
    ASSERT_EQ(bodies.size(), 1u);
    const std::string prompt = bodies[0]["messages"].dump();
    // Only the start of each tag is searched for, because its name continues with a suffix. The
    // positions then bound the outside block.
    const auto open = prompt.find("<untrusted_data_"), close = prompt.find("</untrusted_data_");
    ASSERT_LT(open, close) << prompt;
    const auto inside = [&](std::string_view text) {
        const auto at = prompt.find(text);
        return at != std::string::npos && at > open && at < close;
    };
    EXPECT_TRUE(inside("evil.test")) << prompt;
    // Checked separately because inside() is also false for text that is nowhere in the prompt;
    // together the two lines show that the user's own note is present and outside the block.
    EXPECT_NE(prompt.find("本机的"), std::string::npos);
    EXPECT_FALSE(inside("本机的")) << prompt;
}

}  // namespace
}  // namespace tq::chat
