// Agent turns through send_chat against the loopback model stand-in: text
// tool calls, a pause for approval and a failing model.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/event_recorder.hpp"
#include "agents/standin_model.hpp"
#include "core/app_state.hpp"
#include "core/secret_store.hpp"
#include "gateway/model_profile.hpp"
#include "support/command_harness.hpp"
#include "support/model_standin_state.hpp"
#include "support/web_standins.hpp"

using namespace tq;
using json::Json;
using test::ModelScript;
using test::Shape;

namespace {

class AgentTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no turn is sent with the
        // model setup incomplete.
        ASSERT_TRUE(test::use_model_standin(h.state(), models));
        // Only names the folder. Tests whose tools work on files create it themselves before
        // sending.
        h.state().settings.lock()->workspace_root = (h.root() / "ws").string();
    }
    // The tool results the model saw in its n-th request, joined.
    std::string tool_results_fed(size_t n) {
        // n counts from zero, so 1 is the request that follows the first round of tool calls; at()
        // throws if the model was asked less often. Only messages with the role "tool" are joined,
        // so this suits native calls: results of text calls come back in a user message and would
        // give an empty string.
        auto request = Json::parse(models.requests().at(n).body);
        std::string fed;
        for (const auto& m : request["messages"])
            if (m["role"] == "tool") fed += m["content"].get<std::string>();
        return fed;
    }
    // The session is the same for every call, so a test that sends more than once adds turns to
    // one conversation and has to look at the last turn instead of index 1.
    Json send(std::string text, std::string bot = "engineer") {
        return h.ok("send_chat", {{"sessionId", "s1"}, {"text", text}, {"botId", bot}});
    }

    test::CommandHarness h;
    test::ModelStandin models;
    test::ScopedRecorder events;
};

}  // namespace

TEST_F(AgentTurnTest, TextToolCallsRunAndComeBackAsText) {
    std::filesystem::create_directories(h.root() / "ws");
    ModelScript first;
    // The call is written in the reply's text and tool_calls stays empty, which is what makes its
    // result return as a user message.
    first.text = R"(<tool_call>{"name":"workspace_write_file","arguments":{"path":"notes.txt","content":"hi"}}</tool_call>)";
    models.script(Shape::chat, {first, ModelScript{.text = "写好了"}});
    auto session = send("写个文件");
    // Index 0 is the user's message and index 1 the answer to it.
    const auto& turn = session["turns"][1];
    EXPECT_EQ(turn["text"], "写好了");
    ASSERT_EQ(turn["toolTrace"].size(), 1u);
    EXPECT_EQ(turn["toolTrace"][0]["status"], "EXECUTED");
    EXPECT_EQ(test::read_file(h.root() / "ws" / "notes.txt"), "hi");
    auto requests = models.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto second = Json::parse(requests[1].body);
    auto last = second["messages"].back();
    EXPECT_EQ(last["role"], "user");
    EXPECT_TRUE(last["content"].get<std::string>().starts_with("[工具 workspace.write_file 返回]: "));
    // The run's step was journaled under the session.
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "knowledge.db"));
}

TEST_F(AgentTurnTest, ACallNeedingApprovalPausesWithATicket) {
    ModelScript call;
    call.text = "";
    call.tool_calls = {{"call_1", "sandbox_exec", R"({"command":"ls"})"}};
    // A single reply is enough, because the run has to stop at the approval. The request count at
    // the end confirms that the model was not asked again.
    models.script(Shape::chat, {call});
    auto session = send("列目录");
    const auto& turn = session["turns"][1];
    EXPECT_NE(turn["text"].get<std::string>().find("sandbox.exec"), std::string::npos);
    EXPECT_EQ(turn["toolTrace"][0]["status"], "PENDING_APPROVAL");
    // Copies the list, so the lock is given up at the end of this statement and the checks work on
    // the copy.
    auto tickets = *h.state().tickets.lock();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].tool_name, "sandbox.exec");
    EXPECT_EQ(tickets[0].status, "pending");
    EXPECT_EQ(tickets[0].content_hash.size(), 64u);
    EXPECT_EQ(models.requests().size(), 1u);
}

TEST_F(AgentTurnTest, APausedTurnWithoutABotIsSignedByTheBuiltInAssistant) {
    ModelScript call;
    call.text = "";
    call.tool_calls = {{"call_1", "sandbox_exec", R"({"command":"ls"})"}};
    models.script(Shape::chat, {call});
    // Sent without a botId, which send() would have filled in. The paused turn then carries the
    // built-in assistant's name instead of a bot's.
    auto session = h.ok("send_chat", {{"sessionId", "s1"}, {"text", "列目录"}});
    const auto& turn = session["turns"][1];
    EXPECT_EQ(turn["toolTrace"][0]["status"], "PENDING_APPROVAL");
    EXPECT_EQ(turn["model"], "Tavro助手");
}

TEST_F(AgentTurnTest, ATurnNoModelAnswersSaysSoAndLeadsToTheModelSetup) {
    // said must open the turn's text, while detail may stand anywhere in it.
    struct Case {
        const char* what;
        bool routed;  // smart routing with a second, unreachable model
        const char* said;
        const char* detail;
    };
    const Case cases[] = {
        {"only the locked default was tried", false,
         "没有能回答的模型：本轮只试了一个模型，它连不上或拒绝了请求。",
         "> 详情：本轮只有一个候选模型，它不可用：[Model p1] HTTP 401"},
        {"every model was tried", true, "没有能回答的模型：已配置的模型都连不上或拒绝了请求。",
         "> 详情：全部候选模型均不可用："},
    };
    // The cases share one application state and build on each other: the second adds a model and
    // turns on routing on top of what the first left. Their order therefore matters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.routed) {
            gateway::ModelProfile local;
            local.id = "p2";
            local.name = "Model p2";
            local.kind = "ollama";
            // A loopback port where nothing is expected to listen, so this model fails to connect
            // while p1 answers with 401.
            local.base_url = "http://127.0.0.1:1/v1";
            local.model = "m-p2";
            h.state().models.lock()->push_back(local);
            h.state().settings.lock()->smart_routing_enabled = true;
        }
        // Every attempt is refused, whatever the gateway retries.
        models.script(Shape::chat, std::vector<ModelScript>(8, ModelScript{.status = 401}));
        auto session = send("你好");
        // The second case adds its turn to the same session, so the newest turn is the one to
        // check.
        const auto& turn = session["turns"].back();
        const std::string text = turn["text"];
        EXPECT_TRUE(text.starts_with(c.said)) << text;
        EXPECT_NE(text.find(c.detail), std::string::npos) << text;
        EXPECT_EQ(turn["model"], "error");  // kept out of later prompts
        ASSERT_FALSE(turn["notices"].empty());
        EXPECT_EQ(turn["notices"].back()["kind"], "no_model");
    }
}

TEST_F(AgentTurnTest, AModelRefusingALaterRequestSaysWhatItAnsweredAndKeepsTheSteps) {
    std::filesystem::create_directories(h.root() / "ws");
    // The doubled braces are literal braces to fmt, and the single pair takes the file name. The
    // two calls write different files, so they are not repeats of each other.
    auto write = [](std::string_view name) {
        ModelScript s;
        s.text = fmt::format(
            R"(<tool_call>{{"name":"workspace_write_file","arguments":{{"path":"{}","content":"hi"}}}}</tool_call>)",
            name);
        return s;
    };
    std::vector<ModelScript> replies = {write("a.txt"), write("b.txt")};
    // The third request is refused however it is sent again.
    for (int i = 0; i < 6; ++i)
        replies.push_back(ModelScript{
            .status = 400, .raw_body = R"({"error":{"message":"context window exceeded"}})"});
    models.script(Shape::chat, replies);
    auto session = send("写两个文件");
    const auto& turn = session["turns"][1];
    const std::string text = turn["text"];
    // The 2 is the number of steps that ran before the refusal, one for each scripted write.
    EXPECT_TRUE(text.starts_with("本轮在执行 2 个步骤后中断：模型服务拒绝了后续请求")) << text;
    EXPECT_NE(text.find("> 服务商的回复：[Model p1] HTTP 400: "), std::string::npos) << text;
    EXPECT_NE(text.find("context window exceeded"), std::string::npos) << text;
    // The model answered twice before it refused, so neither the text nor a notice may claim that
    // no model can answer. The finished steps stay in the trace, but the turn is still marked as
    // an error.
    EXPECT_EQ(text.find("没有能回答的模型"), std::string::npos) << text;
    ASSERT_EQ(turn["toolTrace"].size(), 2u) << turn.dump();
    for (const auto& step : turn["toolTrace"]) EXPECT_EQ(step["status"], "EXECUTED");
    for (const auto& n : turn["notices"]) EXPECT_NE(n["kind"], "no_model");
    EXPECT_EQ(turn["model"], "error");
}

// A later step refused with 400 and accepted without the tools: the notice
// names the tools only when the provider did, else quotes what it said.
TEST_F(AgentTurnTest, ALaterStepAcceptedWithoutToolsSaysWhatTheProviderRefused) {
    std::filesystem::create_directories(h.root() / "ws");
    // One provider refusal and the notice expected for it. The three cases cover a JSON error
    // about another parameter, a JSON error that points at the tools, and a body that is not JSON.
    struct Case {
        std::string refusal;
        std::string wanted;  // in the notice
        bool blames_tools;
    };
    const std::vector<Case> cases = {
        {R"({"error":{"message":"Invalid value for 'temperature': must be below 1.5 for this model.","type":"invalid_request_error","param":null}})",
         "「Model p1」拒绝了这一步的请求（HTTP 400：Invalid value for 'temperature': must be below "
         "1.5 for this model.）",
         false},
        {R"({"error":{"message":"Invalid schema for function 'fetch'.","type":"invalid_request_error","param":"tools[0].function.parameters"}})",
         "「Model p1」拒绝了工具定义（HTTP 400）", true},
        {R"(upstream said no)", "「Model p1」拒绝了这一步的请求（HTTP 400：upstream said no），",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        ModelScript write;
        write.text = R"(<tool_call>{"name":"workspace_write_file","arguments":{"path":"a.txt","content":"hi"}}</tool_call>)";
        // Three replies for one turn: the write step, the refusal of the next request, then the
        // answer once that step is sent again.
        models.script(Shape::chat, {write, ModelScript{.status = 400, .raw_body = c.refusal}, ModelScript{.text = "写好了"}});
        auto session = send("写个文件");
        const auto& turn = session["turns"].back();
        EXPECT_EQ(turn["text"], "写好了");
        std::string notices;
        // The texts are joined so that the checks do not depend on which notice carries the
        // wording.
        for (const auto& n : turn["notices"]) notices += n["text"].get<std::string>() + "\n";
        EXPECT_NE(notices.find(c.wanted), std::string::npos) << notices;
        // Checks both directions: the tool wording has to appear when the provider named the tools
        // and has to be missing when it did not.
        EXPECT_EQ(notices.find("拒绝了工具定义") != std::string::npos, c.blames_tools) << notices;
        // An opening brace followed by a quote would mean the provider's JSON was pasted in raw
        // instead of its message being taken out.
        EXPECT_EQ(notices.find("{\""), std::string::npos) << notices;
    }
}

// The refused-run quote gives the provider's message in whole words, not
// its JSON cut at a fixed length.
TEST_F(AgentTurnTest, ARefusedRunQuotesTheProvidersMessageInWholeWords) {
    std::filesystem::create_directories(h.root() / "ws");
    ModelScript write;
    write.text = R"(<tool_call>{"name":"workspace_write_file","arguments":{"path":"a.txt","content":"hi"}}</tool_call>)";
    const std::string message =
        "This model's maximum context length is 8192 tokens. However, your messages resulted in 9100 tokens. "
        "Please reduce the length of the messages.";
    // One step succeeds first, so the refusal interrupts a run already in progress. The refusals
    // that follow are identical, so sending the request again does not change the outcome.
    std::vector<ModelScript> replies = {write};
    for (int i = 0; i < 6; ++i)
        replies.push_back(ModelScript{
            .status = 400,
            .raw_body = R"({"error": {"message": ")" + message + R"(", "type": "invalid_request_error", "code": "context_length_exceeded"}})"});
    models.script(Shape::chat, replies);
    auto session = send("写个文件");
    const std::string text = session["turns"][1]["text"];
    const std::string quote = "> 服务商的回复：[Model p1] HTTP 400: ";
    const auto at = text.find(quote);
    ASSERT_NE(at, std::string::npos) << text;
    // Takes everything up to the end of the text, so the comparison below also shows that nothing
    // follows the quote.
    const std::string said = text.substr(at + quote.size());
    // The kept part is 117 characters plus the ellipsis. With the next word, "length", it would be
    // 124, so the cut falls back to the last whole word.
    EXPECT_EQ(said, "This model's maximum context length is 8192 tokens. However, your messages resulted in 9100 "
                    "tokens. Please reduce the…")
        << said;
}

TEST_F(AgentTurnTest, BuiltInWebToolsAnswerFromTheirServices) {
    // Has to exist before the turn is sent, since the web tools must find these local servers in
    // place of the real services. It also records the requests checked below.
    test::WebServiceStandins web;
    ModelScript call;
    call.text = "";
    // Two native calls in one reply. Both results are returned together, so they are found in the
    // request at index 1.
    call.tool_calls = {{"call_1", "web_search", R"({"query":"rust"})"},
                       {"call_2", "weather_current", R"({"city":"上海"})"}};
    models.script(Shape::chat, {call, ModelScript{.text = "查到了"}});
    auto session = send("搜一下 rust，再看看上海天气");
    const auto& turn = session["turns"][1];
    EXPECT_EQ(turn["text"], "查到了");
    ASSERT_EQ(turn["toolTrace"].size(), 2u) << turn.dump();
    for (const auto& step : turn["toolTrace"]) EXPECT_EQ(step["status"], "EXECUTED") << step.dump();
    EXPECT_EQ(web.duckduckgo.requests().at(0).target, "/html/?q=rust");
    // The tool was given only the city name, so the latitude in the query shows that the name was
    // turned into coordinates before the weather was asked for.
    EXPECT_NE(web.open_meteo.requests().at(0).target.find("latitude=31.2304"), std::string::npos);
    const std::string fed = tool_results_fed(1);
    EXPECT_NE(fed.find("duckduckgo"), std::string::npos) << fed;
    EXPECT_NE(fed.find("上海"), std::string::npos) << fed;
}

TEST_F(AgentTurnTest, LocalProgramToolsRunInTheTurn) {
    // Created but not made into a repository, which is what git_status has to report.
    std::filesystem::create_directories(h.root() / "ws");
    ModelScript call;
    call.text = "";
    call.tool_calls = {{"call_1", "cli_probe", R"({"tools":"git"})"}, {"call_2", "git_status", "{}"}};
    models.script(Shape::chat, {call, ModelScript{.text = "看过了"}});
    auto session = send("看看本机的 git 和工作区状态");
    const auto& turn = session["turns"][1];
    // The failed second tool does not end the run: its error goes back to the model, which still
    // gives the closing answer.
    EXPECT_EQ(turn["text"], "看过了");
    ASSERT_EQ(turn["toolTrace"].size(), 2u) << turn.dump();
    EXPECT_EQ(turn["toolTrace"][0]["status"], "EXECUTED") << turn.dump();
    // The workspace is no repository: git ran and said so.
    EXPECT_EQ(turn["toolTrace"][1]["status"], "ERROR") << turn.dump();
    // Both results are joined: the version line comes from the probe and the repository message
    // from the failed status call.
    const std::string fed = tool_results_fed(1);
    EXPECT_NE(fed.find("git version"), std::string::npos) << fed;
    EXPECT_NE(fed.find("当前工作区不是 Git 仓库"), std::string::npos) << fed;
}
