// The GUI tools as models call them (argument narrowing, result forms, the
// ledger on failure) and the vision step's reading of a model's answer.
#include <gtest/gtest.h>

#include "agents/tool_dispatch.hpp"
#include "automation/gui_tools.hpp"
#include "automation/gui_vision.hpp"
#include "knowledge/rsi_ledger.hpp"
#include "support/command_harness.hpp"

namespace tq::automation {
namespace {

using json::Json;

// Runs gui_tool_request over a table of raw JSON arguments and checks the whole request for each
// row, so a value of the wrong type must end up absent or at its default without disturbing its
// neighbours.
TEST(GuiToolArguments, NarrowedByTheTable) {
    struct Case {
        const char* tool;
        const char* args;
        const char* action;
        // Optional, so that an absent coordinate stays distinct from a real 0.
        std::optional<int32_t> x, y;
        int32_t delta = 0;
        std::string text{}, keys{}, control{};
    };
    // A value of the wrong type counts as not given: "true" as a string leaves a plain click,
    // 100.5 gives no x, and arguments that are a list instead of an object give no keys. The delta
    // -4294967296 stops at -2147483648, while 9223372036854775808, one past the signed 64-bit
    // range, falls back to the default of -3.
    const Case cases[] = {
        {"gui.click", R"({"doubleClick":true,"controlTitle":"保存"})", "double_click", {}, {}, 0, "", "", "保存"},
        {"gui.click", R"({"doubleClick":"true","controlTitle":7})", "click", {}, {}},
        {"gui.click", R"({"x":100.5,"y":-20})", "click", {}, -20},
        {"gui.click", R"({"x":2147483647,"y":-2147483648})", "click", 2147483647, -2147483648},
        // Beyond 32 bits a point is absent, not its low bits (4294967396 would be 100).
        {"gui.click", R"({"x":4294967396,"y":-2147483649})", "click", {}, {}},
        {"gui.click", R"({"x":18446744073709551615,"y":"5"})", "click", {}, {}},
        {"gui.scroll", R"({})", "scroll", {}, {}, -3},
        {"gui.scroll", R"({"delta":2.0})", "scroll", {}, {}, -3},
        {"gui.scroll", R"({"delta":"2"})", "scroll", {}, {}, -3},
        {"gui.scroll", R"({"delta":5})", "scroll", {}, {}, 5},
        // Beyond 32 bits the wheel amount keeps its direction.
        {"gui.scroll", R"({"delta":4294967296})", "scroll", {}, {}, 2147483647},
        {"gui.scroll", R"({"delta":-4294967296})", "scroll", {}, {}, -2147483648},
        {"gui.scroll", R"({"delta":9223372036854775808})", "scroll", {}, {}, -3},
        {"gui.type_text", R"({"text":42})", "type_text", {}, {}},
        {"gui.type_text", R"({"text":"你好 Ab"})", "type_text", {}, {}, 0, "你好 Ab"},
        {"gui.keypress", R"({"keys":"Ctrl+S","x":5})", "keypress", {}, {}, 0, "", "Ctrl+S"},
        {"gui.keypress", R"(["Ctrl+S"])", "keypress", {}, {}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same expectations below.
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        auto r = gui_tool_request(c.tool, *json::parse(c.args));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->action, c.action);
        EXPECT_EQ(r->x, c.x);
        EXPECT_EQ(r->y, c.y);
        EXPECT_EQ(r->delta, c.delta);
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->keys, c.keys);
        EXPECT_EQ(r->controlTitle, c.control);
        // No row passes a window title, a key for repeats, a wait or a dry run, so these must keep
        // their defaults whatever else the row holds.
        EXPECT_EQ(r->windowTitle, "");
        EXPECT_EQ(r->idempotencyKey, "");
        EXPECT_EQ(r->waitMs, 0u);
        EXPECT_FALSE(r->dryRun);
    }
    // Observing the screen yields no action request even though it is a GUI tool name. An unknown
    // name passed to run_gui_tool comes back as an ordinary error object with ok false, which a
    // model can read.
    EXPECT_FALSE(gui_tool_request("gui.observe_screen", Json::object()));
    EXPECT_EQ(run_gui_tool("gui.drag", Json::object(), {}, {}), (Json{{"error", "未知 GUI 工具: gui.drag"}, {"ok", false}}));
}

// Pins the written form of results. Comparing compact text instead of parsed values also fixes the
// key order and the explicit nulls, which a field-by-field check would let slip.
TEST(GuiToolResults, NullsSortedKeysAndWideHandles) {
    GuiStepResult step;
    step.ok = true;
    step.status = "succeeded";
    step.riskTier = "G2";
    step.detail = "已执行";
    // The error code is left empty here and never set on the step itself; both must be written as
    // null, not dropped or turned into an empty string.
    step.audit = {.id = "a1", .action = "click", .riskTier = "G2", .status = "succeeded", .errorCode = {},
                  .targetSummary = "control:ok", .detail = "已执行", .at = "t"};
    EXPECT_EQ(json::write_compact(serialize_gui_action_result(step)),
              R"({"audit":{"action":"click","at":"t","detail":"已执行","errorCode":null,"id":"a1","riskTier":"G2",)"
              R"("status":"succeeded","targetSummary":"control:ok"},"detail":"已执行","errorCode":null,"ok":true,)"
              R"("riskTier":"G2","status":"succeeded"})");

    DesktopObservation obs;
    // The handle is 3 * 4294967296 = 12884901888, whose low 32 bits are all zero, so any narrowing
    // would show as 0. The rectangle's height of 5 gives centerY 2, the half being cut off.
    obs.foregroundControls.push_back({.hwnd = 4294967296LL * 3, .title = "确定", .className = "UIA:Button",
                                      .rect = make_window_rect(0, 0, 10, 5)});
    // The observation is otherwise untouched: unset single values become null, while an empty
    // window list stays a list.
    Json j = serialize_desktop_observation(obs);
    EXPECT_TRUE(j["foregroundRect"].is_null());
    EXPECT_TRUE(j["suspiciousModal"].is_null());
    EXPECT_TRUE(j["screenshotRelPath"].is_null());
    EXPECT_EQ(j["visibleWindows"], Json::array());
    EXPECT_EQ(json::write_compact(j["foregroundControls"]),
              R"([{"className":"UIA:Button","hwnd":12884901888,"rect":{"bottom":5,"centerX":5,"centerY":2,)"
              R"("left":0,"right":10,"top":0},"title":"确定"}])");
    EXPECT_EQ(j.begin().key(), "capturedAt");
}

// The emergency stop gives a certain failure for a valid scroll call. The call goes through the
// agents' dispatcher, and the ledger is then read from the same data folder that the context
// names.
TEST(GuiToolResults, AFailedCallReachesTheLedgerUnderItsToolName) {
    test::CommandHarness h;
    set_gui_emergency_stop(true);
    agents::ToolContext ctx;
    ctx.data_dir = h.data_dir();
    ctx.workspace_root = h.root();
    ctx.memory = h.state().memory;
    Json answer = agents::execute_agent_tool("gui.scroll", Json{{"delta", 1}}, ctx);
    // Cleared before the first check, because a failing ASSERT leaves the test at once and would
    // keep the stop set for the tests that follow in this process.
    set_gui_emergency_stop(false);
    EXPECT_EQ(answer["ok"], false);
    ASSERT_TRUE(answer["detail"].is_string());
    auto ledger = knowledge::load_rsi_ledger(h.data_dir());
    ASSERT_TRUE(ledger.connector_health.contains("gui.scroll")) << json::write_compact(json::write_value(ledger));
    // The failure text is the detail when that is a string, and the error when there is no detail.
    // A detail of another type, such as 3, does not fall through to the error "x" but gives the
    // fixed sentence.
    EXPECT_EQ(gui_tool_failure_text(answer), answer["detail"].get<std::string>());
    EXPECT_EQ(gui_tool_failure_text(Json{{"error", "观测失败"}, {"ok", false}}), "观测失败");
    EXPECT_EQ(gui_tool_failure_text(Json{{"detail", 3}, {"error", "x"}}), "GUI action failed");
    EXPECT_EQ(gui_tool_failure_text(Json{{"ok", "yes"}}), "GUI action failed");
}

// A 1920 x 1080 screen shown to the model as 1024 x 576.
const ScreenCapture kShot{.dataUrl = "", .screenWidth = 1920, .screenHeight = 1080, .imageWidth = 1024,
                          .imageHeight = 576};

TEST(VisionPlan, ReadFromTheModelsReply) {
    // The words around the braces are ignored, " Click " is trimmed and lowered, and target fills
    // targetLabel. The fractions 0.5 and 0.5 become image pixel (512, 288) and screen point (960,
    // 540), and a confidence of 3 is cut to 1.
    auto plan = read_vision_plan(
        "好的，计划如下：\n{\"action\":\" Click \",\"x\":0.5,\"y\":0.5,\"target\":\"保存\",\"confidence\":3}\n完毕", kShot);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(json::write_compact(json::write_value(*plan)),
              R"({"action":"click","x":960,"y":540,"imageX":512,"imageY":288,"text":"","keys":"",)"
              R"("targetLabel":"保存","reasoning":"","confidence":1.0})");

    // (1, 1) is the image's far corner; pixels beyond it stay on screen.
    plan = read_vision_plan(R"({"x":1,"y":1,"confidence":0.92})", kShot);
    // A full fraction of 1 would be column 1920, one past the edge, so it ends at 1919. Scaling
    // the last image column instead, 1023 * 1.875 = 1918.1, would miss that corner.
    EXPECT_EQ(plan->x, 1919);
    EXPECT_EQ(plan->y, 1079);
    EXPECT_EQ(plan->imageX, 1023);
    EXPECT_EQ(plan->imageY, 575);
    // Compared as text, because a float widened to double would be written with stray digits, as
    // 0.9200000166 and so on.
    EXPECT_EQ(json::write_compact(json::write_value(plan->confidence)), "0.92");
    // Here x is beyond 1 and so is a pixel: 256 * 1.875 = 480. The negative y is held at 0. A
    // targetLabel that is present but null still wins over target, and the missing action and
    // confidence become click and 0.8.
    plan = read_vision_plan(R"({"x":256,"y":-40,"targetLabel":null,"target":"取消"})", kShot);
    EXPECT_EQ(plan->x, 480);
    EXPECT_EQ(plan->y, 0);
    EXPECT_EQ(plan->imageY, 0);
    EXPECT_EQ(plan->targetLabel, "");
    EXPECT_EQ(plan->action, "click");
    EXPECT_FLOAT_EQ(plan->confidence, 0.8f);

    // An x without a y gives no point in a finished plan, on the screen or in the image.
    plan = read_vision_plan(R"({"action":"DONE","x":10,"reasoning":"已保存"})", kShot);
    EXPECT_EQ(plan->action, "done");
    EXPECT_FALSE(plan->x);
    EXPECT_FALSE(plan->imageX);
    EXPECT_EQ(plan->reasoning, "已保存");

    // The reply is trimmed before it is cut to 120 characters; cutting first would leave two
    // blanks and 118 letters in the message.
    const std::string prose(130, 'a');
    EXPECT_EQ(read_vision_plan("  " + prose + "  ", kShot).error(),
              "视觉模型未返回合法 JSON 指令：" + prose.substr(0, 120));
    EXPECT_EQ(read_vision_plan("先 } 后 {", kShot).error(), "视觉模型未返回合法 JSON 指令：先 } 后 {");
    // Braces in the right order but with broken JSON between them give a different error. The rest
    // of that message is the parser's own, so only its start is checked.
    EXPECT_TRUE(read_vision_plan("{\"x\":1,}", kShot).error().starts_with("解析视觉坐标 JSON 失败: "));
}

// Checks which profile serves vision when several could. A model id given by the caller wins as it
// stands, even though "named" matches no profile in the list; with no profiles and no id there is
// no choice.
TEST(VisionPlan, ModelChoice) {
    auto profile = [](std::string id, std::string name, std::string kind, bool key, bool active) {
        gateway::ModelProfile p;
        p.id = std::move(id);
        p.name = std::move(name);
        p.kind = std::move(kind);
        p.model = "m";
        p.has_api_key = key;
        p.active = active;
        return p;
    };
    struct Case {
        std::vector<gateway::ModelProfile> profiles;
        std::string model_id;
        std::optional<std::string> chosen;
    };
    // The first two rows give the active profile the win from second place. In the third none is
    // active or has a key, and the last entry is taken, so position alone does not decide; between
    // two equal plain profiles the first one wins.
    const Case cases[] = {
        {{profile("a", "Claude 3", "anthropic", false, false), profile("b", "plain", "openai", true, true)}, "", "b"},
        {{profile("a", "plain", "openai", true, false), profile("b", "My Claude", "anthropic", true, true)}, "", "b"},
        {{profile("a", "plain", "openai", false, false), profile("b", "llava", "ollama", false, false),
          profile("c", "Qwen-VL", "ollama", false, false)},
         "",
         "c"},
        {{profile("a", "看图助手", "openai", true, false)}, "", "a"},
        {{profile("a", "plain", "openai", true, false), profile("b", "plain", "openai", true, false)}, "", "a"},
        {{}, "", std::nullopt},
        {{profile("a", "GPT-4o", "openai", true, true)}, "named", "named"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(choose_vision_model(cases[i].profiles, cases[i].model_id), cases[i].chosen) << i;
}

TEST(VisionPlan, PromptCarriesSizesHintsAndGoal) {
    DesktopObservation obs;
    obs.foregroundTitle = "记事本";
    // Twenty controls overrun the hint list, which stops after b14, the fifteenth. Their rectangle
    // is centred on (960, 540), so the prompt must give (512, 288), the point in the shrunken
    // image that the model sees.
    for (int i = 0; i < 20; ++i)
        obs.foregroundControls.push_back({.hwnd = 1, .title = "b" + std::to_string(i), .className = "UIA:Button",
                                          .rect = make_window_rect(950, 530, 970, 550)});
    const std::string prompt = vision_prompt("点保存", obs, kShot);
    EXPECT_TRUE(prompt.starts_with("你是 Linux (X11) 桌面视觉 Computer Use 定位器。当前截图尺寸为 1024x576 像素"
                                   "（对应物理屏幕 1920x1080）。\n前景窗口：「记事本」。已知原生控件提示：b0[UIA:Button](512,288); "))
        << prompt;
    EXPECT_NE(prompt.find("b14[UIA:Button]"), std::string::npos);
    EXPECT_EQ(prompt.find("b15["), std::string::npos);
    EXPECT_NE(prompt.find("\n\n请根据用户目标「点保存」"), std::string::npos);
    // The ranges offered to the model end at the last pixel, 1023 and 575, not at the image's
    // width and height.
    EXPECT_TRUE(prompt.ends_with(R"("x":整数横坐标(0~1023),"y":整数纵坐标(0~575),"text":"若需输入文本",)"
                                 R"("keys":"若需快捷键如Ctrl+S","targetLabel":"目标元素名称","reasoning":"简述视觉定位依据",)"
                                 R"("confidence":0.92})"));
    // Without controls the prompt must say so and ask for a purely visual search, instead of
    // leaving the hint empty.
    obs.foregroundControls.clear();
    EXPECT_NE(vision_prompt("x", obs, kShot).find("已知原生控件提示：无（可能为自绘/浏览器 UI，请纯视觉定位）\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tq::automation
