// The serial command lane over the real table: a document attachment runs as
// a task, so an inline command answers while the attachment waits on its
// reader child.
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
#include "util/encoding.hpp"

namespace tq::shell {
namespace {

TEST(CommandRouter, AnInlineCommandAnswersWhileAnAttachmentWaitsOnItsReader) {
    test::CommandHarness h;
    // The reader child starts, says so, and reads only once released.
    const auto entered = h.root() / "entered";
    const auto release = h.root() / "release";
    const auto reader = h.root() / "slow-reader";
    test::write_script(reader, fmt::format("touch '{}'\nwhile [ ! -e '{}' ]; do sleep 0.02; done\nexec '{}' \"$@\"",
                                           entered.string(), release.string(),
                                           office::reader_program_path().string()));
    office::set_reader_program_path(reader);
    CommandRouter router([&](core::CommandCall call) {
        return core::dispatch_command(core::command_table(), h.state(), std::move(call));
    });

    std::promise<core::CommandAnswer> attached, answered;
    router.route({"parse_document_attachment",
                  {{"fileName", "说明.txt"}, {"base64Data", util::base64_encode("第一行")}},
                  [&](core::CommandAnswer a) { attached.set_value(std::move(a)); }});
    for (int i = 0; i < 1000 && !std::filesystem::exists(entered); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(entered));
    router.route({"get_bootstrap", core::Json::object(), [&](core::CommandAnswer a) { answered.set_value(std::move(a)); }});
    // Queued behind the attachment this would never come while the reader waits.
    EXPECT_TRUE(answered.get_future().get().ok);
    test::write_file(release, "");
    const core::CommandAnswer done = attached.get_future().get();
    office::set_reader_program_path({});
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value["text"], "第一行");
}

}  // namespace
}  // namespace tq::shell
