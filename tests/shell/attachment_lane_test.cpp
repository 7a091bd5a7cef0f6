// The serial command lane over the real table: a document attachment runs as
// a task, so an inline command answers while the attachment waits on OCR.
#include <gtest/gtest.h>

#include <future>

#include "core/command_registry.hpp"
#include "office/page_ocr.hpp"
#include "shell/bridge.hpp"
#include "support/command_harness.hpp"
#include "util/encoding.hpp"

namespace tq::shell {
namespace {

TEST(CommandRouter, AnInlineCommandAnswersWhileAnAttachmentWaitsOnOcr) {
    test::CommandHarness h;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    office::set_page_image_ocr([&](const std::filesystem::path&, std::string_view, std::string_view) -> Result<std::string> {
        entered.set_value();
        released.wait();
        return std::string("扫描文字");
    });
    CommandRouter router([&](core::CommandCall call) {
        return core::dispatch_command(core::command_table(), h.state(), std::move(call));
    });

    std::promise<core::CommandAnswer> attached, answered;
    const std::string scanned = "%PDF-1.4\n\xFF\xD8\xFF" + std::string(2000, 'j') + "\xFF\xD9";
    router.route({"parse_document_attachment",
                  {{"fileName", "scan.pdf"}, {"base64Data", util::base64_encode(scanned)}},
                  [&](core::CommandAnswer a) { attached.set_value(std::move(a)); }});
    entered.get_future().wait();
    router.route({"get_bootstrap", core::Json::object(), [&](core::CommandAnswer a) { answered.set_value(std::move(a)); }});
    // Queued behind the attachment this would never come while OCR hangs.
    EXPECT_TRUE(answered.get_future().get().ok);
    release.set_value();
    const core::CommandAnswer done = attached.get_future().get();
    office::set_page_image_ocr(nullptr);
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value["text"], "--- 扫描页 1 (Tesseract 离线 OCR) ---\n扫描文字");
}

}  // namespace
}  // namespace tq::shell
