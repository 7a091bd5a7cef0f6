/*
 * Runs run_bot_agent against a scripted model and checks which outcome comes back: RunDone,
 * RunFailed or RunPendingApproval. Fixture wires a BotRunContext to temporary folders, a memory
 * store and the ScriptedModel gateway. A test queues replies and adjusts ctx, bot or in first,
 * then calls run(), because the script is consumed during the run. Afterwards it reads the
 * outcome, the requests kept in sent and the steps gathered through on_step.
 */
#include <gtest/gtest.h>

#include <deque>

#include "agents/agent_run.hpp"
#include "memory/memory_store.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"

using namespace tq;
using namespace tq::agents;
using json::Json;

namespace {

ModelReply answer(std::string text) {
    ModelReply r;
    r.text = std::move(text);
    r.model = "m (x)";
    return r;
}

// A model that answers from a script and keeps what it was sent.
struct ScriptedModel {
    // Taken from the front, one per model call. Once the queue is empty the gateway answers "完成"
    // with no tool calls, so a test need not script the closing reply.
    std::deque<Result<ModelReply>> replies;
    // Each entry is a copy of the whole message list, so what a later round appends does not
    // change what an earlier request shows.
    std::vector<std::vector<Json>> sent;
    std::vector<bool> had_tools;
    // Runs after the request is recorded and before its reply is picked, so a callback that looks
    // at sent.size() already counts the current request.
    std::function<void()> on_call;

    ModelGateway gateway() {
        ModelGateway g;
        // The lambda keeps a pointer to this object, so the ScriptedModel must neither move nor
        // die while a gateway made from it is in use.
        g.complete = [this](const ModelCallInput& in) -> Result<ModelReply> {
            sent.push_back(*in.messages);
            had_tools.push_back(in.tools != nullptr);
            if (on_call) on_call();
            if (replies.empty()) return answer("完成");
            auto r = replies.front();
            replies.pop_front();
            return r;
        };
        // Both entry points share one queue and one record, so a script plays the same whether the
        // run streams or not.
        g.stream = g.complete;
        return g;
    }
};

ModelReply calls(std::vector<AgentToolCall> c, std::string text = "") {
    ModelReply r;
    r.text = std::move(text);
    r.tool_calls = std::move(c);
    r.model = "m (x)";
    return r;
}

// With native true the result goes back as a "tool" message under this id. With false it is folded
// into a user message, as for calls written in the reply's text.
AgentToolCall call(std::string name, Json args, bool native = true, std::string id = "c1") {
    return {std::move(id), std::move(name), std::move(args), native};
}

// ctx holds callbacks that point at this fixture and at its model, so a Fixture must be used where
// it was built. model is declared before ctx and therefore outlives it.
struct Fixture {
    test::TempDir dir;
    ScriptedModel model;
    BotRunContext ctx;
    BotProfile bot = default_bot_profiles()[1];
    // Filled by a lambda called on the spot, which leaves the other input fields at their
    // defaults. Tests change in before run().
    BotRunInput in = [] {
        BotRunInput i;
        i.user_text = "看看工作区";
        i.session_id = "s1";
        return i;
    }();
    std::vector<chat::ToolTraceItem> steps;
    Fixture() {
        ctx.data_dir = dir.path() / "data";
        ctx.workspace_root = dir.path() / "ws";
        std::filesystem::create_directories(ctx.workspace_root);
        ctx.memory = std::make_shared<memory::MemoryStore>(ctx.data_dir);
        ctx.gateway = model.gateway();
        ctx.on_step = [this](const chat::ToolTraceItem& s) { steps.push_back(s); };
    }
    BotRunOutcome run() { return run_bot_agent(ctx, bot, in); }
};

}  // namespace

TEST(AgentRun, TenRoundsWithToolsThenOneWithout) {
    Fixture f;
    // The paths differ, "0" to "9", because a repeated identical call would be refused by the loop
    // guard from the third time on.
    for (int i = 0; i < 10; ++i)
        f.model.replies.push_back(calls({call("workspace_list_files", {{"path", std::to_string(i)}})}));
    auto out = f.run();
    auto* done = std::get_if<RunDone>(&out);
    ASSERT_TRUE(done);
    ASSERT_EQ(f.model.sent.size(), 11u);
    // Index 9 is the tenth request, the last one offered tools. Index 10 is the eleventh, sent
    // without them so that the model has to answer in text. The script is used up by then, which
    // gives "完成".
    EXPECT_TRUE(f.model.had_tools[9]);
    EXPECT_FALSE(f.model.had_tools[10]);
    EXPECT_EQ(done->tool_trace.size(), 10u);  // the tenth reply's call still ran
    EXPECT_EQ(f.steps.size(), 10u);
    EXPECT_EQ(done->text, "完成");
}

TEST(AgentRun, MessagesCarryPromptHistoryAndImages) {
    Fixture f;
    // With no user text the last message still needs a text part, since the work context travels
    // in it. The image follows as the second part.
    f.in.user_text = "";
    f.in.images = {"data:image/png;base64,AAAA"};
    f.in.history = {Json{{"role", "user"}, {"content", "早"}}};
    f.run();
    const auto& first = f.model.sent.at(0);
    // The system prompt, the single history entry and the new user message, in that order.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0]["role"], "system");
    EXPECT_TRUE(first[0]["content"].get<std::string>().starts_with("你是「研发工程师」（岗位："));
    EXPECT_EQ(first[1]["content"], "早");
    const auto& parts = first[2]["content"];
    // The work context (private folder) leads the text part.
    EXPECT_NE(parts[0]["text"].get<std::string>().find("【工作上下文（只读）】\n【专岗隔离环境】"),
              std::string::npos);
    EXPECT_EQ(parts[1], Json::parse(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})"));
}

TEST(AgentRun, FinalMarkEndsTheRunWithoutRunningItsCalls) {
    Fixture f;
    auto r = calls({call("workspace_write_file", {{"path", "x"}, {"content", "y"}})}, "图片已生成");
    // The stopped mark makes this reply final although it also carries a call. The call is dropped
    // without a trace entry, and the file "x" is never written.
    r.stopped = true;
    f.model.replies.push_back(r);
    auto done = std::get<RunDone>(f.run());
    EXPECT_EQ(done.text, "图片已生成");
    EXPECT_TRUE(done.tool_trace.empty());
    EXPECT_FALSE(std::filesystem::exists(f.ctx.workspace_root / "x"));
}

TEST(AgentRun, StopDuringARoundCallAnswersTheGatewaysStoppedReply) {
    Fixture f;
    util::CancelHandle stop;
    f.ctx.stop = stop;
    // Cancels inside the model call, so the run gets the stopped reply and a raised stop handle at
    // the same moment.
    f.model.on_call = [&] { stop.cancel(); };
    ModelReply stopped = answer("（已手动停止专岗执行）");
    // Unlike the "m (x)" that answer() sets, so the check on done.model proves the name was taken
    // from this reply.
    stopped.model = "Stand-in (m-p1)";
    stopped.stopped = true;
    f.model.replies.push_back(stopped);
    auto done = std::get<RunDone>(f.run());
    EXPECT_EQ(done.text, "（已手动停止专岗执行）");
    EXPECT_EQ(done.model, "Stand-in (m-p1)");
}

TEST(AgentRun, ModelFailureInARoundIsAFailure) {
    Fixture f;
    f.model.replies.push_back(calls({call("workspace_list_files", {{"path", "."}})}));
    f.model.replies.push_back(calls({call("workspace_list_files", {{"path", "sub"}})}));
    // The failure comes in the third round, after two calls have run. The outcome is RunFailed all
    // the same, while both steps were already reported through on_step.
    f.model.replies.push_back(fail(std::string("HTTP 401")));
    auto out = f.run();
    auto* failed = std::get_if<RunFailed>(&out);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "HTTP 401");
    EXPECT_EQ(f.steps.size(), 2u);
}

TEST(AgentRun, UsageIsTheSumOfItsRounds) {
    Fixture f;
    auto r1 = calls({call("workspace_list_files", Json::object())});
    // The first number is the prompt count and the last the total: 10 + 20 gives 30 and 15 + 27
    // gives 42 over the two rounds.
    r1.usage = chat::TokenUsage{10, 5, 1, 0, 15};
    ModelReply r2 = answer("好了");
    r2.usage = chat::TokenUsage{20, 7, 2, 1, 27};
    f.model.replies = {r1, r2};
    auto done = std::get<RunDone>(f.run());
    ASSERT_TRUE(done.usage);
    EXPECT_EQ(done.usage->prompt_tokens, 30u);
    EXPECT_EQ(done.usage->total_tokens, 42u);
}

TEST(AgentRun, StopBetweenTwoCallsKeepsTheFirstStep) {
    Fixture f;
    util::CancelHandle stop;
    f.ctx.stop = stop;
    // Replaces the fixture's callback, so f.steps stays empty here and the trace is read from the
    // outcome. The stop is raised once the first call has finished, before the second one begins.
    f.ctx.on_step = [&](const chat::ToolTraceItem&) { stop.cancel(); };
    f.model.replies.push_back(calls({call("workspace_list_files", {{"path", "."}}, true, "a"),
                                     call("workspace_list_files", {{"path", "b"}}, true, "b")}));
    auto done = std::get<RunDone>(f.run());
    ASSERT_EQ(done.tool_trace.size(), 1u);
    // No model wrote a closing answer, so the turn is signed with the bot's name and its text is a
    // digest of the one step that ran.
    EXPECT_EQ(done.model, "研发工程师");
    EXPECT_TRUE(done.text.starts_with("已执行 1 步工具调用：")) << done.text;
}

TEST(AgentRun, StopDuringTheLastCallReadsAsStopped) {
    Fixture f;
    util::CancelHandle stop;
    f.ctx.stop = stop;
    for (int i = 0; i < 10; ++i)
        f.model.replies.push_back(calls({call("workspace_list_files", {{"path", std::to_string(i)}})}, "进行中"));
    // The request is recorded before this runs, so size 11 means the closing request without tools
    // is under way.
    f.model.on_call = [&] {
        if (f.model.sent.size() == 11) stop.cancel();
    };
    auto done = std::get<RunDone>(f.run());
    // The text of the earlier rounds is kept once, not ten times, and the stop note follows it.
    // The "完成" returned by the cancelled call does not appear.
    EXPECT_EQ(done.text, "进行中\n\n（已由用户手动停止专岗执行，保留已产出内容）");
}

TEST(AgentRun, ApprovalPauseEndsTheRunWithATicket) {
    Fixture f;
    Json seen;
    // The handler writes to a local variable, so it is reset right after the run, before an ASSERT
    // can leave the test and let it outlive seen.
    set_approval_pause_handler([&](Json& t) { seen = t; });
    // The second call must not run once the first one pauses: the trace holds a single step and
    // the model gets no second request.
    f.model.replies.push_back(calls({call("sandbox_exec", {{"command", "ls"}}),
                                     call("workspace_list_files", Json::object(), true, "c2")}));
    auto out = f.run();
    set_approval_pause_handler(nullptr);
    auto* pending = std::get_if<RunPendingApproval>(&out);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->tool_trace.size(), 1u);
    EXPECT_EQ(pending->tool_trace[0].status, "PENDING_APPROVAL");
    EXPECT_EQ(pending->tool_trace[0].preview, "策略要求人工审批（sandbox.exec）");
    const auto& t = pending->ticket;
    EXPECT_EQ(t, seen);
    EXPECT_TRUE(t["id"].get<std::string>().starts_with("tkt_"));
    // The four characters of "tkt_" plus ten more.
    EXPECT_EQ(t["id"].get<std::string>().size(), 14u);
    EXPECT_EQ(t["toolName"], "sandbox.exec");
    EXPECT_EQ(t["payload"], Json({{"command", "ls"}}));
    EXPECT_EQ(t["status"], "pending");
    EXPECT_EQ(t["originalPrompt"], "看看工作区");
    EXPECT_EQ(t["sessionId"], "s1");
    EXPECT_EQ(f.model.sent.size(), 1u);
}

TEST(AgentRun, TextModeToolCallsAreFedBackAsOneUserMessage) {
    Fixture f;
    // Both calls are marked as text calls, so their results must be joined in one user message.
    // The second name is denied by the bot's policy and comes back as a refusal beside the first
    // result.
    f.model.replies.push_back(calls({call("workspace_list_files", Json::object(), false, "tc_inline_1"),
                                     call("no_such_tool_at_all", Json::object(), false, "tc_inline_2")},
                                    "<tool_call>...</tool_call>"));
    f.bot.policy.deny = {"no_such_tool_at_all"};
    f.run();
    const auto& second = f.model.sent.at(1);
    EXPECT_EQ(second[second.size() - 2], Json({{"role", "assistant"}, {"content", "<tool_call>...</tool_call>"}}));
    auto fed = second.back()["content"].get<std::string>();
    EXPECT_TRUE(fed.starts_with("[工具 workspace.list_files 返回]: {\"entries\":[]")) << fed;
    EXPECT_NE(fed.find("\n[工具 no_such_tool_at_all 拒绝]: {\"error\":\"策略拒绝："), std::string::npos);
    EXPECT_TRUE(fed.ends_with("\n请基于以上真实工具返回整理最终结论。"));
}

TEST(AgentRun, NativeCallsGoBackAsToolMessagesAndCardsSurviveToTheAnswer) {
    Fixture f;
    auto r = calls({call("present_choices", {{"title", "选"}, {"options", {{{"label", "A"}}}}}, true, "call_9")});
    // When a reply carries its own message, that message must go back unchanged, null content
    // included, directly before the tool result that answers it.
    r.message = Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array()}};
    f.model.replies.push_back(r);
    f.model.replies.push_back(answer("请选择"));
    auto done = std::get<RunDone>(f.run());
    const auto& second = f.model.sent.at(1);
    EXPECT_EQ(second[second.size() - 2], *r.message);
    EXPECT_EQ(second.back()["role"], "tool");
    EXPECT_EQ(second.back()["tool_call_id"], "call_9");
    // The card was made in the first round and the text in the second. The outcome has to carry
    // both.
    ASSERT_EQ(done.choice_cards.size(), 1u);
    EXPECT_EQ(done.text, "请选择");
}

TEST(AgentRun, LoopGuardRefusesTheThirdIdenticalCall) {
    Fixture f;
    // The count covers identical name and arguments: the first two calls run, the third is refused
    // but still gets a trace entry. The fourth request finds the script empty and ends the run.
    for (int i = 0; i < 3; ++i) f.model.replies.push_back(calls({call("workspace_list_files", {{"path", "."}})}));
    auto done = std::get<RunDone>(f.run());
    ASSERT_EQ(done.tool_trace.size(), 3u);
    EXPECT_EQ(done.tool_trace[1].status, "EXECUTED");
    EXPECT_EQ(done.tool_trace[2].status, "LOOP_GUARD");
}

TEST(AgentRun, EmptyAnswerAfterToolsIsADigestAndDeltaGetsIt) {
    Fixture f;
    std::string streamed;
    // The scripted gateway never sends deltas itself, so whatever lands in streamed was sent by
    // the run.
    f.ctx.on_delta = [&](std::string_view a, std::string_view) { streamed += a; };
    f.model.replies.push_back(calls({call("workspace_write_file", {{"path", "n.txt"}, {"content", "x"}})}));
    // Only tool-call markup, which counts as an empty answer. The run puts a digest of its steps
    // in its place and sends that same text through on_delta.
    f.model.replies.push_back(answer("<tool_call>{}</tool_call>"));
    auto done = std::get<RunDone>(f.run());
    EXPECT_TRUE(done.text.starts_with("这轮我按工具返回的内容整理要点：\n- workspace.write_file：")) << done.text;
    EXPECT_EQ(streamed, done.text);
}

TEST(AgentRun, OcrToolReadsAWorkspaceImage) {
    Fixture f;
    ASSERT_TRUE(test::render_text_image(f.ctx.workspace_root / "bill.png"));
    // Marked as a text call, so the recognised text is found in the last message of the second
    // request.
    f.model.replies.push_back(calls({call("ocr_read_image", {{"path", "bill.png"}}, false, "tc_ocr")}));
    f.run();
    const auto fed = f.model.sent.at(1).back()["content"].get<std::string>();
    EXPECT_NE(fed.find("[工具 ocr.read_image 返回]"), std::string::npos) << fed;
    EXPECT_NE(fed.find(test::kOcrLineEn), std::string::npos) << fed;
    EXPECT_NE(fed.find("Tesseract OCR (Offline libtesseract)"), std::string::npos) << fed;
}
