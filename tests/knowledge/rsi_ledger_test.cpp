/*
 * Exercises the ledger that scores memory notes by how useful they proved and tracks the health of
 * connectors. Credit events move a note's score; once it falls below the threshold the note itself
 * is rewritten as archived, and a restore reverses that. Connector reports update a status and a
 * failure streak, and failures are also written to the daily memory log. The commands return the
 * whole dashboard, so tests read the effect from the reply, while the last tests check the ledger
 * file for damage and for parallel writers.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "knowledge/rsi_ledger.hpp"
#include "memory/memory_store.hpp"
#include "support/command_harness.hpp"
#include "util/time.hpp"

namespace tq::knowledge {
namespace {

using core::Json;

struct Ledger : ::testing::Test {
    test::CommandHarness h;
    // The "active" tag is there so the archive test can see it replaced, and "x" so it can see
    // that other tags survive.
    std::string note() {
        return h.ok("memory_upsert", {{"layer", "semantic"},
                                      {"slug", "tips"},
                                      {"title", "Tips"},
                                      {"tags", {"x", "active"}},
                                      {"body", "keep it short"}})["relPath"];
    }
    Json credit(const std::string& rel, const std::string& outcome) {
        return h.ok("rsi_record_credit", {{"relPaths", {rel}}, {"outcome", outcome}});
    }
    Json report(const std::string& id, bool ok, const std::string& message) {
        return h.ok("rsi_report_connector", {{"connectorId", id}, {"ok", ok}, {"errorMessage", message}});
    }
};

TEST_F(Ledger, NegativeVotesArchiveOnceAndRestoreUndoesIt) {
    const std::string rel = note();
    // Each negative vote costs 3: a new note goes from 5 to 2, then to -1, which archives it, then
    // to -4.
    EXPECT_EQ(credit(rel, "negative_vote")["credits"][0]["score"], 2);
    Json d = credit(rel, "negative_vote");
    EXPECT_EQ(d["credits"][0]["score"], -1);
    EXPECT_EQ(d["credits"][0]["archived"], true);
    EXPECT_EQ(d["archivedMemories"], 1);
    Json n = h.ok("memory_read", {{"relPath", rel}});
    EXPECT_EQ(n["summary"]["tags"], Json({"x", "archived"}));
    EXPECT_TRUE(n["body"].get<std::string>().starts_with(kArchiveBanner));

    d = credit(rel, "negative_vote");
    EXPECT_EQ(d["credits"][0]["score"], -4);
    // The third vote still lowers the score, but a note already archived is not archived or
    // counted again.
    EXPECT_EQ(d["archivedMemories"], 1);
    EXPECT_EQ(d["credits"][0]["losses"], 3);

    d = h.ok("rsi_restore_memory", {{"relPath", rel}});
    EXPECT_EQ(d["credits"][0]["score"], 5);
    EXPECT_EQ(d["credits"][0]["archived"], false);
    // This is a running total of archivings, so a restore does not lower it.
    EXPECT_EQ(d["archivedMemories"], 1);
    n = h.ok("memory_read", {{"relPath", rel}});
    // Restoring removes "archived" but does not bring back "active", which archiving had replaced.
    EXPECT_EQ(n["summary"]["tags"], Json({"x"}));
    EXPECT_EQ(n["body"].get<std::string>().find("RSI 自动归档"), std::string::npos);
}

TEST_F(Ledger, ScoreStaysInRangeAndUnknownOutcomeOnlyCounts) {
    const std::string rel = note();
    Json d;
    // Twelve votes are more than enough to reach the upper limit of 20; wins go on counting after
    // the score stops.
    for (int i = 0; i < 12; ++i) d = credit(rel, "positive_vote");
    EXPECT_EQ(d["credits"][0]["score"], 20);
    EXPECT_EQ(d["credits"][0]["wins"], 12);
    // An outcome that is neither good nor bad leaves the score alone but still counts as a hit, 12
    // + 1 = 13.
    d = credit(rel, " neutral ");
    EXPECT_EQ(d["credits"][0]["score"], 20);
    EXPECT_EQ(d["credits"][0]["hits"], 13);
}

// A note that cannot be rewritten is not counted as archived; the next event
// below the threshold tries again.
TEST_F(Ledger, ArchivingIsCountedOnlyAfterTheRewrite) {
    // No note exists at this path, so the score drops to -1 while there is nothing to rewrite.
    Json d = credit("semantic/missing.md", "negative_vote");
    d = credit("semantic/missing.md", "negative_vote");
    EXPECT_EQ(d["credits"][0]["score"], -1);
    EXPECT_EQ(d["credits"][0]["archived"], false);
    EXPECT_EQ(d["archivedMemories"], 0);
    // Creates the note at the very path the ledger already tracks, so the next bad outcome finds
    // something to archive.
    ASSERT_TRUE(memory::write_memory_note(*h.state().memory, "semantic", "missing", "Back", {}, "again"));
    d = credit("semantic/missing.md", "failure");
    EXPECT_EQ(d["credits"][0]["archived"], true);
    EXPECT_EQ(d["archivedMemories"], 1);
}

TEST_F(Ledger, ConnectorStatusTable) {
    struct Step {
        bool ok;
        std::string message, status;
        int streak;
    };
    // Network errors such as a timeout or HTTP 503 leave the streak as it is, neither raising nor
    // clearing it. Two schema errors bring it to 2 and the status to needs_self_heal; the 503 then
    // changes the status but keeps the 2, and only the success resets it to 0.
    const std::vector<Step> steps{
        {false, "Request timeout", "transient_network", 0}, {false, "Request timeout", "transient_network", 0},
        {false, "invalid schema", "transient_network", 1},  {false, "invalid schema", "needs_self_heal", 2},
        {false, "HTTP 503", "transient_network", 2},           {true, "", "healthy", 0},
    };
    Json d;
    for (const Step& s : steps) {
        // The padded id must be trimmed, or the reports would not land on the record named "gh".
        d = report(" gh ", s.ok, s.message);
        const Json& rec = d["connectorHealth"][0];
        EXPECT_EQ(rec["connectorId"], "gh");
        EXPECT_EQ(rec["status"], s.status) << s.message;
        EXPECT_EQ(rec["failureStreak"], s.streak) << s.message;
    }
    EXPECT_EQ(d["connectorHealth"][0]["lastError"], "");
    // All five failures count as pitfalls, the network ones included; the success adds none.
    EXPECT_EQ(d["pitfallsRecorded"], 5);
    EXPECT_EQ(d["connectorsNeedingHeal"], 0);
    const std::string day = util::local_date(util::now());
    const std::string log = test::read_file(h.data_dir() / "memory" / "episodic" / fmt::format("daily-{}.md", day));
    size_t count = 0;
    // Counts the log entries, moving one byte past each match so that the search goes forward.
    for (size_t at = log.find("· rsi-pitfall"); at != std::string::npos; at = log.find("· rsi-pitfall", at + 1)) ++count;
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(h.err("rsi_report_connector", {{"connectorId", "  "}, {"ok", true}, {"errorMessage", nullptr}}),
              "connectorId 不能为空");
}

TEST_F(Ledger, DashboardOrderAndFileLayout) {
    // The blank path is ignored, which leaves three tracked notes. "a" and "b" end with equal
    // scores, but the neutral event gives "a" a second hit and so puts it ahead.
    h.ok("rsi_record_credit", {{"relPaths", {"b", "a", " "}}, {"outcome", "positive_vote"}});
    credit("a", "neutral");
    credit("c", "failure");
    Json d = h.ok("rsi_get_dashboard");
    std::vector<std::string> order;
    for (const auto& c : d["credits"]) order.push_back(c["relPath"]);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));  // lowest score, then more hits
    EXPECT_EQ(d["totalTrackedMemories"], 3);
    const std::string file = test::read_file(h.data_dir() / "rsi_ledger.json");
    // The order of the keys in the file is fixed, and the next checks also require indentation by
    // two spaces.
    EXPECT_LT(file.find("\"credits\""), file.find("\"pitfallsCount\""));
    EXPECT_LT(file.find("\"archivedCount\""), file.find("\"connectorHealth\""));
    EXPECT_NE(file.find("\n  \"credits\""), std::string::npos);
}

TEST_F(Ledger, DamagedFilesAreSetAsideNeverLost) {
    const auto path = h.data_dir() / "rsi_ledger.json";
    // An empty object is a valid ledger without entries.
    test::write_file(path, "{}");
    EXPECT_EQ(h.ok("rsi_get_dashboard")["totalTrackedMemories"], 0);
    // One input is cut-off JSON, the other is well formed except for a byte that is not valid
    // UTF-8 inside a key.
    for (const std::string& bad : {std::string("{"), std::string("{\"credits\":{\"\xff\":1}}")}) {
        // Clears the backup of the previous round, so the one found below belongs to this input.
        for (const auto& e : std::filesystem::directory_iterator(h.data_dir()))
            if (e.path().filename().string().find(".corrupt.") != std::string::npos) std::filesystem::remove(e.path());
        test::write_file(path, bad);
        credit("n", "success");
        bool kept = false;
        for (const auto& e : std::filesystem::directory_iterator(h.data_dir()))
            if (e.path().filename().string().starts_with("rsi_ledger.json.corrupt."))
                kept = test::read_file(e.path()) == bad;
        EXPECT_TRUE(kept) << bad;
        // Only "n" is tracked, because the ledger started afresh after the damaged file was set
        // aside.
        EXPECT_EQ(h.ok("rsi_get_dashboard")["totalTrackedMemories"], 1);
    }
}

TEST_F(Ledger, ConcurrentCreditsLoseNoUpdate) {
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Every call credits one path shared by all threads and one of its own, so a lost
            // update would show in the shared count and a lost entry in the number of paths.
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(record_memory_credit(h.data_dir(), *h.state().memory, {"shared", fmt::format("own{}", t)},
                                                 "success"));
        });
    for (auto& t : threads) t.join();
    const RsiLedger ledger = load_rsi_ledger(h.data_dir());
    // 8 threads × 10 calls make 80 hits on the shared path, and the entries are that path plus one
    // for each thread, 9 in all.
    EXPECT_EQ(ledger.credits.at("shared").hits, static_cast<uint32_t>(kThreads * kEach));
    EXPECT_EQ(ledger.credits.size(), static_cast<size_t>(kThreads + 1));
}

}  // namespace
}  // namespace tq::knowledge
