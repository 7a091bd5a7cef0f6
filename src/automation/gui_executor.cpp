/*
 * Takes one requested GUI action through a chain of checks, carries it out with X11 input, and
 * records the outcome. execute_gui_action first tests the emergency stop, then observes the
 * desktop and uses that snapshot both for the risk checks and, in run_action, for finding windows
 * and controls. Refusals, dry runs and results all leave through append_gui_audit. The stop flag
 * and the set of used idempotency keys are shared by the whole process. The input routines at the
 * end hold no state and open their own display connection.
 */
#include "automation/gui_executor.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "automation/desktop_observe.hpp"
#include "platform/desktop.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::automation {

// Only the action name is required; which other fields matter depends on the action and is checked
// when it runs.
const json::Record<GuiActionRequest>& json_record(const GuiActionRequest*) {
    static const json::Record<GuiActionRequest> r("GuiActionRequest", {
        json::required("action", &GuiActionRequest::action),
        json::defaulted("windowTitle", &GuiActionRequest::windowTitle),
        json::defaulted("controlTitle", &GuiActionRequest::controlTitle),
        json::defaulted("x", &GuiActionRequest::x),
        json::defaulted("y", &GuiActionRequest::y),
        json::defaulted("text", &GuiActionRequest::text),
        json::defaulted("keys", &GuiActionRequest::keys),
        json::defaulted("delta", &GuiActionRequest::delta),
        json::defaulted("waitMs", &GuiActionRequest::waitMs),
        json::defaulted("idempotencyKey", &GuiActionRequest::idempotencyKey),
        json::defaulted("dryRun", &GuiActionRequest::dryRun),
    });
    return r;
}

namespace {

// Off at process start. It is read once at the beginning of a step, so a change counts from the
// next step on.
std::atomic<bool> emergency_stop{false};

// Each text serves two cases: the routine returns it when no display opens, and otherwise hands it
// to the platform call as its failure text.
constexpr std::string_view kKeyFailure = "XTest 快捷键发送失败";
constexpr std::string_view kTypeFailure = "XTest 键盘输入失败";
constexpr std::string_view kClickFailure = "XTest 鼠标点击失败";
constexpr std::string_view kWheelFailure = "XTest 滚轮事件发送失败";

// Inclusive, in pixels: a control 24 away attracts the click, one 25 away does not.
constexpr int kSnapDistance = 24;
constexpr uint64_t kMinWaitMs = 50;
constexpr uint64_t kMaxWaitMs = 5000;
constexpr int32_t kDefaultScroll = -3;
constexpr int32_t kMaxNotches = 20;

// Matched anywhere in the lower-cased foreground title and request texts;
// the last seven are the privilege prompts of a Linux desktop.
constexpr std::array<std::string_view, 24> kHighRiskWords = {
    "password", "密码",    "口令",         "支付",        "付款",      "转账",      "checkout", "payment",
    "bank",     "网银",    "uac",          "用户账户控制", "regedit",   "注册表",    "format ",  "格式化",
    "磁盘管理", "authenticate", "authentication required", "认证", "keyring", "密钥环", "sudo", "pkexec",
};

struct ActionTier {
    std::string_view action;
    std::string_view tier;
};
// An action missing here is refused as unknown. A new one also needs its own branch in run_action,
// because whatever reaches the end there is handled as a click. G3 is absent since only refusals
// carry it.
constexpr ActionTier kActionTiers[] = {
    {"observe", "G0"}, {"wait", "G1"},    {"scroll", "G1"},  {"focus_window", "G1"}, {"click", "G2"},
    {"double_click", "G2"}, {"right_click", "G2"}, {"keypress", "G2"}, {"type_text", "G2"},
};

struct KeyName {
    std::string_view name;
    std::string_view keysym;
};
// Key names by their X keysym; letters and digits are handled apart.
constexpr KeyName kKeyNames[] = {
    {"BS", "BackSpace"}, {"BACKSPACE", "BackSpace"}, {"TAB", "Tab"},      {"ENTER", "Return"},
    {"RETURN", "Return"}, {"SHIFT", "Shift_L"},      {"CTRL", "Control_L"}, {"CONTROL", "Control_L"},
    {"ALT", "Alt_L"},    {"ESC", "Escape"},          {"ESCAPE", "Escape"}, {"SPACE", "space"},
    {"PGUP", "Prior"},   {"PAGEUP", "Prior"},        {"PGDN", "Next"},     {"PAGEDOWN", "Next"},
    {"END", "End"},      {"HOME", "Home"},           {"LEFT", "Left"},     {"UP", "Up"},
    {"RIGHT", "Right"},  {"DOWN", "Down"},           {"DEL", "Delete"},    {"DELETE", "Delete"},
};

// Expects an upper-case name. Letters become lower-case keysyms because X distinguishes "a" from
// "A"; Shift has to be named as a key of its own. Nullopt means the key is not supported.
std::optional<std::string> keysym_for(std::string_view upper) {
    if (upper.size() == 1 && upper[0] >= 'A' && upper[0] <= 'Z')
        return std::string(1, static_cast<char>(upper[0] - 'A' + 'a'));
    if (upper.size() == 1 && upper[0] >= '0' && upper[0] <= '9') return std::string(upper);
    for (const auto& k : kKeyNames)
        if (k.name == upper) return std::string(k.keysym);
    return std::nullopt;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::mutex& idempotency_mutex() {
    static std::mutex m;
    return m;
}
// Access only while holding idempotency_mutex. Nothing removes a key, so it stays taken until the
// process ends.
std::unordered_set<std::string>& idempotency_keys() {
    static std::unordered_set<std::string> keys;
    return keys;
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    for (size_t at = 0; at < text.size();) {
        auto step = util::decode_utf8(text, at);
        out.push_back(step.code_point);
        // Advance by at least one byte, so a step of length 0 cannot loop forever.
        at += std::max<size_t>(1, step.length);
    }
    return out;
}

// The first filled field wins: a request with control "OK" and coordinates is logged as
// "control:OK". Text is given only as a character count, which keeps its content out of the
// summary.
std::string target_summary(const GuiActionRequest& r, std::string_view action) {
    if (!r.controlTitle.empty()) return "control:" + r.controlTitle;
    if (!r.windowTitle.empty()) return "window:" + r.windowTitle;
    if (r.x && r.y) return fmt::format("coord:({},{})", *r.x, *r.y);
    if (!r.keys.empty()) return "keys:" + r.keys;
    if (!r.text.empty()) return fmt::format("text:{}chars", util::char_count(r.text));
    return std::string(action);
}

std::optional<std::string_view> tier_of(std::string_view action) {
    for (const auto& a : kActionTiers)
        if (a.action == action) return a.tier;
    return std::nullopt;
}

// Searches the foreground title and three request fields as one lower-cased string, so the words
// in the table must be lower case. The joining spaces take part in matching: "format " is also
// found when the foreground title ends in "Format".
bool high_risk(const DesktopObservation& obs, const GuiActionRequest& r) {
    const std::string text = util::to_lower_unicode(
        fmt::format("{} {} {} {}", obs.foregroundTitle, r.windowTitle, r.controlTitle, r.text));
    return std::any_of(kHighRiskWords.begin(), kHighRiskWords.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The gap from a point to a rectangle: the larger of the two axis gaps.
int64_t gap_to(const WindowRect& r, int32_t x, int32_t y) {
    // Points on or between the edges have gap 0. For a rectangle from (100, 50) to (200, 80), the
    // point (210, 45) has gaps 10 and 5, giving 10. 64-bit arithmetic keeps extreme coordinates
    // from overflowing.
    int64_t dx = x < r.left ? int64_t{r.left} - x : x > r.right ? int64_t{x} - r.right : 0;
    int64_t dy = y < r.top ? int64_t{r.top} - y : y > r.bottom ? int64_t{y} - r.bottom : 0;
    return std::max(dx, dy);
}

// `code` is set only for failures; `detail` is the text for the audit entry in both cases.
struct Outcome {
    bool ok;
    std::optional<std::string> code;
    std::string detail;
};
Outcome succeeded(std::string detail) { return {true, std::nullopt, std::move(detail)}; }
Outcome error(std::string_view code, std::string detail) { return {false, std::string(code), std::move(detail)}; }
// `detail` is used only on success; a failure reports the status's own text under GUI-ACT-001.
Outcome from_status(const Status& s, std::string detail) {
    return s ? succeeded(std::move(detail)) : error("GUI-ACT-001", s.error());
}

// A control title is tried first. If it is empty or matches nothing, the coordinates are used,
// moved to the centre of a close control when there is one. Without either, nothing is sent.
Outcome run_click(const DesktopObservation& obs, const GuiActionRequest& r, std::string_view action) {
    std::optional<std::pair<int32_t, int32_t>> point;
    std::string label;
    const std::string wanted = util::to_lower_unicode(util::trim(r.controlTitle));
    if (!wanted.empty()) {
        // The first match in list order wins. Child windows come before controls from the
        // accessibility tree, because observe_desktop appends the latter.
        for (const auto& c : obs.foregroundControls) {
            if (util::to_lower_unicode(c.title).find(wanted) == std::string::npos) continue;
            point = {c.rect.centerX, c.rect.centerY};
            label = fmt::format("控件「{}」", c.title);
            break;
        }
    }
    if (!point && r.x && r.y) {
        point = {*r.x, *r.y};
        const DesktopControl* best = nullptr;
        // Starting one above the limit lets a single strict comparison enforce the distance and
        // keep the earlier of two equally near controls.
        int64_t best_gap = kSnapDistance + 1;
        for (const auto& c : obs.foregroundControls) {
            // Rectangles without area are no sensible click target and could otherwise win by
            // being close.
            if (c.rect.right <= c.rect.left || c.rect.bottom <= c.rect.top) continue;
            int64_t g = gap_to(c.rect, *r.x, *r.y);
            if (g < best_gap) best = &c, best_gap = g;
        }
        if (best) {
            point = {best->rect.centerX, best->rect.centerY};
            label = fmt::format("控件「{}」（坐标校准 {}px）", best->title, best_gap);
        }
    }
    if (!point) return error("GUI-TGT-001", "未匹配到控件且未提供有效屏幕坐标 (x, y)");
    Status sent = send_mouse_click(point->first, point->second, action == "right_click", action == "double_click");
    return from_status(sent, fmt::format("已执行 {} → {} ({}, {})", action, label, point->first, point->second));
}

// Performs the action without checking risk or tier; execute_gui_action must have done so. Titles
// are looked up in `obs`, the snapshot those checks used.
Outcome run_action(const DesktopObservation& obs, const GuiActionRequest& r, std::string_view action) {
    if (action == "observe")
        return succeeded(fmt::format("前景窗口「{}」，可见窗口 {} 个，子控件 {} 个", obs.foregroundTitle,
                                     obs.visibleWindows.size(), obs.foregroundControls.size()));
    if (action == "wait") {
        // Blocks the calling thread. A request of 0 waits 50 ms, one of 60000 waits 5000 ms.
        uint64_t ms = std::clamp(r.waitMs, kMinWaitMs, kMaxWaitMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return succeeded(fmt::format("已安全等待 {}ms", ms));
    }
    if (action == "scroll") {
        // A delta of 0 means none was given and scrolls by the default of -3.
        int32_t notches = r.delta == 0 ? kDefaultScroll : r.delta;
        // At most 20 notches are sent in either direction, so a delta of 50 scrolls by 20.
        Status s = scroll_wheel(std::clamp(notches, -kMaxNotches, kMaxNotches));
        return from_status(s, fmt::format("已滚动滚轮 delta={}", notches));
    }
    if (action == "keypress") return from_status(send_key_combo(r.keys), "已发送按键组合：" + r.keys);
    if (action == "type_text") {
        if (r.text.empty()) return error("GUI-ACT-001", "输入文本不能为空");
        // On success this holds the number of code points typed, not of bytes.
        auto typed = type_unicode_text(r.text);
        if (!typed) return error("GUI-ACT-001", typed.error());
        return succeeded(fmt::format("已注入 Unicode 文本（{} 字符）", *typed));
    }
    if (action == "focus_window") {
        const std::string wanted = util::to_lower_unicode(util::trim(r.windowTitle));
        // An empty keyword would be found in every title and focus the first window in the list.
        if (wanted.empty()) return error("GUI-TGT-001", "请提供目标窗口标题关键词");
        // Only windows in the snapshot can be found, so the size filter and the limit of 30
        // windows apply here too.
        for (const auto& w : obs.visibleWindows) {
            if (util::to_lower_unicode(w.title).find(wanted) == std::string::npos) continue;
            Status focused = focus_window_handle(w.hwnd);
            if (!focused) return error("GUI-FOC-001", focused.error());
            return succeeded("已聚焦窗口：" + w.title);
        }
        return error("GUI-TGT-001", fmt::format("未找到标题包含 `{}` 的可见窗口", r.windowTitle));
    }
    // The three click actions have no branch above and end up here; run_click tells them apart by
    // name.
    return run_click(obs, r, action);
}

}  // namespace

void set_gui_emergency_stop(bool stopped) { emergency_stop.store(stopped, std::memory_order_seq_cst); }
bool gui_emergency_stop() { return emergency_stop.load(std::memory_order_seq_cst); }

// The order of checks is emergency stop, sensitive dialog, high-risk words, known action,
// idempotency key, dry run. The first that applies decides the answer, and input is sent only
// after all have passed.
GuiStepResult execute_gui_action(const std::filesystem::path& data_dir, const std::filesystem::path& workspace_root,
                                 const GuiActionRequest& r) {
    // Trimmed and lower-cased once, so " Click " works as "click" in all later comparisons and in
    // the audit entry.
    const std::string action = util::to_lower_unicode(util::trim(r.action));
    const std::string target = target_summary(r, action);
    // Every return of this function goes through this lambda, directly or by way of `blocked`, so
    // refused steps are recorded too. A new exit should do the same.
    auto answer = [&](bool ok, std::string_view status, std::string_view tier, std::optional<std::string> code,
                      std::string detail) {
        return append_gui_audit(data_dir, action, target, ok, status, tier, std::move(code), std::move(detail));
    };
    auto blocked = [&](std::string_view tier, std::string_view code, std::string detail) {
        return answer(false, "blocked", tier, std::string(code), std::move(detail));
    };
    // Observing sends no input, so it skips the refusals below and still works while the stop is
    // set or a sensitive dialog is open.
    const bool observing = action == "observe";
    if (gui_emergency_stop() && !observing)
        return blocked("G3", "GUI-LIM-001", "桌面 GUI 急停锁已激活，已拒绝执行动作（请在控制台解除急停后重试）");

    // Taken afresh for each step, so control positions reflect the present screen; no screenshot
    // is written.
    const DesktopObservation obs = observe_desktop(workspace_root, false);
    if (obs.suspiciousModal && !observing)
        return blocked("G3", "GUI-APR-001", fmt::format("{}，已自动停机防止误操作", *obs.suspiciousModal));

    std::string_view tier = "G0";
    if (!observing) {
        // Comes before the action lookup, so an unknown action with risky content is reported as
        // risky.
        if (high_risk(obs, r))
            return blocked("G3", "GUI-PER-001",
                           "命中 G3 高危敏感窗口/内容（密码、支付、网银、UAC 或系统注册表），桌面 GUI 内核已硬拦截");
        auto known = tier_of(action);
        if (!known) return blocked("G3", "GUI-PER-001", "未知的 GUI 动作类型");
        tier = *known;
    }

    const std::string key = util::trim(r.idempotencyKey);
    if (!key.empty() && !observing) {
        bool fresh = false;
        {
            std::lock_guard lock(idempotency_mutex());
            // Test and insert are one operation under the lock, so of two overlapping steps with
            // the same key only one is fresh. The key counts as used from here, also for a dry run
            // or an action that then fails; a retry needs a new one.
            fresh = idempotency_keys().insert(key).second;
        }
        if (!fresh)
            return blocked(tier, "GUI-STA-001",
                           fmt::format("重复的幂等键 `{}`，已防止非幂等重复提交", r.idempotencyKey));
    }

    // Placed after the checks, so a dry run reports the same refusals as a real one. It applies to
    // observing as well.
    if (r.dryRun)
        return answer(true, "dry_run", tier, std::nullopt,
                      fmt::format("Dry-Run 演练通过：动作 `{}` 目标 `{}` 风险 `{}`", action, target, tier));

    Outcome done = run_action(obs, r, action);
    return answer(done.ok, done.ok ? "succeeded" : "error", tier, std::move(done.code), std::move(done.detail));
}

// ---------------------------------------------------------------- input routines

Status send_key_combo(std::string_view keys) {
    // All names are resolved before the display is opened, so an unsupported key means that no
    // part of the combination is sent. "Ctrl + c" becomes Control_L, c, in the order given.
    std::vector<std::string> syms;
    for (const std::string& piece : util::split(keys, "+")) {
        std::string name = util::trim(piece);
        // Blank pieces are dropped, so a stray "+" does no harm; a string with nothing else fails
        // below.
        if (name.empty()) continue;
        auto sym = keysym_for(upper_ascii(name));
        if (!sym) return fail(fmt::format("不支持的按键标识: {}", name));
        syms.push_back(*sym);
    }
    if (syms.empty()) return fail("按键序列不能为空");
    auto desktop = platform::X11Desktop::open();
    if (!desktop) return fail(std::string(kKeyFailure));
    return desktop->press_keys(syms, kKeyFailure);
}

// Decodes the whole text before typing starts and returns the number of code points, which the
// caller reports as the character count.
Result<size_t> type_unicode_text(std::string_view text) {
    const std::u32string chars = to_u32(text);
    auto desktop = platform::X11Desktop::open();
    if (!desktop) return fail(std::string(kTypeFailure));
    TRY_VOID(desktop->type_text(chars, kTypeFailure));
    return chars.size();
}

Status send_mouse_click(int32_t x, int32_t y, bool right, bool twice) {
    auto desktop = platform::X11Desktop::open();
    if (!desktop) return fail(std::string(kClickFailure));
    return desktop->click(x, y, right, twice, kClickFailure);
}

Status scroll_wheel(int32_t notches) {
    auto desktop = platform::X11Desktop::open();
    if (!desktop) return fail(std::string(kWheelFailure));
    return desktop->wheel(notches, kWheelFailure);
}

Status focus_window_handle(int64_t hwnd) {
    // Zero is no window id. Other values are cast back to the unsigned type that observe_desktop
    // converted them from.
    if (hwnd == 0) return fail("无效窗口句柄");
    if (auto desktop = platform::X11Desktop::open()) (void)desktop->activate(static_cast<uint64_t>(hwnd));
    return ok();
}

}  // namespace tq::automation
