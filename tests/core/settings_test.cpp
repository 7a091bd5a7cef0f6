#include "core/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using namespace tq::core;

constexpr std::string_view kDefaultFileText = R"({
  "workspaceRoot": ".",
  "theme": "dark",
  "ollamaUrl": "http://127.0.0.1:11434",
  "windowBounds": null,
  "closeToTray": false,
  "companionAutoStart": false,
  "companionPort": 9926,
  "globalHotkey": "Alt+Shift+Y",
  "launchAtLogin": false,
  "updateFeedUrl": "",
  "smartRoutingEnabled": false,
  "smartRoutingOptIn": false,
  "glamaApiKeySet": false,
  "imWebhookPort": 9928
})";

TEST(Settings, RecordDefaultsAndMissingMemberDefaultsDifferOnlyInWorkspace) {
    AppSettings record = default_settings();
    EXPECT_EQ(record.workspace_root, ".");
    EXPECT_EQ(record.theme, "dark");
    EXPECT_EQ(record.ollama_url, "http://127.0.0.1:11434");
    EXPECT_EQ(record.window_bounds, std::nullopt);
    EXPECT_EQ(record.companion_port, 9926);
    EXPECT_EQ(record.global_hotkey, "Alt+Shift+Y");
    EXPECT_EQ(record.im_webhook_port, 9928);

    auto missing = read_settings_text("{}");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->workspace_root, "");
    missing->workspace_root = ".";
    EXPECT_EQ(*missing, record);
}

TEST(Settings, ReadingRules) {
    struct Case {
        std::string text;
        bool ok;
        std::string note;
    } cases[] = {
        {R"({"theme":"light"})", true, "everything else defaulted"},
        {R"({"theme":"dark","futureThing":{"x":[1,2]}})", true, "unknown member skipped"},
        {"\xEF\xBB\xBF{\"theme\":\"dark\"}", true, "byte-order mark"},
        {R"({"windowBounds":null})", true, "bounds null"},
        {R"({"windowBounds":{"x":-10,"y":5,"width":1200,"height":800,"z":1}})", true,
         "bounds object"},
        {R"({"windowBounds":[-10,5,1200,800]})", true, "bounds array"},
        {R"(["/w","light"])", true, "record as array, trailing defaults"},
        {R"({"companionPort":70000})", false, "port above 65535"},
        {R"({"companionPort":-1})", false, "negative port"},
        {R"({"imWebhookPort":9928.5})", false, "fractional port"},
        {R"({"closeToTray":"yes"})", false, "text for a boolean"},
        {R"({"windowBounds":{"x":1,"y":2,"width":1000}})", false, "bounds without height"},
        {R"({"windowBounds":{"x":1,"y":2,"width":-1000,"height":700}})", false, "negative width"},
        {R"({"windowBounds":"1,2,3,4"})", false, "bounds as text"},
        {R"({"theme":"dark","theme":"light"})", false, "duplicate member"},
        {R"(["/w","dark","u",null,false,false,1,"h",false,"",false,false,false,2,"extra"])", false,
         "record array too long"},
        {R"([1,2])", false, "array of wrong types"},
        {"", false, "empty"},
    };
    for (const auto& c : cases) {
        auto r = read_settings_text(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.note << (r ? "" : ": " + r.error());
    }
    auto bounds = read_settings_text(R"({"windowBounds":[-10,5,1200,800]})");
    EXPECT_EQ(bounds->window_bounds, (WindowBounds{-10, 5, 1200, 800}));
    auto arr = read_settings_text(R"(["/w","light"])");
    EXPECT_EQ(arr->workspace_root, "/w");
    EXPECT_EQ(arr->theme, "light");
    EXPECT_EQ(arr->companion_port, 9926);
    auto dup = read_settings_text(R"({"theme":"dark","theme":"light"})");
    EXPECT_THAT(dup.error(), ::testing::HasSubstr("duplicate"));
}

TEST(Settings, WrittenForms) {
    tq::test::TempDir dir;
    AppSettings s = default_settings();
    ASSERT_TRUE(save_settings(dir.path(), s));
    EXPECT_EQ(tq::test::read_file(dir / "settings.json"), kDefaultFileText);

    s.window_bounds = WindowBounds{-20, 30, 1280, 720};
    s.companion_port = 10000;
    EXPECT_EQ(serialize_settings(s),
              R"({"workspaceRoot":".","theme":"dark","ollamaUrl":"http://127.0.0.1:11434",)"
              R"("windowBounds":{"x":-20,"y":30,"width":1280,"height":720},"closeToTray":false,)"
              R"("companionAutoStart":false,"companionPort":10000,"globalHotkey":"Alt+Shift+Y",)"
              R"("launchAtLogin":false,"updateFeedUrl":"","smartRoutingEnabled":false,)"
              R"("smartRoutingOptIn":false,"glamaApiKeySet":false,"imWebhookPort":9928})");

    auto value = settings_to_value(s);
    std::vector<std::string> keys;
    for (auto& [k, v] : value.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 14u);
    EXPECT_EQ(value["windowBounds"]["width"], 1280);
    EXPECT_EQ(settings_from_value(value).value(), s);
}

TEST(Settings, DocumentedFormWritesBackByteIdentical) {
    tq::test::TempDir dir;
    std::string text = R"({
  "workspaceRoot": "/home/u/工作区",
  "theme": "light",
  "ollamaUrl": "http://127.0.0.1:11434",
  "windowBounds": {
    "x": -8,
    "y": 0,
    "width": 1920,
    "height": 1080
  },
  "closeToTray": true,
  "companionAutoStart": false,
  "companionPort": 9926,
  "globalHotkey": "",
  "launchAtLogin": true,
  "updateFeedUrl": "https://example.com/feed.json",
  "smartRoutingEnabled": true,
  "smartRoutingOptIn": true,
  "glamaApiKeySet": false,
  "imWebhookPort": 9928
})";
    auto s = read_settings_text(text);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(write_settings_json(dir / "settings.json", *s));
    EXPECT_EQ(tq::test::read_file(dir / "settings.json"), text);
}

TEST(Settings, WindowBoundsRestorableRanges) {
    struct Case {
        WindowBounds b;
        bool ok;
    } cases[] = {
        {{0, 0, 1280, 720}, true},        {{-3999, -1999, 960, 640}, true},
        {{7999, 3999, 7680, 4320}, true}, {{-4000, 0, 1280, 720}, false},
        {{8000, 0, 1280, 720}, false},    {{0, -2000, 1280, 720}, false},
        {{0, 4000, 1280, 720}, false},    {{0, 0, 959, 720}, false},
        {{0, 0, 7681, 720}, false},       {{0, 0, 1280, 639}, false},
        {{0, 0, 1280, 4321}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_bounds_restorable(c.b), c.ok)
            << c.b.x << "," << c.b.y << " " << c.b.width << "x" << c.b.height;
}

}  // namespace
