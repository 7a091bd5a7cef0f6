// Slow document reads on the shared task pool: each source has its own
// share of the reader turns and a read past them is answered busy, so a
// recall and an ordinary attachment answer while the slow reads still run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "core/command_registry.hpp"
#include "office/office_fixtures.hpp"
#include "office/reader_child.hpp"
#include "support/command_harness.hpp"
#include "support/fake_program.hpp"
#include "util/encoding.hpp"

using namespace tq;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PendingCall {
  public:
    PendingCall(test::CommandHarness& h, std::string name, core::Json args) {
        auto done = std::make_shared<std::promise<core::CommandAnswer>>();
        answer_ = done->get_future();
        core::dispatch_command(core::command_table(), h.state(),
                               {std::move(name), std::move(args),
                                [done](core::CommandAnswer a) { done->set_value(std::move(a)); }});
    }
    // The bound only keeps a fault from hanging the run.
    bool answered(std::chrono::seconds within = 120s) const {
        return answer_.wait_for(within) == std::future_status::ready;
    }
    core::CommandAnswer get() { return answer_.get(); }

  private:
    std::future<core::CommandAnswer> answer_;
};

TEST(ReaderTurns, SlowReadsLeaveThreadsAndTurnsForARecallAndAnAttachment) {
    test::CommandHarness h;
    const fs::path ws = h.root() / "ws";
    h.state().settings.lock()->workspace_root = ws.string();
    const fs::path release = h.root() / "release";
    // Reads of slow.pdf hold their child until released; the rest are real.
    const fs::path reader = h.root() / "slow-reader";
    test::write_script(reader, fmt::format(R"([ "$1" = --server ] && exit 1
case "$*" in *slow*.pdf*)
  cat >/dev/null
  while [ ! -e '{}' ]; do sleep 0.02; done
  printf 'E\003abc'
  exit 0;;
esac
exec '{}' "$@")",
                                           release.string(), office::reader_program_path().string()));
    office::set_reader_program_path(reader);
    for (int i = 0; i < 12; ++i) test::write_file(ws / fmt::format("slow{}.pdf", i), "%PDF-1.4");

    std::vector<std::unique_ptr<PendingCall>> slow;
    for (int i = 0; i < 12; ++i)
        slow.push_back(std::make_unique<PendingCall>(
            h, "pageindex_inspect", core::Json{{"relPath", fmt::format("slow{}.pdf", i)}}));
    PendingCall recall(h, "memory_recall", {{"query", "季度"}});
    PendingCall attached(h, "parse_document_attachment",
                         {{"fileName", "普通.xlsx"},
                          {"base64Data", util::base64_encode(test::make_xlsx(
                                             {{"明细", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>区域</t></is></c></row>)"
                                                       R"(<row r="2"><c r="A2" t="inlineStr"><is><t>华东</t></is></c></row>)"}}))}});

    // Both answer while every slow read still holds its child.
    ASSERT_TRUE(recall.answered());
    EXPECT_TRUE(recall.get().ok);
    ASSERT_TRUE(attached.answered());
    const auto loaded = attached.get();
    EXPECT_TRUE(loaded.ok) << loaded.value;
    EXPECT_FALSE(fs::exists(release));

    // The slow reads past the page index's share were answered busy, naming the file.
    size_t busy = 0;
    std::vector<bool> counted(slow.size());
    for (int tick = 0; tick < 6000 && busy < 10; ++tick) {
        for (size_t i = 0; i < slow.size(); ++i) {
            if (counted[i] || !slow[i]->answered(0s)) continue;
            counted[i] = true;
            const auto answer = slow[i]->get();
            ASSERT_FALSE(answer.ok);
            EXPECT_NE(answer.value.get<std::string>().find("正在读取的文件过多，请稍后重试：slow"),
                      std::string::npos)
                << answer.value;
            ++busy;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(busy, 10u);
    test::write_file(release, "");
    // The two that held turns end once released.
    for (size_t i = 0; i < slow.size(); ++i)
        if (!counted[i]) {
            ASSERT_TRUE(slow[i]->answered());
            EXPECT_EQ(slow[i]->get().value, "abc");
        }
    office::set_reader_program_path({});
}

// The user's own files wait behind two slow attachments instead of being
// answered busy, and start in the order they came: a freed turn goes to the
// first in line.
TEST(ReaderTurns, AttachmentsWaitTheirTurnInOrder) {
    test::CommandHarness h;
    const office::ReaderLimits before = office::reader_limits();
    office::ReaderLimits limits = before;
    // Past this an index or agent read is refused; an attachment waits on.
    limits.queue_wait = 10ms;
    office::set_reader_limits(limits);
    const fs::path started = h.root() / "started";
    // Every read notes its file as it starts; slow ones then wait for their release.
    const fs::path reader = h.root() / "slow-reader";
    test::write_script(reader, fmt::format(R"([ "$1" = --server ] && exit 1
name=$6
echo "$name" >> '{0}'
case "$name" in slow*)
  cat >/dev/null
  while [ ! -e '{1}/release-'"$name" ]; do sleep 0.02; done
  printf 'E\003abc'
  exit 0;;
esac
exec '{2}' "$@")",
                                           started.string(), h.root().string(),
                                           office::reader_program_path().string()));
    office::set_reader_program_path(reader);
    auto started_reads = [&] {
        std::vector<std::string> names;
        std::istringstream in(test::read_file(started));
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    };
    auto attach = [&](const std::string& name, std::string bytes) {
        return std::make_unique<PendingCall>(
            h, "parse_document_attachment",
            core::Json{{"fileName", name}, {"base64Data", util::base64_encode(bytes)}});
    };
    auto wait_until = [](auto done) {
        for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    };

    auto slow0 = attach("slow0.pdf", "%PDF-1.4");
    auto slow1 = attach("slow1.pdf", "%PDF-1.4");
    ASSERT_TRUE(wait_until([&] { return started_reads().size() == 2; }));
    const std::string own = test::make_xlsx(
        {{"明细", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>区域</t></is></c></row>)"
                  R"(<row r="2"><c r="A2" t="inlineStr"><is><t>华东</t></is></c></row>)"}});
    auto first = attach("ok1.xlsx", own);
    ASSERT_TRUE(wait_until([] { return office::attachments_waiting() == 1; }));
    // Not a workbook: two workbooks for one store take the store's turn one
    // after another before either waits for a reader.
    auto second = attach("ok2.txt", "区域\n华东\n");
    ASSERT_TRUE(wait_until([] { return office::attachments_waiting() == 2; }));

    // One turn frees: the first in line takes it, the second waits on.
    test::write_file(h.root() / "release-slow0.pdf", "");
    ASSERT_TRUE(first->answered());
    const auto first_answer = first->get();
    EXPECT_TRUE(first_answer.ok) << first_answer.value;
    test::write_file(h.root() / "release-slow1.pdf", "");
    ASSERT_TRUE(second->answered());
    const auto second_answer = second->get();
    EXPECT_TRUE(second_answer.ok) << second_answer.value;
    const auto order = started_reads();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
              (std::vector<std::string>{"ok1.xlsx", "ok2.txt"}));
    for (auto* slow : {slow0.get(), slow1.get()}) {
        ASSERT_TRUE(slow->answered());
        EXPECT_EQ(slow->get().value, "abc");
    }
    office::set_reader_program_path({});
    office::set_reader_limits(before);
}

// Two pictures' recognitions hold their turns for as long as they take; a
// small file attached meanwhile is read at once, and a third picture waits
// in its own line.
TEST(ReaderTurns, ASmallFileDoesNotWaitBehindPictures) {
    test::CommandHarness h;
    const fs::path started = h.root() / "started";
    const fs::path release = h.root() / "release";
    const fs::path reader = h.root() / "slow-reader";
    test::write_script(reader, fmt::format(R"([ "$1" = --server ] && exit 1
echo "$6" >> '{0}'
if [ "$4" = ocr ]; then
  cat >/dev/null
  while [ ! -e '{1}' ]; do sleep 0.02; done
  printf 'E\003abc'
  exit 0
fi
exec '{2}' "$@")",
                                           started.string(), release.string(),
                                           office::reader_program_path().string()));
    office::set_reader_program_path(reader);
    auto picture = [&](const std::string& name) {
        return std::make_unique<PendingCall>(
            h, "ocr_image_attachment",
            core::Json{{"fileName", name}, {"base64Data", util::base64_encode("\x89PNG picture")}});
    };
    auto wait_until = [](auto done) {
        for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    };
    auto lines = [&] {
        std::istringstream in(test::read_file(started));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    auto first = picture("scan1.png");
    auto second = picture("scan2.png");
    ASSERT_TRUE(wait_until([&] { return lines() == 2; }));
    auto third = picture("scan3.png");
    ASSERT_TRUE(wait_until([] { return office::attachments_waiting() == 1; }));

    PendingCall small(h, "parse_document_attachment",
                      core::Json{{"fileName", "ok.txt"}, {"base64Data", util::base64_encode("区域\n华东\n")}});
    ASSERT_TRUE(small.answered());
    const auto answer = small.get();
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_FALSE(first->answered(0s));

    test::write_file(release, "");
    for (auto* p : {first.get(), second.get(), third.get()}) {
        ASSERT_TRUE(p->answered());
        EXPECT_EQ(p->get().value, "abc");
    }
    office::set_reader_program_path({});
}

}  // namespace
