/*
 * Turns a model's tool calls into desktop observations or actions and hands the outcome back as
 * sorted JSON. A call enters run_gui_tool, which serves the observation itself and passes other
 * names to gui_tool_request; the request built there goes to execute_gui_action. Arguments pass
 * through small readers that replace a missing or mistyped value instead of failing. The schemas
 * are given underscore names while the dispatch compares dotted ones such as gui.click, so the
 * name must already be in dotted form when it arrives here.
 */
#include "automation/gui_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "agents/tool_catalog.hpp"

namespace tq::automation {

namespace {

using json::Json;

// An empty description leaves its key out, so doubleClick in gui_click carries a type alone.
Json prop(std::string_view type, std::string_view description = {}) {
    Json p = Json::object();
    if (!description.empty()) p["description"] = description;
    p["type"] = type;
    return p;
}

// Without required names the "required" key is left out rather than sent as an empty array, as for
// gui_observe_screen and gui_click. The final sort makes the order of insertion here irrelevant.
Json schema(std::string_view name, std::string_view description, Json properties,
            std::initializer_list<std::string_view> required = {}) {
    Json parameters = Json::object();
    parameters["properties"] = std::move(properties);
    if (required.size() != 0) {
        parameters["required"] = Json::array();
        for (auto r : required) parameters["required"].push_back(r);
    }
    parameters["type"] = "object";
    return json::sorted(agents::function_schema(name, description, std::move(parameters)));
}

// The pointer looks into `args` and lasts only as long as that object stays alive and unchanged.
// Arguments that are not an object count as having no members.
const Json* member(const Json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string text_arg(const Json& args, const char* key) {
    const Json* v = member(args, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a JSON true sets the flag; 1 and "true" leave it off.
bool flag_arg(const Json& args, const char* key) {
    const Json* v = member(args, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A JSON integer that fits in 64 signed bits; fractions, texts and larger
// numbers count as absent.
std::optional<int64_t> int64_arg(const Json& args, const char* key) {
    const Json* v = member(args, key);
    if (!v) return std::nullopt;
    // Tested first because is_number_integer also holds for unsigned values. Without this branch
    // 9223372036854775808, one past the signed maximum, would come out negative instead of absent.
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

// A point outside 32 bits is absent: keeping its low bits would click a
// point the model never named.
std::optional<int32_t> coordinate_arg(const Json& args, const char* key) {
    auto v = int64_arg(args, key);
    // For example 4294967297 gives no coordinate, where its low 32 bits would give 1.
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

// A wheel amount outside 32 bits is clamped, keeping its direction.
int32_t delta_arg(const Json& args) {
    auto v = int64_arg(args, "delta");
    // A missing or non-integer amount, such as 2.5, scrolls three notches down. The schema marks
    // delta as required, but a call without it still gets here.
    if (!v) return -3;
    return static_cast<int32_t>(std::clamp<int64_t>(*v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

Json gui_tool_schemas() {
    Json list = Json::array();
    list.push_back(schema(
        "gui_observe_screen",
        "只读观测当前 Linux (X11) 桌面活动窗口、可见窗口列表、前景控件树并可选截取桌面快照（gui.observe_screen，G0 只读安全）",
        {{"captureScreenshot", prop("boolean", "是否同时保存当前屏幕快照到工作区 exports/gui-captures/")}}));
    list.push_back(schema("gui_click",
                          "按前景控件标题或精确屏幕坐标执行桌面鼠标点击（gui.click，G2 风险，默认需人工审批）",
                          {{"controlTitle", prop("string", "目标控件或按钮文字（优先匹配）")},
                           {"doubleClick", prop("boolean")},
                           {"x", prop("integer", "屏幕 X 坐标（可选回退）")},
                           {"y", prop("integer", "屏幕 Y 坐标（可选回退）")}}));
    list.push_back(
        schema("gui_type_text",
               "向当前活动桌面窗口输入 Unicode 文本（支持中英文，gui.type_text，G2 风险，默认需人工审批）",
               {{"text", prop("string")}}, {"text"}));
    list.push_back(schema(
        "gui_keypress",
        "向当前活动桌面窗口发送快捷键或功能键（如 Ctrl+S、Enter、Escape、Alt+Tab，gui.keypress，G2 风险）",
        {{"keys", prop("string")}}, {"keys"}));
    list.push_back(schema("gui_scroll", "在当前鼠标位置向上或向下滚动鼠标滚轮（gui.scroll，delta 正数向上、负数向下）",
                          {{"delta", prop("integer", "滚动格数，如 -3 向下滚 3 格，3 向上滚 3 格")}}, {"delta"}));
    return list;
}

Json serialize_gui_action_result(const GuiStepResult& step) { return json::sorted(json::write_value(step)); }

Json serialize_desktop_observation(const DesktopObservation& obs) { return json::sorted(json::write_value(obs)); }

// Sets only the fields its action uses; the rest keep their defaults, so dryRun stays false and
// the idempotency key empty. The two coordinates are read separately, so one can be present
// without the other.
std::optional<GuiActionRequest> gui_tool_request(std::string_view canonical, const Json& args) {
    GuiActionRequest r;
    if (canonical == "gui.click") {
        r.action = flag_arg(args, "doubleClick") ? "double_click" : "click";
        r.controlTitle = text_arg(args, "controlTitle");
        r.x = coordinate_arg(args, "x");
        r.y = coordinate_arg(args, "y");
    } else if (canonical == "gui.type_text") {
        r.action = "type_text";
        r.text = text_arg(args, "text");
    } else if (canonical == "gui.keypress") {
        r.action = "keypress";
        r.keys = text_arg(args, "keys");
    } else if (canonical == "gui.scroll") {
        r.action = "scroll";
        r.delta = delta_arg(args);
    } else {
        return std::nullopt;
    }
    return r;
}

Json run_gui_tool(std::string_view canonical, const Json& args, const std::filesystem::path& data_dir,
                  const std::filesystem::path& workspace_root) {
    // Handled before the request is built: gui_tool_request knows no observation and would send
    // this name to the unknown-tool answer.
    if (canonical == "gui.observe_screen")
        return serialize_desktop_observation(observe_desktop(workspace_root, flag_arg(args, "captureScreenshot")));
    if (auto request = gui_tool_request(canonical, args))
        return serialize_gui_action_result(execute_gui_action(data_dir, workspace_root, *request));
    Json r = Json::object();
    r["error"] = fmt::format("未知 GUI 工具: {}", canonical);
    r["ok"] = false;
    return r;
}

std::string gui_tool_failure_text(const Json& answer) {
    constexpr std::string_view kFallback = "GUI action failed";
    // The first key present decides, even when its value is not text: a null detail gives the
    // fallback without a look at error. The unknown-tool answer has no detail, so its error text
    // is used.
    for (const char* key : {"detail", "error"}) {
        if (const Json* v = member(answer, key)) return v->is_string() ? v->get<std::string>() : std::string(kFallback);
    }
    return std::string(kFallback);
}

}  // namespace tq::automation
