/*
 * Calls the voice and file commands through the command table, the way they are dispatched by
 * name, with a temporary AppState behind them. Most calls are chosen to fail early, so the test
 * needs no sound device or desktop.
 */
#include "chat/periph_commands.hpp"

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "support/temp_dir.hpp"

namespace tq::chat {
namespace {

// Arguments are checked before anything is spoken, listened to or opened.
TEST(PeriphCommands, ArgumentsAndReplies) {
    core::CommandTable table;
    register_periph_commands(table);
    test::TempDir dir;
    core::AppState state(dir / "data");  // the workspace lies beside it
    state.settings.lock()->workspace_root = (dir / "ws").string();

    auto call = [&](const char* name, Json args) {
        // The result of find is used unchecked, so a name passed here must have been registered
        // above.
        return table.find(name)->handler(state, core::Args(name, args));
    };
    // Only Markdown marks and spaces remain here, which leaves nothing to speak.
    EXPECT_EQ(call("voice_speak_cmd", {{"text", "** `#`"}}).error(), "没有可朗读的文本内容");
    EXPECT_FALSE(call("voice_speak_cmd", {{"text", "hi"}, {"rate", 1.5}}));
    // Rates must be whole numbers of limited size: 1.5 is refused, and so is 2^40, which does not
    // fit in 32 bits.
    EXPECT_FALSE(call("voice_speak_cmd", {{"text", "hi"}, {"rate", int64_t{1} << 40}}));
    EXPECT_FALSE(call("voice_listen_cmd", {{"timeoutSecs", -1}}));
    EXPECT_EQ(call("open_workspace_file", {{"relPath", " a.txt "}}).error(),
              "工作区文件不存在：a.txt");
    EXPECT_EQ(call("download_workspace_file", {{"relPath", "a.txt"}}).error(),
              "工作区文件不存在：a.txt");

    auto status = call("voice_status_cmd", Json::object());
    ASSERT_TRUE(status);
    std::vector<std::string> keys;
    for (const auto& [k, v] : status->items()) keys.push_back(k);
    // Comparing vectors pins the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"ttsAvailable", "ttsEngine", "sttAvailable",
                                              "sttEngine", "whisperCliPath", "speaking"}));
    EXPECT_EQ(call("voice_stop_cmd", Json::object()).value(), Json(false));
}

}  // namespace
}  // namespace tq::chat
