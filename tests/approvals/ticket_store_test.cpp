/*
 * Checks how approval tickets are written, read back, hashed and timed out. The store tests put
 * tickets.json into a temporary directory, through save_tickets or as raw text, and compare what
 * is read back with what went in. The hash tests go from the canonical text to the keyed hash and
 * on to a ticket that carries it. The deadline test replaces the shared clock, so it has to put it
 * back before it ends.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "approvals/ticket.hpp"
#include "core/secret_store.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"

namespace fs = std::filesystem;
using namespace tq;
using approvals::ApprovalTicket;
using json::Json;

namespace {

ApprovalTicket sample() {
    ApprovalTicket t;
    t.id = "tkt_1a2b3c4d-5";
    t.bot_id = "engineer";
    t.bot_name = "工程师";
    t.tool_name = "workspace.write_file";
    t.payload = Json{{"content", "hi"}, {"path", "a.txt"}};
    t.reason = "策略要求人工审批（workspace.write_file）";
    t.status = "pending";
    t.created_at = "2026-01-01T00:00:00+00:00";
    t.expires_at = "2026-01-01T00:30:00+00:00";
    return t;
}

}  // namespace

TEST(TicketStore, SavedFileKeepsMemberOrderAndReadsBack) {
    test::TempDir dir;
    approvals::TicketList list{sample()};
    list[0].result_preview = "done";
    ASSERT_TRUE(approvals::save_tickets(dir.path(), list));
    const std::string text = test::read_file(dir / "tickets.json");
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"tkt_1a2b3c4d-5\",\n    \"botId\""));
    // Each key must lie strictly beyond the one before. Starting at 0 works because the first key
    // is not there: a bracket, newline, two spaces, brace, newline and four spaces put "id" at
    // offset 10.
    size_t last = 0;
    for (const char* key : {"\"id\"", "\"botId\"", "\"botName\"", "\"groupId\"", "\"sessionId\"",
                            "\"originalPrompt\"", "\"toolName\"", "\"payload\"", "\"reason\"",
                            "\"status\"", "\"createdAt\"", "\"resolvedAt\": null", "\"resultPreview\"",
                            "\"contentHash\"", "\"channelId\"", "\"chatId\"", "\"expiresAt\""}) {
        const size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    auto back = approvals::read_approval_ticket(*json::parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, list);

    ASSERT_TRUE(approvals::save_tickets(dir.path(), {}));
    EXPECT_EQ(test::read_file(dir / "tickets.json"), "[]");
}

TEST(TicketStore, OlderTicketWithoutLaterMembersLoadsAndNeverExpires) {
    test::TempDir dir;
    // The text opens with a UTF-8 byte order mark, lacks groupId, contentHash and expiresAt, and
    // has an unknown member; none of these may stop the load, and the missing strings come back
    // empty.
    test::write_file(dir / "tickets.json",
                     "\xEF\xBB\xBF" R"([{"id":"tkt_x","botId":"b","botName":"B","toolName":"gui.click",
                        "payload":{"x":1},"reason":"r","status":"pending","createdAt":"2020-01-01T00:00:00Z",
                        "extra":1}])");
    auto list = approvals::load_ticket_store(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].group_id, "");
    EXPECT_EQ(list[0].content_hash, "");
    EXPECT_EQ(list[0].expires_at, "");
    EXPECT_FALSE(list[0].resolved_at.has_value());
    // An empty expiry means no deadline, even for a ticket created in 2020: none is worked out
    // from the creation time.
    EXPECT_FALSE(approvals::deadline_passed(list[0].expires_at));
}

TEST(TicketStore, OneUnreadableTicketSetsTheWholeFileAside) {
    test::TempDir dir;
    // Unlike the older ticket above, this one has no botName and its createdAt is not a time.
    const std::string bad = R"([{"id":"tkt_x","botId":"b","toolName":"t","payload":{},"reason":"r",
                               "status":"pending","createdAt":"x"}])";
    test::write_file(dir / "tickets.json", bad);
    EXPECT_TRUE(approvals::load_ticket_store(dir.path()).empty());
    size_t backups = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("tickets.json.corrupt.")) ++backups;
    EXPECT_EQ(backups, 1u);
    // The backup is a copy: loading leaves the unreadable original where it was, byte for byte,
    // and only the next save replaces it.
    EXPECT_EQ(test::read_file(dir / "tickets.json"), bad);
    ASSERT_TRUE(approvals::save_tickets(dir.path(), {}));
    EXPECT_EQ(test::read_file(dir / "tickets.json"), "[]");
}

// A ticket caught mid-run by a crash would otherwise refuse every decision.
TEST(TicketStore, InterruptedRunIsMarkedFailedAtStartUp) {
    // The seeding function fills the data directory before the state is loaded from it, so
    // start-up finds a ticket still "executing". The second ticket stays pending and shows that
    // the repair touches nothing else.
    test::CommandHarness h([](const fs::path& data) {
        approvals::TicketList list{sample(), sample()};
        list[0].id = "tkt_running";
        list[0].status = "executing";
        ASSERT_TRUE(approvals::save_tickets(data, list));
    });
    auto list = *h.state().tickets.lock();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].status, "failed");
    EXPECT_TRUE(list[0].resolved_at.has_value());
    EXPECT_EQ(list[0].result_preview, std::string(approvals::kInterruptedPreview));
    EXPECT_EQ(list[1].status, "pending");
    // The repair must reach the file too, not just the list in memory.
    auto on_disk = approvals::load_ticket_store(h.data_dir());
    EXPECT_EQ(on_disk[0].status, "failed");
}

TEST(TicketHash, CanonicalTextSortsEveryLevel) {
    // Keys are sorted in the outer object and inside the payload (path, content, n becomes
    // content, n, path), with no spaces and with non-ASCII text left unescaped.
    EXPECT_EQ(approvals::fingerprint_text("b1", "s1", "workspace.write_file",
                                          Json{{"path", "a"}, {"content", "中"}, {"n", 1.5}}),
              R"({"botId":"b1","payload":{"content":"中","n":1.5,"path":"a"},"sessionId":"s1","toolName":"workspace.write_file"})");
}

TEST(TicketHash, KeyedHashNeedsTheStoredKey) {
    test::CommandHarness h;
    auto& secrets = h.state().secrets;
    const Json payload{{"command", "ls"}};
    auto a = approvals::action_fingerprint(secrets, "b", "s", "sandbox.exec", payload);
    auto b = approvals::action_fingerprint(secrets, "b", "s", "sandbox.exec", payload);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), 64u);
    // Anyone can compute the plain digest; it must not pass as the hash.
    EXPECT_NE(*a, util::sha256_hex(approvals::fingerprint_text("b", "s", "sandbox.exec", payload)));
    EXPECT_NE(*a, *approvals::action_fingerprint(secrets, "b", "s", "sandbox.exec", Json{{"command", "rm"}}));

    auto t = approvals::make_ticket(secrets, {.bot_id = "b", .session_id = "s", .tool_name = "sandbox.exec",
                                              .payload = payload, .reason = "r"});
    ASSERT_TRUE(t);
    EXPECT_TRUE(approvals::ticket_hash_good(secrets, *t));
    // The copy keeps the hash made for "ls" while its payload now says something else, so
    // recomputing the hash exposes the edit.
    auto altered = *t;
    altered.payload["command"] = "rm -rf ~";
    EXPECT_FALSE(approvals::ticket_hash_good(secrets, altered));
    // An emptied hash counts as a failed check, not as nothing to check.
    auto unhashed = *t;
    unhashed.content_hash.clear();
    EXPECT_FALSE(approvals::ticket_hash_good(secrets, unhashed));
    EXPECT_TRUE(t->id.starts_with("tkt_"));
    // Four characters of prefix and ten more, the same length as "tkt_1a2b3c4d-5" in sample().
    EXPECT_EQ(t->id.size(), 14u);
}

TEST(TicketDeadline, ComparesInstants) {
    util::set_clock([] { return util::from_unix_seconds(1767226200); });  // 2026-01-01T00:10:00Z
    // A deadline equal to the clock has already passed, and offsets are applied before comparing:
    // 08:10:00+08:00 is 00:10:00Z, so passed, while 08:10:01+08:00 is one second ahead. Text that
    // is no time, such as "soon", never passes.
    struct Case {
        const char* expires;
        bool passed;
    } cases[] = {
        {"2026-01-01T00:10:00+00:00", true},
        {" 2026-01-01T00:10:00Z ", true},
        {"2026-01-01 08:10:00+08:00", true},
        {"2026-01-01t00:09:59.5z", true},
        {"2026-01-01T00:10:01+00:00", false},
        {"2026-01-01T08:10:01+08:00", false},
        {"", false},
        {"soon", false},
    };
    for (const auto& c : cases) EXPECT_EQ(approvals::deadline_passed(c.expires), c.passed) << c.expires;
    // Later tests would otherwise run at the fixed time. The loop uses EXPECT, which does not
    // return on failure, so this line is still reached.
    util::set_clock(nullptr);
}
