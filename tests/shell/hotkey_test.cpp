/*
 * Checks how hotkey text is parsed, then how a global registration is replaced, refused and
 * cleared. Parsing needs no set-up, but registration works on process-wide state, so that test
 * installs a fake registrar first and removes it at the end. The fake keeps the callback it was
 * handed and counts live grabs, which lets the test press the key by hand and see when a grab is
 * released.
 */
#include <gtest/gtest.h>

#include "core/shell_hooks.hpp"

namespace tq::core {
namespace {

// Empty pieces around plus signs are skipped. The normalized text keeps repeats and the spelling
// CONTROL, while Win and Super become META: "Ctrl+Ctrl+Return" sets one modifier bit yet reads
// "CTRL+CTRL+ENTER".
TEST(HotkeyText, AcceptedForms) {
    struct Case {
        const char* text;
        uint8_t mods;
        const char* key;
        const char* normalized;
    } cases[] = {
        {"Alt+Shift+Y", kModAlt | kModShift, "Y", "ALT+SHIFT+Y"},
        {" alt + shift + y ", kModAlt | kModShift, "Y", "ALT+SHIFT+Y"},
        {"Ctrl++Y", kModCtrl, "Y", "CTRL+Y"},
        {"+Ctrl+Y+", kModCtrl, "Y", "CTRL+Y"},
        {"Win+Space", kModMeta, "SPACE", "META+SPACE"},
        {"Ctrl+Ctrl+Return", kModCtrl, "ENTER", "CTRL+CTRL+ENTER"},
        {"Control+F12", kModCtrl, "F12", "CONTROL+F12"},
        {"Super+7", kModMeta, "7", "META+7"},
    };
    for (const auto& c : cases) {
        auto r = parse_hotkey(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->modifiers, c.mods) << c.text;
        EXPECT_EQ(r->key, c.key) << c.text;
        EXPECT_EQ(r->normalized, c.normalized) << c.text;
    }
}

// The piece is quoted untrimmed: "Ctrl+ f123" gives two blanks before f123, one from the message
// and one from the input.
TEST(HotkeyText, FailureTextsQuoteThePieceAsTyped) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"Y", "全局热键至少需包含 Ctrl / Alt / Shift / Win 修饰键之一"},
        {"Ctrl+Shift", "全局热键缺少主键（如 Y / Space / F9）"},
        {"Ctrl+F13", "功能键仅支持 F1-F12: F13"},
        {"Ctrl+F0", "功能键仅支持 F1-F12: F0"},
        {"Ctrl+Fx", "不支持的功能键: Fx"},
        {"Ctrl+%", "不支持的热键字符: %"},
        {"Ctrl+Home", "无法识别的热键段: Home"},
        {"Ctrl+Cmd+Y", "无法识别的热键段: Cmd"},
        {"Ctrl+ f123", "无法识别的热键段:  f123"},
    };
    for (const auto& c : cases) {
        auto r = parse_hotkey(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

struct FakeGrab : HotkeyGrab {
    explicit FakeGrab(int* live) : live(live) { ++*live; }
    ~FakeGrab() override { --*live; }
    // Points into the registrar, which must therefore outlive its grabs.
    int* live;
};

struct FakeRegistrar : HotkeyRegistrar {
    int live = 0;
    bool taken = false;
    std::function<void()> press;
    Result<std::unique_ptr<HotkeyGrab>> grab(const HotkeySpec&, std::string_view text,
                                             std::function<void()> on_press) override {
        if (taken) return fail(std::string("全局热键 ") + std::string(text) + " 注册失败（可能已被其他程序占用）：x");
        press = std::move(on_press);
        return std::unique_ptr<HotkeyGrab>(new FakeGrab(&live));
    }
};

TEST(GlobalHotkey, RegistrationReplacesAndFailureLeavesNone) {
    auto reg = std::make_shared<FakeRegistrar>();
    install_hotkey_registrar(reg);
    int runs = 0;
    // The returned text loses its outer blanks but keeps its inner spacing and case, unlike the
    // normalized form.
    ASSERT_EQ(register_global_hotkey("  Alt + Shift + y ", [&] { ++runs; }).value(), "Alt + Shift + y");
    EXPECT_EQ(reg->live, 1);
    reg->press();
    EXPECT_EQ(runs, 1);

    // Without an action the stored one stays.
    ASSERT_TRUE(register_global_hotkey("Ctrl+K"));
    // Still one: the Alt+Shift+Y grab was released when Ctrl+K took over.
    EXPECT_EQ(reg->live, 1);
    reg->press();
    EXPECT_EQ(runs, 2);

    reg->taken = true;
    EXPECT_FALSE(register_global_hotkey("Ctrl+J"));
    EXPECT_EQ(reg->live, 0);  // not even the previous key
    EXPECT_EQ(registered_global_hotkey(), "");

    reg->taken = false;
    ASSERT_TRUE(register_global_hotkey("Ctrl+J"));
    // Blank text succeeds and clears the registration.
    EXPECT_EQ(register_global_hotkey("   ").value(), "");
    EXPECT_EQ(reg->live, 0);
    install_hotkey_registrar(nullptr);
    EXPECT_EQ(register_global_hotkey("Ctrl+J").error(),
              "热键管理器初始化失败（当前桌面环境可能不支持）：没有可用的 X11 显示");
}

}  // namespace
}  // namespace tq::core
