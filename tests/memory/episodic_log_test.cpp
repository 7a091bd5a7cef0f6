/*
 * Checks how append_episodic_log creates and extends the note of one day. The fixture replaces the
 * process clock with g_now, which the tests set and advance, so file name, header, entry times and
 * identifiers can be worked out exactly and compared with the bytes on disk. The returned summary
 * and the cached note must agree with that file. Further tests append from several threads at once
 * and onto a file that cannot be decoded.
 */
#include "memory/episodic_log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::memory;
using tq::test::read_file;
using tq::test::TempDir;

// A fixed wall clock the tests move by hand.
tq::util::SysTime g_now;
tq::util::SysTime fixed_now() { return g_now; }

// The clock hook is process-wide, so the destructor removes it before another test runs. The
// members are built before the constructor body, which means the store opens before the clock is
// fixed.
struct ClockFixture : ::testing::Test {
    ClockFixture() {
        g_now = tq::util::from_unix_seconds(1767604440);  // a January 2026 morning
        tq::util::set_clock(&fixed_now);
    }
    ~ClockFixture() override { tq::util::set_clock(nullptr); }

    TempDir dir;
    // The legacy file named here does not exist, so no bridged notes mix into the listing.
    MemoryStore store{dir.path(), MemoryStoreOptions{dir / "none.json"}};
    std::string date() const { return tq::util::local_date(g_now); }
    // Keeps the first five characters, hours and minutes, the precision used in entry headings and
    // in the hashed text.
    std::string hh_mm() const { return tq::util::local_time_of_day(g_now).substr(0, 5); }
    fs::path day_file() const { return store.root() / ("episodic/daily-" + date() + ".md"); }
};

using EpisodicLog = ClockFixture;

TEST_F(EpisodicLog, FirstEntryWritesHeaderLaterEntriesOnlyAppend) {
    auto first = append_episodic_log(store, "\n  connector failed  \n\n", "rsi-pitfall");
    ASSERT_TRUE(first) << first.error();
    const std::string first_time = hh_mm();
    const std::string header =
        fmt::format("---\ntitle: 每日情景日志 {0}\ntags: [日志, rsi-pitfall]\nupdatedAt: {1}\n---\n\n# 每日情景日志 {0}\n",
                    date(), tq::util::format_rfc3339(g_now));
    // Trimmed text, identifier from the text as passed.
    const std::string id1 = "e-" + tq::util::sha256_hex(first_time + ":\n  connector failed  \n\n").substr(0, 6);
    EXPECT_EQ(read_file(day_file()),
              header + fmt::format("\n### {} · rsi-pitfall\nconnector failed ^{}\n", first_time, id1));

    EXPECT_EQ(first->rel_path, "episodic/daily-" + date() + ".md");
    EXPECT_EQ(first->layer, "episodic");
    EXPECT_EQ(first->title, "每日情景日志 " + date());
    EXPECT_EQ(first->tags, (std::vector<std::string>{"日志", "rsi-pitfall"}));
    // The preview runs the note's lines together with single spaces and leaves out front matter
    // and blank lines.
    EXPECT_EQ(first->preview, fmt::format("# 每日情景日志 {} ### {} · rsi-pitfall connector failed ^{}", date(),
                                          first_time, id1));

    // Later time and trimmed text both change the input of the hash, so the second identifier
    // differs. The header keeps the time of the first entry.
    g_now += std::chrono::minutes(3);
    auto second = append_episodic_log(store, "connector failed", "agent");
    ASSERT_TRUE(second);
    const std::string text = read_file(day_file());
    EXPECT_TRUE(text.starts_with(header)) << "header must stay as written";
    const std::string id2 = "e-" + tq::util::sha256_hex(hh_mm() + ":connector failed").substr(0, 6);
    EXPECT_NE(id1, id2);
    EXPECT_TRUE(text.ends_with(fmt::format("\n### {} · agent\nconnector failed ^{}\n", hh_mm(), id2)));
    // The second entry's tag appears in its own heading but is not added to the front matter.
    EXPECT_EQ(second->tags, first->tags);

    // The cache already holds the new version.
    const auto notes = load_memory_notes(store);
    const auto it = std::find_if(notes.begin(), notes.end(),
                                 [&](const NoteRef& n) { return n->summary.rel_path == first->rel_path; });
    ASSERT_NE(it, notes.end());
    EXPECT_EQ((*it)->content, text);
}

TEST_F(EpisodicLog, ConcurrentAppendsLoseNoEntry) {
    constexpr int kThreads = 6, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // An ASSERT leaves just this thread's lambda; the other threads carry on and are still
            // joined.
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(append_episodic_log(store, fmt::format("entry {}-{}", t, i), "load"));
        });
    for (auto& th : threads) th.join();
    const std::string text = read_file(day_file());
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_NE(text.find(fmt::format("entry {}-{} ^", t, i)), std::string::npos) << t << "-" << i;
}

TEST_F(EpisodicLog, UnreadableDayFileIsNeverReplaced) {
    fs::create_directories(day_file().parent_path());
    // The bytes ff and fe cannot occur in UTF-8, so the file cannot be read as text. Appending
    // must fail and leave it byte for byte as it was, since starting a new file would lose the
    // day's entries.
    const std::string bad = "---\ntitle: x\n---\n\xff\xfe broken";
    tq::test::write_file(day_file(), bad);
    auto r = append_episodic_log(store, "entry", "tag");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("读取笔记失败: "));
    EXPECT_EQ(read_file(day_file()), bad);
}

}  // namespace
