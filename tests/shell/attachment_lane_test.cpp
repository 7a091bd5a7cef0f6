// The serial command lane over the real table: a document attachment and an
// image's OCR run as tasks, so an inline command answers while a read waits
// on its reader child.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/command_registry.hpp"
#include "office/reader_child.hpp"
#include "shell/bridge.hpp"
#include "support/command_harness.hpp"
#include "support/fake_program.hpp"
#include "support/text_image.hpp"
#include "util/encoding.hpp"

namespace tq::shell {
namespace {

// Two files serve as signals: the script creates `entered` once it runs and waits until the test
// creates `release`. Between the two the attachment is certain to be unfinished, so an answer
// arriving then cannot have waited for it.
TEST(CommandRouter, AnInlineCommandAnswersWhileAnAttachmentWaitsOnItsReader) {
    test::CommandHarness h;
    // The reader child starts, says so, and reads only once released.
    const auto entered = h.root() / "entered";
    const auto release = h.root() / "release";
    const auto reader = h.root() / "slow-reader";
    // exec replaces the shell with the real reader under the same process id and arguments, so the
    // caller gets the reader's own output and exit status.
    test::write_script(reader, fmt::format("touch '{}'\nwhile [ ! -e '{}' ]; do sleep 0.02; done\nexec '{}' \"$@\"",
                                           entered.string(), release.string(),
                                           office::reader_program_path().string()));
    // This setting outlives the test and points into its folder, so it has to be cleared again
    // before the end.
    office::set_reader_program_path(reader);
    CommandRouter router([&](core::CommandCall call) {
        return core::dispatch_command(core::command_table(), h.state(), std::move(call));
    });

    std::promise<core::CommandAnswer> attached, answered;
    router.route({"parse_document_attachment",
                  {{"fileName", "说明.txt"}, {"base64Data", util::base64_encode("第一行")}},
                  [&](core::CommandAnswer a) { attached.set_value(std::move(a)); }});
    // Polls for up to 1000 times 10 ms, about ten seconds. Sending the second command before the
    // reader runs would prove nothing.
    for (int i = 0; i < 1000 && !std::filesystem::exists(entered); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(entered));
    router.route({"get_bootstrap", core::Json::object(), [&](core::CommandAnswer a) { answered.set_value(std::move(a)); }});
    // Queued behind the attachment this would never come while the reader waits.
    EXPECT_TRUE(answered.get_future().get().ok);
    // Without this file the script loops on and the get() below would never return.
    test::write_file(release, "");
    const core::CommandAnswer done = attached.get_future().get();
    // Reset once the read is over but ahead of the ASSERT, which could otherwise leave the test
    // with the path still set.
    office::set_reader_program_path({});
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value["text"], "第一行");
}

TEST(CommandRouter, SessionDetailAndStartUpAnswerWhileAnImageIsRecognised) {
    test::CommandHarness h;
    // The image's read starts, says so, and goes on only once released.
    const auto entered = h.root() / "entered";
    const auto release = h.root() / "release";
    const auto reader = h.root() / "slow-reader";
    // Started with --server, the script fails at once without touching `entered`. That file
    // therefore shows that a start without this argument is under way, and such a start is what
    // gets held back.
    test::write_script(
        reader,
        fmt::format("[ \"$1\" = --server ] && exit 1\ntouch '{}'\n"
                    "while [ ! -e '{}' ]; do sleep 0.02; done\nexec '{}' \"$@\"",
                    entered.string(), release.string(), office::reader_program_path().string()));
    office::set_reader_program_path(reader);
    const auto image = h.root() / "shot.png";
    ASSERT_TRUE(test::render_text_image(image));
    CommandRouter router([&](core::CommandCall call) {
        return core::dispatch_command(core::command_table(), h.state(), std::move(call));
    });

    std::promise<core::CommandAnswer> recognised;
    // Taken once and kept, because get_future() may be called only once per promise while the
    // result is looked at in the loop and again at the end.
    auto recognised_answer = recognised.get_future();
    router.route(
        {"ocr_image_attachment",
         {{"fileName", "截图.png"}, {"base64Data", util::base64_encode(test::read_file(image))}},
         [&](core::CommandAnswer a) { recognised.set_value(std::move(a)); }});
    for (int i = 0; i < 1000 && !std::filesystem::exists(entered); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(entered));
    for (const char* name : {"get_session_detail", "get_bootstrap"}) {
        // A promise can be fulfilled only once, so each command gets a new one. The session does
        // not exist and the answer's content is not checked, since an error reply proves just as
        // well that the lane is free.
        std::promise<core::CommandAnswer> answered;
        auto answer = answered.get_future();
        router.route({name, {{"sessionId", "无此会话"}}, [&](core::CommandAnswer a) {
                          answered.set_value(std::move(a));
                      }});
        // Queued behind the recognition this would never come while its read waits.
        answer.get();
        // A zero wait only looks at the state. Not ready means the image is still being held, so
        // this command did overtake it.
        EXPECT_NE(recognised_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << name;
    }
    // Created only after both commands have answered; any earlier and the recognition could finish
    // before the checks in the loop.
    test::write_file(release, "");
    const core::CommandAnswer done = recognised_answer.get();
    office::set_reader_program_path({});
    ASSERT_TRUE(done.ok) << done.value;
    // Recognition may put blanks between Chinese characters, so these are dropped before
    // comparing, and text after the first line is allowed.
    EXPECT_TRUE(test::without_cjk_blanks(done.value["text"].get<std::string>())
                    .starts_with(test::kOcrLineZh))
        << done.value;
}

}  // namespace
}  // namespace tq::shell
