// The desktop agent's records, audit trail, policy and commands where no
// desktop is needed: without a display every step that gets as far as the
// desktop observes nothing.
#include <gtest/gtest.h>

#include <thread>

#include "automation/desktop_observe.hpp"
#include "automation/gui_audit.hpp"
#include "automation/gui_executor.hpp"
#include "core/store_files.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// Requests are written with designated initializers; the fields left out
// take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq::automation {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Checks image encoding, the audit file, the executor's policy and the GUI commands without a
// desktop. Synthetic screens go through bmp_file, scale_to_rgb and encode_png, and the headers are
// read back in the byte order of their format. The audit tests work on files in temporary
// directories. The executor and command fixtures unset DISPLAY, so a step that passes the policy
// and needs the desktop ends in an error or an empty observation. They also clear the emergency
// stop before and after a test, because that flag is shared by the whole process.
uint32_t le32(const std::string& s, size_t at) {
    // The step through uint8_t matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and fill the upper bits. The bytes 3E 20 00 00 give 8254.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
// PNG puts the high byte first, so 1024 is stored as 00 00 04 00. The caller must make sure that
// four bytes exist from `at` on.
uint32_t be32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// A screen whose pixel (x, y) from the top is (x, y, x^y) as red, green, blue.
std::string test_screen(int32_t w, int32_t h, size_t stride) {
    // The zero fill also covers the padding at the end of the rows. The stride must be at least 3
    // * w, or neighbouring rows would overlap.
    std::string px(stride * static_cast<size_t>(h), '\0');
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The top row is written last, in the bottom-up order that BMP uses.
            char* p = px.data() + static_cast<size_t>(h - 1 - y) * stride + static_cast<size_t>(x) * 3;
            // Values keep their low eight bits, so column 300 has red 44. Comparisons further
            // right than 255 must narrow the expected value in the same way.
            p[0] = static_cast<char>(x ^ y), p[1] = static_cast<char>(y), p[2] = static_cast<char>(x);
        }
    return px;
}

TEST(ScreenCapture, BmpHeaderAndPaddedRows) {
    // A width of 1366 is chosen because its rows need padding: 1366 * 3 = 4098 bytes, rounded up
    // to 4100.
    const size_t stride = (1366 * 3 + 3) / 4 * 4;
    EXPECT_EQ(stride, 4100u);
    std::string bmp = bmp_file(1366, 2, stride, test_screen(1366, 2, stride));
    ASSERT_EQ(bmp.size(), 54 + 4100u * 2);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    // The file size counts 54 header bytes, 14 for the file header and 40 for the info header,
    // plus two padded rows of 4100.
    EXPECT_EQ(le32(bmp, 2), 54 + 8200u);
    EXPECT_EQ(le32(bmp, 10), 54u);
    EXPECT_EQ(le32(bmp, 14), 40u);
    EXPECT_EQ(le32(bmp, 18), 1366u);
    // The height is positive, which in BMP means that the rows are stored from the bottom up.
    EXPECT_EQ(le32(bmp, 22), 2u);
    // Two 16-bit fields are read as one number: one colour plane in the low half and 24 bits per
    // pixel in the high half.
    EXPECT_EQ(le32(bmp, 26), 1u | 24u << 16);
    EXPECT_EQ(le32(bmp, 34), 8200u);
    // The resolution is in pixels per metre; 2835 is about 72 dots per inch.
    EXPECT_EQ(le32(bmp, 38), 2835u);
    // The first stored row is the bottom one (y = 1): pixel x=5 is 4,1,5 as BGR.
    EXPECT_EQ(bmp.substr(54 + 15, 3), std::string("\x04\x01\x05", 3));
}

// The cases cover a screen that shrinks, one below the limit that keeps its size, and one so flat
// that its scaled height would be zero.
TEST(ScreenCapture, PngSizesAndNearestNeighbourScaling) {
    struct Case {
        int32_t W, H;
        uint32_t w, h;
    } cases[] = {{1920, 1080, 1024, 576}, {800, 600, 800, 600}, {3000, 1, 1024, 1}};
    for (const auto& c : cases) {
        // The width is limited to 1024 and is not enlarged: 800 stays 800.
        const uint32_t w = std::min<uint32_t>(static_cast<uint32_t>(c.W), 1024);
        // The division truncates: 1024 * 1080 / 1920 = 576, but 1024 * 1 / 3000 = 0, which is
        // raised to 1 because an image needs a row. The product is formed in 64 bits so that it
        // cannot overflow.
        const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{w} * static_cast<uint64_t>(c.H) / static_cast<uint64_t>(c.W)));
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        const size_t stride = (static_cast<size_t>(c.W) * 3 + 3) / 4 * 4;
        std::string rgb = scale_to_rgb(c.W, c.H, stride, test_screen(c.W, c.H, stride), w, h);
        ASSERT_EQ(rgb.size(), size_t{w} * h * 3);
        // Output column 1 of a 1920-wide screen takes screen column 1 (1*1920/1024).
        const uint32_t sx = static_cast<uint32_t>(1ull * static_cast<uint64_t>(c.W) / w);
        // Byte 3 is the red of the second pixel in the top row, and red holds the source column.
        // For a width of 3000 that is 3000 / 1024 = 2, so the value tells which column was
        // sampled.
        EXPECT_EQ(static_cast<uint8_t>(rgb[3]), static_cast<uint8_t>(sx)) << c.W;
        auto png = encode_png(w, h, rgb);
        ASSERT_TRUE(png) << png.error();
        EXPECT_EQ(png->substr(1, 3), "PNG");
        // The width follows the 8-byte signature and the length and type of the first chunk, four
        // bytes each, hence offset 16. The height comes right after it.
        EXPECT_EQ(be32(*png, 16), w);
        EXPECT_EQ(be32(*png, 20), h);
        EXPECT_EQ((*png)[24], 8);  // bit depth
        EXPECT_EQ((*png)[25], 2);  // RGB
    }
}

// Two failures are told apart: with no display named the resolution error is returned, and with a
// name that nothing serves the connection error.
TEST(ScreenCapture, NoDisplayAnswersTheResolutionFailure) {
    test::ScopedEnv env;
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    auto r = capture_screen_png();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法获取主显示器分辨率");
    env.set("DISPLAY", ":4999");  // named but absent
    EXPECT_EQ(capture_screen_png().error(), "XOpenDisplay 失败");
}

TEST(Observation, SensitiveDialogsByLowerCasedTitle) {
    struct Case {
        const char* title;
        bool hit;
    } cases[] = {{"Windows Security", true},  {"Confirm Delete", true},  {"用户账户控制", true},
                 {"Authentication Required", true}, {"Unlock Keyring", true}, {"输入支付密码", true},
                 {"Notepad", false},          {"Confirm", false}};
    // "Confirm" alone is no hit while "Confirm Delete" is, so an ordinary confirmation does not
    // block the agent. The message repeats the title in its original case.
    for (const auto& c : cases) {
        auto hit = sensitive_dialog(c.title);
        EXPECT_EQ(hit.has_value(), c.hit) << c.title;
        if (c.hit) {
            EXPECT_EQ(*hit, std::string("检测到敏感模态弹窗：") + c.title);
        }
    }
}

TEST(Observation, WithoutDisplayIsEmptyAndWritesNulls) {
    test::ScopedEnv env;
    env.unset("DISPLAY");
    TempDir dir;
    DesktopObservation obs = observe_desktop(dir.path(), true);
    json::Json j = json::write_value(obs);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The keys are compared in the order they are written, so moving a field in the record fails
    // here as well as adding or dropping one.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "platform", "screenWidth", "screenHeight", "foregroundTitle",
                                              "foregroundClass", "foregroundPid", "foregroundRect", "suspiciousModal",
                                              "visibleWindows", "foregroundControls", "screenshotRelPath",
                                              "capturedAt"}));
    // A missing desktop is not an error: the observation is still ok, absent values are written as
    // null and empty lists as arrays.
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["platform"], "linux-x11");
    EXPECT_TRUE(j["foregroundRect"].is_null());
    EXPECT_TRUE(j["screenshotRelPath"].is_null());
    EXPECT_EQ(j["visibleWindows"], json::Json::array());
    // The centre of -3 and 0 is -3 / 2 = -1 in integer division; rounding down would give -2.
    EXPECT_EQ(make_window_rect(-3, 0, 0, 5).centerX, -1);  // truncation toward zero
}

// ---------------------------------------------------------------- audit

TEST(GuiAudit, ParallelAppendsKeepTheNewest120) {
    // Eleven threads append eleven entries each, 121 in all, one more than the list keeps. Two or
    // more appends overwriting each other would leave it shorter than 120.
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 11; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 11; ++i)
                append_gui_audit(dir.path(), "wait", "wait", true, "succeeded", "G1", std::nullopt,
                                 std::to_string(t * 11 + i));
        });
    // All writers must be finished before the list is loaded, or the count would depend on timing.
    for (auto& t : threads) t.join();
    auto list = load_gui_audit(dir.path());
    ASSERT_EQ(list.size(), 120u);
    // Ids are made on several threads at nearly the same moment, so the set checks that none
    // repeats.
    std::set<std::string> ids;
    for (const auto& e : list) ids.insert(e.id);
    EXPECT_EQ(ids.size(), 120u);
    GuiStepResult last = append_gui_audit(dir.path(), "observe", "observe", true, "succeeded", "G0", std::nullopt, "x");
    // The newest entry stands first in the list, also when the list was already full before the
    // append.
    EXPECT_EQ(load_gui_audit(dir.path()).front().id, last.audit.id);
    EXPECT_TRUE(last.audit.id.starts_with("gui_"));
    // The prefix gui_ has four characters, so ten follow it.
    EXPECT_EQ(last.audit.id.size(), 14u);
}

TEST(GuiAudit, DamagedFilesAreCopiedAsideAndTheNextAppendStartsOver) {
    // Valid JSON with every field but `at` and the optional error code, so the missing time alone
    // makes the file count as damaged.
    const std::string entry_without_at =
        R"([{"id":"gui_1","action":"wait","riskTier":"G1","status":"succeeded","targetSummary":"wait","detail":"d"}])";
    // The three kinds of damage are an object where a list is expected, an entry lacking a field,
    // and bytes that are not valid UTF-8.
    for (std::string bad : {std::string(R"({"id":"gui_1"})"), entry_without_at, std::string("[\"\xff\xfe\"]")}) {
        TempDir dir;
        test::write_file(gui_audit_path(dir.path()), bad);
        // Loading does more than answer with an empty list: it also makes the backup that is
        // looked for below, so this call has to come first.
        EXPECT_TRUE(load_gui_audit(dir.path()).empty());
        size_t backups = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("gui_audit.json.corrupt.") && name.ends_with(".bak")) {
                ++backups;
                // The copy must match byte for byte, including the invalid UTF-8, so that nothing
                // of the damaged file is lost.
                EXPECT_EQ(test::read_file(e.path()), bad);
            }
        }
        EXPECT_EQ(backups, 1u) << bad;
        // The append begins a new list instead of failing on the damaged file, hence exactly one
        // entry afterwards.
        append_gui_audit(dir.path(), "wait", "wait", true, "succeeded", "G1", std::nullopt, "d");
        EXPECT_EQ(load_gui_audit(dir.path()).size(), 1u);
    }
}

TEST(GuiAudit, ByteOrderMarkAndAbsentErrorCodeRead) {
    TempDir dir;
    // The file starts with a UTF-8 byte order mark, lacks errorCode and has an unknown field. None
    // of these may count as damage.
    test::write_file(gui_audit_path(dir.path()),
                     "\xEF\xBB\xBF" R"([{"id":"gui_1","action":"wait","riskTier":"G1","status":"succeeded",)"
                     R"("targetSummary":"wait","detail":"d","at":"2026-01-01T00:00:00+00:00","extra":1}])");
    auto list = load_gui_audit(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].errorCode);
}

// ---------------------------------------------------------------- policy

class Executor : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("DISPLAY");
        set_gui_emergency_stop(false);
    }
    // Runs also when an assertion ends a test early, so a stop set there does not block the tests
    // that follow.
    void TearDown() override { set_gui_emergency_stop(false); }
    GuiStepResult run(GuiActionRequest r) { return execute_gui_action(dir_.path(), dir_.path(), r); }
    test::ScopedEnv env_;
    TempDir dir_;
};

TEST_F(Executor, EmergencyStopRefusesAllButObserve) {
    // The flag is set on another thread and joined before use, which shows that it holds for the
    // process and not just for the thread that set it.
    std::thread([] { set_gui_emergency_stop(true); }).join();
    // The stop is tested before the action type, as the unknown "bogus" gets the same code as the
    // others. A dry run is refused too.
    for (const char* action : {"click", "wait", "bogus"}) {
        GuiStepResult r = run({.action = action, .dryRun = true});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, "blocked");
        EXPECT_EQ(r.riskTier, "G3");
        EXPECT_EQ(r.errorCode, "GUI-LIM-001");
        EXPECT_EQ(r.detail, "桌面 GUI 急停锁已激活，已拒绝执行动作（请在控制台解除急停后重试）");
    }
    GuiStepResult seen = run({.action = "observe"});
    EXPECT_TRUE(seen.ok);
    EXPECT_EQ(seen.riskTier, "G0");
    EXPECT_EQ(seen.detail, "前景窗口「」，可见窗口 0 个，子控件 0 个");
    auto audit = load_gui_audit(dir_.path());
    // Three refusals and one observation were recorded, newest first: index 0 is the observation
    // and index 1 the refused "bogus".
    ASSERT_EQ(audit.size(), 4u);
    EXPECT_EQ(audit[1].status, "blocked");
}

// Runs the steps from policy to desktop: sensitive content and unknown actions are blocked, bad
// arguments give an error, and complete requests fail at the missing display. Typed text appears
// in the summary as a length, so "my password" becomes text:11chars and the text itself stays out
// of the audit. The length counts characters: 你好 is 2.
TEST_F(Executor, ClassificationAndTargetSummaries) {
    // A null code means that no error code may be set; a null detail means that the text is not
    // compared.
    struct Case {
        GuiActionRequest req;
        const char* status;
        const char* tier;
        const char* code;
        const char* detail;
        const char* target;
    } cases[] = {
        {{.action = "  Click ", .x = 1, .y = 2, .dryRun = true}, "dry_run", "G2", nullptr,
         "Dry-Run 演练通过：动作 `click` 目标 `coord:(1,2)` 风险 `G2`", "coord:(1,2)"},
        {{.action = "click_now"}, "blocked", "G3", "GUI-PER-001", "未知的 GUI 动作类型", "click_now"},
        {{.action = "type_text", .text = "my password"}, "blocked", "G3", "GUI-PER-001",
         "命中 G3 高危敏感窗口/内容（密码、支付、网银、UAC 或系统注册表），桌面 GUI 内核已硬拦截", "text:11chars"},
        {{.action = "click", .controlTitle = "sudo rm"}, "blocked", "G3", "GUI-PER-001", nullptr, "control:sudo rm"},
        {{.action = "keypress", .keys = "Ctrl+Alt+Del", .dryRun = true}, "dry_run", "G2", nullptr, nullptr,
         "keys:Ctrl+Alt+Del"},
        {{.action = "type_text"}, "error", "G2", "GUI-ACT-001", "输入文本不能为空", "type_text"},
        {{.action = "keypress", .keys = "Ctrl+F5"}, "error", "G2", "GUI-ACT-001", "不支持的按键标识: F5", "keys:Ctrl+F5"},
        {{.action = "keypress", .keys = " + "}, "error", "G2", "GUI-ACT-001", "按键序列不能为空", "keys: + "},
        {{.action = "focus_window", .windowTitle = "  "}, "error", "G1", "GUI-TGT-001", "请提供目标窗口标题关键词",
         "window:  "},
        {{.action = "focus_window", .windowTitle = "Notepad"}, "error", "G1", "GUI-TGT-001",
         "未找到标题包含 `Notepad` 的可见窗口", "window:Notepad"},
        {{.action = "click"}, "error", "G2", "GUI-TGT-001", "未匹配到控件且未提供有效屏幕坐标 (x, y)", "click"},
        {{.action = "wait", .waitMs = 0}, "succeeded", "G1", nullptr, "已安全等待 50ms", "wait"},
        {{.action = "scroll", .x = 5}, "error", "G1", "GUI-ACT-001", "XTest 滚轮事件发送失败", "scroll"},
        {{.action = "type_text", .text = "你好"}, "error", "G2", "GUI-ACT-001", "XTest 键盘输入失败", "text:2chars"},
        {{.action = "right_click", .x = 3, .y = 4}, "error", "G2", "GUI-ACT-001", "XTest 鼠标点击失败", "coord:(3,4)"},
    };
    for (const auto& c : cases) {
        // The action name is trimmed and lower-cased, so "  Click " runs as click. A wait of 0 is
        // raised to 50 ms, as its detail reports.
        GuiStepResult r = run(c.req);
        EXPECT_EQ(r.status, c.status) << c.req.action;
        EXPECT_EQ(r.riskTier, c.tier) << c.req.action;
        // A dry run counts as ok although nothing was done; blocked and error do not.
        EXPECT_EQ(r.ok, std::string(c.status) == "succeeded" || std::string(c.status) == "dry_run");
        EXPECT_EQ(r.errorCode, c.code ? std::optional<std::string>(c.code) : std::nullopt) << c.req.action;
        if (c.detail) {
            EXPECT_EQ(r.detail, c.detail) << c.req.action;
        }
        EXPECT_EQ(r.audit.targetSummary, c.target) << c.req.action;
        EXPECT_EQ(r.audit.detail, r.detail);
    }
}

// A key is used up by the first step that reaches the key test, even when that step was a
// rehearsal, so the real call needs a new key.
TEST_F(Executor, IdempotencyKeyIsSpentByADryRun) {
    GuiStepResult first = run({.action = "wait", .idempotencyKey = "k-1", .dryRun = true});
    EXPECT_EQ(first.status, "dry_run");
    // Keys are compared without outer blanks, so " k-1 " repeats "k-1", while the message quotes
    // the key as it was given.
    GuiStepResult again = run({.action = "wait", .idempotencyKey = " k-1 "});
    EXPECT_EQ(again.errorCode, "GUI-STA-001");
    EXPECT_EQ(again.riskTier, "G1");
    EXPECT_EQ(again.detail, "重复的幂等键 ` k-1 `，已防止非幂等重复提交");
    // A refusal before the key test does not spend it.
    run({.action = "bogus", .idempotencyKey = "k-2"});
    EXPECT_EQ(run({.action = "wait", .idempotencyKey = "k-2", .dryRun = true}).status, "dry_run");
}

// ---------------------------------------------------------------- commands

class GuiCommands : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("DISPLAY");
        // Commands reach the same process-wide flag as direct calls, so it has to be cleared here
        // too.
        set_gui_emergency_stop(false);
    }
    void TearDown() override { set_gui_emergency_stop(false); }
    test::ScopedEnv env_;
    test::CommandHarness h_;
};

// The requests fail while they are being read, before the executor runs. Numbers are not rounded
// or wrapped: 10.5 is no integer, and 3000000000 exceeds the 32-bit limit of 2147483647. A request
// may also be a list of values in field order, but twelve are too many, and an empty one lacks the
// action.
TEST_F(GuiCommands, BadRequestsAreRefusedAndLeaveNoAuditEntry) {
    struct Case {
        json::Json request;
        const char* cause;
    } cases[] = {
        {{{"windowTitle", "x"}}, "missing field `action`"},
        {{{"action", "click"}, {"x", 10.5}}, "expected i32"},
        {{{"action", "wait"}, {"waitMs", -1}}, "expected u64"},
        {{{"action", "click"}, {"x", 3000000000LL}}, "expected i32"},
        {{{"action", "type_text"}, {"text", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"action", 5}}, "invalid type: integer `5`"},
        {json::Json::array({"observe", "", "", nullptr, nullptr, "", "", 0, 0, "", false, "extra"}), "invalid length 12"},
        {json::Json::array(), "invalid length 0"},
    };
    for (const auto& c : cases) {
        std::string e = h_.err("gui_execute_action", {{"request", c.request}});
        // The message has to name the argument as well as the cause, so that a caller knows which
        // part was refused.
        EXPECT_NE(e.find("request"), std::string::npos) << e;
        EXPECT_NE(e.find(c.cause), std::string::npos) << c.request.dump() << " -> " << e;
    }
    EXPECT_EQ(h_.ok("gui_list_audit"), json::Json::array());
    // Listing an empty audit must not create the file either, so its absence shows that nothing
    // was written.
    EXPECT_FALSE(fs::exists(gui_audit_path(h_.data_dir())));
}

TEST_F(GuiCommands, StopFlagStepResultsAndLedger) {
    // The command answers with the new state of the flag, true here and false when the stop is
    // lifted below.
    EXPECT_EQ(h_.ok("gui_set_emergency_stop", {{"stopped", true}}), true);
    // Null coordinates are read as absent and not as a type error, so the request gets as far as
    // the emergency stop.
    json::Json r = h_.ok("gui_execute_action", {{"request", {{"action", "click"}, {"x", nullptr}, {"y", nullptr}}}});
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "riskTier", "errorCode", "detail", "audit"}));
    EXPECT_EQ(r["errorCode"], "GUI-LIM-001");
    json::Json audit = h_.ok("gui_list_audit");
    ASSERT_EQ(audit.size(), 1u);
    // The entry returned with the step is the same one that the audit list holds, field for field.
    EXPECT_EQ(audit[0], r["audit"]);
    // The list form may leave out trailing fields, which take their defaults. Observing works
    // although the stop is still active.
    EXPECT_EQ(h_.ok("gui_execute_action", {{"request", json::Json::array({"observe"})}})["ok"], true);
    EXPECT_EQ(h_.ok("gui_set_emergency_stop", {{"stopped", false}}), false);
    // The stop has to be lifted first, because it refuses dry runs as well. The unknown field
    // "other" is ignored.
    json::Json dry = h_.ok("gui_execute_action", {{"request", {{"action", "wait"}, {"dryRun", true}, {"other", 1}}}});
    // Without an error the code is written as null, both in the result and in its audit entry, so
    // the keys stay the same for callers.
    EXPECT_TRUE(dry["errorCode"].is_null());
    EXPECT_TRUE(dry["audit"]["errorCode"].is_null());
    // Failed steps reach the ledger under one connector name; successes do not.
    std::string ledger = test::read_file(h_.data_dir() / "rsi_ledger.json");
    // The click refused under the stop is the failed step that put this name into the ledger.
    EXPECT_NE(ledger.find("gui_agent"), std::string::npos);
    // The text "yes" is not converted to a boolean; the error names the argument.
    EXPECT_NE(h_.err("gui_set_emergency_stop", {{"stopped", "yes"}}).find("stopped"), std::string::npos);
    // Called without arguments, the command still answers without a display, and the path is null
    // because nothing could be captured.
    json::Json seen = h_.ok("gui_observe_screen");
    EXPECT_TRUE(seen["screenshotRelPath"].is_null());
}

}  // namespace
}  // namespace tq::automation
