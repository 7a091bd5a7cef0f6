// The desktop agent driven by models on a real X desktop: the vision step
// through the command table with the model stand-in looking at the screen,
// and an agent's GUI tool calls through a chat turn and the approval desk.
#include <gtest/gtest.h>

#include <cmath>

#include "automation/desktop_fixture.hpp"
#include "automation/gui_audit.hpp"
#include "support/command_harness.hpp"
#include "support/model_standin_state.hpp"
#include "support/model_standins.hpp"

namespace tq::automation {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::ModelScript;
using test::ProbeWindow;
using test::Shape;

// Lets scripted model replies drive the probe window, once through the vision command and once
// through a chat turn whose click needs approval. A reply is scripted before the command that
// consumes it, and the recorded request bodies show what the model was sent. The helper call
// builds a reply that has a tool call and no text. Effects are confirmed by the probe's output and
// by the audit list in the harness's data directory.
class GuiAgent : public DesktopFixture {
protected:
    // The arguments travel as JSON text, hence the dump. The call id is derived from the tool
    // name, so two calls of one tool in the same script would share an id.
    static ModelScript call(const std::string& name, const Json& args) {
        ModelScript s;
        s.text = "";
        s.tool_calls = {{"call_" + name, name, args.dump()}};
        return s;
    }
};

TEST_F(GuiAgent, VisionStepShowsTheScreenAndActsOnTheModelsPlan) {
    ProbeWindow w = probe({"--title", "Vision Probe"});
    DesktopObservation obs = observe_front(w, 3);
    const DesktopControl* cancel = control_named(obs, "Cancel");
    ASSERT_NE(cancel, nullptr);
    // Taken for its sizes: the image and screen dimensions are needed later to turn a control's
    // position into a point on the model's image.
    auto shot = capture_screen_png();
    ASSERT_TRUE(shot) << shot.error();
    test::CommandHarness h;
    test::ModelStandin models;
    ASSERT_TRUE(test::use_model_standin(h.state(), models));

    // Without dryRun the executor only classifies: the probe sees no click.
    models.script(Shape::chat, {{.text = "我会点保存：{\"action\":\"click\",\"targetLabel\":\"保存\",\"confidence\":0.7}"}});
    // The goal is trimmed before it enters the prompt, as the check for 「保存文件」 shows, and the JSON
    // object is picked out of the prose around it.
    Json dry = h.ok("gui_vision_step", {{"goal", "  保存文件 "}});
    EXPECT_EQ(dry["actionResult"]["status"], "dry_run") << dry.dump();
    EXPECT_EQ(dry["plan"]["confidence"], 0.7);
    // The model named a label and gave no point, so the plan's x stays null instead of becoming 0.
    EXPECT_TRUE(dry["plan"]["x"].is_null());
    EXPECT_EQ(dry["imageWidth"], shot->imageWidth);
    EXPECT_EQ(dry["screenWidth"], shot->screenWidth);
    EXPECT_TRUE(dry["screenshotDataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_FALSE(dry["modelUsed"].get<std::string>().empty());
    auto bodies = models.bodies(Shape::chat);
    ASSERT_EQ(bodies.size(), 1u);
    // The last message holds two parts, the instruction and then the picture. The picture is the
    // same data URL that the caller gets back, so both see one capture.
    const auto& content = bodies[0]["messages"].back()["content"];
    ASSERT_TRUE(content.is_array()) << bodies[0].dump().substr(0, 400);
    EXPECT_NE(content[0]["text"].get<std::string>().find("请根据用户目标「保存文件」"), std::string::npos);
    EXPECT_EQ(content[1]["type"], "image_url");
    EXPECT_EQ(content[1]["image_url"]["url"], dry["screenshotDataUrl"]);

    // Executed: the model's image point lands on Cancel.
    const auto ix = std::lround(cancel->rect.centerX * double(shot->imageWidth) / shot->screenWidth);
    const auto iy = std::lround(cancel->rect.centerY * double(shot->imageHeight) / shot->screenHeight);
    models.script(Shape::chat, {{.text = Json{{"action", "click"}, {"x", ix}, {"y", iy}}.dump()}});
    Json done = h.ok("gui_vision_step", {{"goal", "取消"}, {"dryRun", false}});
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["actionResult"]["status"], "succeeded");
    // One image pixel covers 1600 / 1024, about 1.6, screen pixels, so rounding on the way there
    // and back can shift the point slightly; hence the tolerance of 2.
    EXPECT_NEAR(done["plan"]["x"].get<int>(), cancel->rect.centerX, 2);
    // The wait accepts any click line and the whole line is then compared, so a click made by the
    // dry run before would show up here as 保存.
    EXPECT_EQ(w.child->expect("click", 10s), "click Cancel");

    // x without y is no point: the click needs a label naming a control.
    models.script(Shape::chat, {{.text = R"({"action":"click","x":0.5})"}});
    Json nowhere = h.ok("gui_vision_step", {{"goal", "点一下"}, {"dryRun", false}});
    EXPECT_EQ(nowhere["ok"], false);
    EXPECT_EQ(nowhere["actionResult"]["errorCode"], "GUI-TGT-001") << nowhere.dump();
    EXPECT_EQ(nowhere["detail"], nowhere["actionResult"]["detail"]);

    // Counted after the steps that did act, so the comparison at the end covers just the finished,
    // failed and refused ones below.
    const size_t audited = load_gui_audit(h.data_dir()).size();
    // DONE in capitals is understood as well. It ends the step with success and no action result,
    // and the model's reasoning goes into the detail.
    models.script(Shape::chat, {{.text = R"({"action":"DONE","reasoning":"已保存"})"}});
    Json finished = h.ok("gui_vision_step", {{"goal", "保存"}, {"dryRun", false}});
    EXPECT_EQ(finished["ok"], true);
    EXPECT_TRUE(finished["actionResult"].is_null());
    EXPECT_EQ(finished["detail"], "视觉确认目标已完成：已保存");

    models.script(Shape::chat, {{.text = "我看不清屏幕"}});
    EXPECT_EQ(h.err("gui_vision_step", {{"goal", "保存"}}), "视觉模型未返回合法 JSON 指令：我看不清屏幕");
    // A failed model request keeps its own message, without the 视觉 wording used for an unusable
    // reply.
    models.script(Shape::chat, {{.status = 400}});
    EXPECT_FALSE(h.err("gui_vision_step", {{"goal", "保存"}}).starts_with("视觉"));
    EXPECT_EQ(h.err("gui_vision_step", {{"goal", "   "}}), "视觉定位目标描述不能为空");
    EXPECT_EQ(load_gui_audit(h.data_dir()).size(), audited);  // nothing of these audited
}

// Observing runs at once within the turn, while the click is parked as a ticket and reaches the
// probe after the decision.
TEST_F(GuiAgent, AnAgentsClickWaitsForApprovalThenRuns) {
    ProbeWindow w = probe({"--title", "Agent Probe"});
    DesktopObservation obs = observe_front(w, 3);
    ASSERT_NE(control_named(obs, "保存"), nullptr);
    test::CommandHarness h;
    test::ModelStandin models;
    ASSERT_TRUE(test::use_model_standin(h.state(), models));

    // The replies serve two rounds of one turn: the first asks for the observation, the second
    // receives its result and asks for the click. The turn then stops, so exactly two requests are
    // recorded.
    models.script(Shape::chat, {call("gui_observe_screen", Json::object()),
                                call("gui_click", {{"controlTitle", "保存"}})});
    Json session = h.ok("send_chat", {{"sessionId", "s1"}, {"text", "帮我点保存"}, {"botId", "engineer"}});
    const auto& turn = session["turns"][1];
    ASSERT_EQ(turn["toolTrace"].size(), 2u) << turn.dump();
    EXPECT_EQ(turn["toolTrace"][0]["status"], "EXECUTED") << turn.dump();
    EXPECT_EQ(turn["toolTrace"][1]["status"], "PENDING_APPROVAL") << turn.dump();
    // The observation came back to the model as a tool result naming the probe.
    auto bodies = models.bodies(Shape::chat);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[1].dump().find("Agent Probe"), std::string::npos);

    // Copies the list, and the temporary lock is released at the end of the statement. Holding it
    // further could block the decision command, which works on the same tickets.
    auto tickets = *h.state().tickets.lock();
    ASSERT_EQ(tickets.size(), 1u);
    // The model calls the tool gui_click, but the ticket carries the dotted name gui.click.
    EXPECT_EQ(tickets[0].tool_name, "gui.click");
    models.script(Shape::chat, {{.text = "已点击保存"}});
    Json decided = h.ok("approval_desk_decide", {{"ticketIds", {tickets[0].id}}, {"approve", true}});
    EXPECT_EQ(decided["ok"], true) << decided.dump();
    EXPECT_EQ(w.child->expect("click", 20s), "click 保存");
    EXPECT_EQ(load_gui_audit(h.data_dir()).front().targetSummary, "control:保存");
}

}  // namespace
}  // namespace tq::automation
