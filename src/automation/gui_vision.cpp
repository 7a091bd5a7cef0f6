/*
 * Carries out one step towards a goal by showing a model the screen and acting on its reply.
 * run_gui_vision_step observes the desktop, captures the screen, builds the prompt, asks the model
 * through the caller's function, and gives the parsed plan to execute_gui_action. Two coordinate
 * systems meet here: the model sees and answers in image pixels, while the executor gets screen
 * pixels. vision_prompt converts from screen to image and read_vision_plan back, so both must be
 * given the same capture.
 */
#include "automation/gui_vision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "automation/gui_executor.hpp"
#include "gateway/tool_call.hpp"
#include "util/text.hpp"

namespace tq::automation {

namespace {

using json::Json;

constexpr size_t kExcerptChars = 120;
constexpr uint64_t kStepWaitMs = 200;
// A plan has no field for an amount, so each scroll it asks for goes three notches down.
constexpr int32_t kStepDelta = -3;
// Searched as substrings of lower-cased text, so new entries must be lower case. Short ones match
// inside longer words too: "vl" is found in "qwen-vl-max".
constexpr std::array<std::string_view, 7> kVisionWords = {"vision", "4v", "vl", "gemini", "claude", "gpt-4o", "看图"};

// Rounded half away from zero, saturated to 32 signed bits.
int32_t saturate_round(double v) {
    const double r = std::round(v);
    // Written as a negation so that NaN, for which every comparison is false, also ends here;
    // casting NaN or an out-of-range double to an integer is undefined.
    if (!(r >= static_cast<double>(std::numeric_limits<int32_t>::min()))) return std::numeric_limits<int32_t>::min();
    if (r > static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

// Limits a position to 0 … side - 1, so 1920 on a side of 1920 becomes 1919. The inner max keeps
// the upper bound at 0 for an empty side, since std::clamp needs its bounds in order.
int64_t clamp_side(int64_t v, int64_t side) { return std::clamp<int64_t>(v, 0, std::max<int64_t>(side - 1, 0)); }

std::string text_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The pointer is never read; its type alone selects this overload. The record is built on the
// first call and shared by later ones.
const json::Record<VisionPlan>& json_record(const VisionPlan*) {
    static const json::Record<VisionPlan> r("VisionPlan", {
        json::required("action", &VisionPlan::action),
        json::defaulted("x", &VisionPlan::x),
        json::defaulted("y", &VisionPlan::y),
        json::defaulted("imageX", &VisionPlan::imageX),
        json::defaulted("imageY", &VisionPlan::imageY),
        json::required("text", &VisionPlan::text),
        json::required("keys", &VisionPlan::keys),
        json::required("targetLabel", &VisionPlan::targetLabel),
        json::required("reasoning", &VisionPlan::reasoning),
        json::required("confidence", &VisionPlan::confidence),
    });
    return r;
}

const json::Record<VisionStepAnswer>& json_record(const VisionStepAnswer*) {
    static const json::Record<VisionStepAnswer> r("VisionStepAnswer", {
        json::required("ok", &VisionStepAnswer::ok),
        json::required("modelUsed", &VisionStepAnswer::modelUsed),
        json::required("screenshotDataUrl", &VisionStepAnswer::screenshotDataUrl),
        json::required("screenWidth", &VisionStepAnswer::screenWidth),
        json::required("screenHeight", &VisionStepAnswer::screenHeight),
        json::required("imageWidth", &VisionStepAnswer::imageWidth),
        json::required("imageHeight", &VisionStepAnswer::imageHeight),
        json::required("plan", &VisionStepAnswer::plan),
        json::defaulted("actionResult", &VisionStepAnswer::actionResult),
        json::required("detail", &VisionStepAnswer::detail),
    });
    return r;
}

// A model named by the caller wins and is returned as given, untrimmed. Otherwise the order is:
// the first usable profile that looks able to see, the first active one, the first in the list.
// Only an empty list gives none.
std::optional<std::string> choose_vision_model(const std::vector<gateway::ModelProfile>& profiles,
                                               std::string_view model_id) {
    if (!util::trim_view(model_id).empty()) return std::string(model_id);
    for (const auto& p : profiles) {
        // Profiles without a key are passed over here unless their kind is "ollama"; the two
        // fallbacks below do not look at keys.
        if (p.kind != "ollama" && !p.has_api_key) continue;
        const auto words = util::to_lower_ascii(fmt::format("{} {} {}", p.id, p.name, p.model));
        if (std::ranges::any_of(kVisionWords, [&](std::string_view w) { return words.find(w) != std::string::npos; }))
            return p.id;
    }
    for (const auto& p : profiles)
        if (p.active) return p.id;
    if (!profiles.empty()) return profiles.front().id;
    return std::nullopt;
}

std::string vision_prompt(std::string_view goal, const DesktopObservation& obs, const ScreenCapture& shot) {
    // A screen side below 2 counts as 1, which keeps the divisions below away from zero and
    // negative sizes. read_vision_plan does the same on the way back.
    const double sw = shot.screenWidth < 2 ? 1.0 : shot.screenWidth;
    const double sh = shot.screenHeight < 2 ? 1.0 : shot.screenHeight;
    std::vector<std::string> hints;
    for (const auto& c : obs.foregroundControls) {
        if (hints.size() == kVisionControlHints) break;
        // Hints are given in image pixels, the system the model must answer in. On a screen 1920
        // wide shown in an image 1280 wide, a centre at 960 becomes 1280 * (960 / 1920) = 640.
        hints.push_back(fmt::format("{}[{}]({},{})", c.title, c.className,
                                    std::llround(shot.imageWidth * (c.rect.centerX / sw)),
                                    std::llround(shot.imageHeight * (c.rect.centerY / sh))));
    }
    const std::string hint_text = hints.empty() ? "无（可能为自绘/浏览器 UI，请纯视觉定位）" : util::join(hints, "; ");
    // The zero case is kept apart because 0 - 1 would wrap to 4294967295 in an unsigned number.
    const uint32_t max_x = shot.imageWidth == 0 ? 0 : shot.imageWidth - 1;
    const uint32_t max_y = shot.imageHeight == 0 ? 0 : shot.imageHeight - 1;
    // Doubled braces print as single ones in fmt, so the JSON example must keep them doubled. The
    // arguments fill the placeholders strictly in order.
    return fmt::format(
        "你是 Linux (X11) 桌面视觉 Computer Use 定位器。当前截图尺寸为 {}x{} 像素（对应物理屏幕 {}x{}）。\n"
        "前景窗口：「{}」。已知原生控件提示：{}\n"
        "\n"
        "请根据用户目标「{}」，在截图上定位最准确的单一操作，仅输出纯 JSON 对象（严禁 Markdown 以外解释）：\n"
        "{{\"action\":\"click|double_click|right_click|type_text|keypress|scroll|done\",\"x\":整数横坐标(0~{}),"
        "\"y\":整数纵坐标(0~{}),\"text\":\"若需输入文本\",\"keys\":\"若需快捷键如Ctrl+S\",\"targetLabel\":\"目标元素名称\","
        "\"reasoning\":\"简述视觉定位依据\",\"confidence\":0.92}}",
        shot.imageWidth, shot.imageHeight, shot.screenWidth, shot.screenHeight, obs.foregroundTitle, hint_text, goal,
        max_x, max_y);
}

Result<VisionPlan> read_vision_plan(std::string_view reply, const ScreenCapture& shot) {
    const std::string_view trimmed = util::trim_view(reply);
    // Cutting from the first to the last brace drops a Markdown fence or prose around the object.
    // Text that starts with a brace can only parse as an object, so the member lookups below need
    // no type check.
    const auto open = trimmed.find('{');
    const auto close = trimmed.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return fail(fmt::format("视觉模型未返回合法 JSON 指令：{}", util::take_chars(trimmed, kExcerptChars)));
    auto parsed = json::parse(trimmed.substr(open, close - open + 1));
    if (!parsed) return fail(fmt::format("解析视觉坐标 JSON 失败: {}", parsed.error()));
    const Json& j = *parsed;

    VisionPlan plan;
    auto action = j.find("action");
    // A missing or non-text action means a click, and " Click " becomes "click". Other names pass
    // through unchanged and are left to the executor.
    plan.action = util::to_lower_ascii(util::trim(action != j.end() && action->is_string() ? action->get<std::string>()
                                                                                            : std::string("click")));
    auto x = j.find("x");
    auto y = j.find("y");
    // A point needs both numbers; with only one of them all four coordinates of the plan stay
    // unset.
    if (x != j.end() && y != j.end() && x->is_number() && y->is_number()) {
        double ix = x->get<double>(), iy = y->get<double>();
        // Both within 0 … 1: fractions of the image, so (1, 1) is its far corner.
        if (ix >= 0 && ix <= 1 && iy >= 0 && iy <= 1) {
            // With an image 1280 wide, 0.5 becomes pixel 640.
            ix *= shot.imageWidth;
            iy *= shot.imageHeight;
        }
        const int32_t px = saturate_round(ix), py = saturate_round(iy);
        const int64_t sw = shot.screenWidth < 2 ? 1 : shot.screenWidth;
        const int64_t sh = shot.screenHeight < 2 ? 1 : shot.screenHeight;
        const double iw = shot.imageWidth == 0 ? 1.0 : shot.imageWidth;
        const double ih = shot.imageHeight == 0 ? 1.0 : shot.imageHeight;
        // Scales image pixels to screen pixels, then limits them to the screen. With an image 1280
        // wide and a screen 1920 wide, 640 gives 1920 * (640 / 1280) = 960, while 1280 gives 1920
        // and is held at 1919.
        plan.x = static_cast<int32_t>(clamp_side(saturate_round(static_cast<double>(sw) * (px / iw)), sw));
        plan.y = static_cast<int32_t>(clamp_side(saturate_round(static_cast<double>(sh) * (py / ih)), sh));
        plan.imageX = static_cast<int32_t>(clamp_side(px, shot.imageWidth));
        plan.imageY = static_cast<int32_t>(clamp_side(py, shot.imageHeight));
    }
    plan.text = text_member(j, "text");
    plan.keys = text_member(j, "keys");
    plan.reasoning = text_member(j, "reasoning");
    // The presence of targetLabel decides, not its type: if it is there but null, the label is
    // empty and "target" is not tried.
    plan.targetLabel = text_member(j, j.contains("targetLabel") ? "targetLabel" : "target");
    auto confidence = j.find("confidence");
    // Without a number the plan keeps its default of 0.8; an answer such as 92 is cut to 1.
    if (confidence != j.end() && confidence->is_number())
        plan.confidence = static_cast<float>(std::clamp(confidence->get<double>(), 0.0, 1.0));
    return plan;
}

Result<VisionStepAnswer> run_gui_vision_step(const VisionStepInput& in, const VisionModelCaller& ask_model) {
    const std::string goal = util::trim(in.goal);
    if (goal.empty()) return fail("视觉定位目标描述不能为空");
    const DesktopObservation obs = observe_desktop(in.workspace_root, false);
    ScreenCapture shot = TRY(capture_screen_png());

    Json message = Json::object();
    message["role"] = "user";
    message["content"] = Json::array(
        {Json{{"type", "text"}, {"text", vision_prompt(goal, obs, shot)}},
         Json{{"type", "image_url"}, {"image_url", Json{{"url", shot.dataUrl}}}}});
    gateway::ModelCall call;
    call.profiles = in.profiles;
    call.messages = {std::move(message)};
    call.preferred_id = choose_vision_model(in.profiles, in.modelId);
    auto reply = TRY(ask_model(call));

    VisionStepAnswer answer;
    answer.modelUsed = reply.model;
    answer.screenWidth = shot.screenWidth;
    answer.screenHeight = shot.screenHeight;
    answer.imageWidth = shot.imageWidth;
    answer.imageHeight = shot.imageHeight;
    answer.plan = TRY(read_vision_plan(reply.text, shot));
    // Moved only now because the message above needed its own copy; nothing below reads the
    // capture again.
    answer.screenshotDataUrl = std::move(shot.dataUrl);
    // A finished goal returns before the executor is called, so actionResult stays empty.
    if (answer.plan.action == "done") {
        answer.ok = true;
        answer.detail = fmt::format("视觉确认目标已完成：{}", answer.plan.reasoning);
        return answer;
    }
    GuiActionRequest request;
    request.action = answer.plan.action;
    // The title comes from the observation made before the model was asked, not from the model's
    // reply.
    request.windowTitle = obs.foregroundTitle;
    request.controlTitle = answer.plan.targetLabel;
    request.text = answer.plan.text;
    request.keys = answer.plan.keys;
    request.x = answer.plan.x;
    request.y = answer.plan.y;
    request.waitMs = kStepWaitMs;
    request.delta = kStepDelta;
    request.dryRun = in.dryRun;
    GuiStepResult step = execute_gui_action(in.data_dir, in.workspace_root, request);
    answer.ok = step.ok;
    // Copied before the next line moves the step away.
    answer.detail = step.detail;
    answer.actionResult = std::move(step);
    return answer;
}

}  // namespace tq::automation
