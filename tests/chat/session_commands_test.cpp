/*
 * Calls the session commands by name through a CommandHarness and checks the reply, the sessions
 * in memory, the files, the database rows and the undo receipts they leave. The usual path is to
 * seed sessions into memory and onto disk, call a command, compare its JSON answer, and then
 * restart the harness so that the next checks see what was saved. Where a table row changes
 * sessions it gets a harness of its own, so no row sees the leavings of another. Locks on the
 * shared state are held in short scopes or single expressions, and have to be gone before the next
 * command or restart needs that state.
 */
#include "chat/session_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "support/command_harness.hpp"
#include "support/whole_sessions.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::chat;
using tq::core::Json;
using tq::test::CommandHarness;

// Serves as a stamp far in the past. Timestamps in this one layout sort as text in time order, so
// a plain string comparison with it shows that a command set a new updatedAt, and equality shows
// that it left the old one.
constexpr std::string_view kOld = "2020-01-01T00:00:00+00:00";

// The text is derived from the id after the id has been moved into the turn, which is why it reads
// t.id and not the emptied parameter.
ChatTurn make_turn(std::string id, std::string role = "user") {
    ChatTurn t;
    t.id = std::move(id);
    t.role = std::move(role);
    t.text = "text of " + t.id;
    t.at = std::string(kOld);
    return t;
}

// Both stamps start at kOld, so a later updatedAt can only come from a save or command that
// renewed it. The title follows the id as well: "ses_a" gets "title ses_a", which the tests
// compare literally.
ChatSession make_session(std::string id, std::vector<std::string> turn_ids = {"t1", "t2", "t3"}) {
    ChatSession s;
    s.id = std::move(id);
    s.title = "title " + s.id;
    s.created_at = s.updated_at = std::string(kOld);
    for (auto& t : turn_ids) s.turns.items().push_back(make_turn(t));
    return s;
}

// Puts the sessions in memory and on disk, in this order.
void seed(CommandHarness& h, std::vector<ChatSession> list) {
    // The lock covers both the replacement and the saves, because persist_session is handed the
    // whole list along with the one session and the list must not change in between.
    auto sessions = h.state().sessions.lock();
    *sessions = std::move(list);
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // still runs on.
    for (const auto& s : *sessions) ASSERT_TRUE(persist_session(h.data_dir(), s, *sessions));
}

// Uses at(), which throws on an entry without an id instead of quietly adding nothing to the
// result. It serves sessions and turns alike, since both carry an "id" key.
std::vector<std::string> ids_in(const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.at("id").get<std::string>());
    return out;
}

std::vector<std::string> memory_ids(CommandHarness& h) {
    std::vector<std::string> out;
    for (const auto& s : *h.state().sessions.lock()) out.push_back(s.id);
    return out;
}

// Opens the database anew for each question, so the answer comes from the stored table and not
// from the state in memory. The last line needs both tests: the first says that the step itself
// worked, the second that it produced a row.
bool row_exists(const fs::path& data_dir, const std::string& id) {
    auto db = open_session_db(data_dir);
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT 1 FROM sessions WHERE id = ?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(id));
    auto row = stmt->step();
    return row && *row;
}

// Expects a failed call and returns its message. An error that isn't a plain string is returned as
// its JSON text, so the comparison in the test fails with something readable instead of throwing.
std::string error_of(const tq::core::CommandAnswer& a) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

size_t receipt_count(CommandHarness& h) { return h.state().undo.lock()->size(); }

// ---------------------------------------------------------------- rename

TEST(RenameSession, TrimsCutsToSixtyCharactersAndPersists) {
    CommandHarness h;
    seed(h, {make_session("ses_a"), make_session("ses_b")});
    // Sixty-one characters of three UTF-8 bytes each make 183 bytes. The expected title keeps 60
    // characters, or 180 bytes, so a limit counted in bytes would fail here.
    std::string long_title;
    for (int i = 0; i < 61; ++i) long_title += "题";
    auto a = h.call("rename_session", {{"sessionId", "ses_b"}, {"title", "  " + long_title + "\n"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_EQ(ids_in(a.value), (std::vector<std::string>{"ses_a", "ses_b"}));
    const Json& renamed = a.value[1];
    EXPECT_EQ(renamed["title"], tq::util::take_chars(long_title, 60));
    EXPECT_GT(renamed["updatedAt"].get<std::string>(), std::string(kOld));
    EXPECT_EQ(a.value[0]["turns"].size(), 3u) << "every session answers with its turns";

    // The reply alone would also be right if the title had changed only in memory. After the
    // restart the session is looked up by id, because the loaded order need not be the seeded one.
    h.restart();
    auto sessions = h.state().sessions.lock();
    auto it = std::find_if(sessions->begin(), sessions->end(),
                           [](const ChatSession& s) { return s.id == "ses_b"; });
    ASSERT_NE(it, sessions->end());
    EXPECT_EQ(it->title, tq::util::take_chars(long_title, 60));
}

TEST(RenameSession, RefusesBlankTitleAndUnknownSession) {
    CommandHarness h;
    seed(h, {make_session("ses_a")});
    // The title mixes a space, a tab and the ideographic space U+3000, so trimming that knew only
    // ASCII white space would leave one character and accept it.
    EXPECT_EQ(error_of(h.call("rename_session", {{"sessionId", "ses_a"}, {"title", " \t\u3000"}})),
              "会话标题不能为空");
    EXPECT_EQ(error_of(h.call("rename_session", {{"sessionId", "ses_x"}, {"title", "新"}})),
              "会话不存在");
    EXPECT_EQ(h.state().sessions.lock()->front().title, "title ses_a");
}

// ---------------------------------------------------------------- delete

TEST(DeleteSession, RemovesEveryCopyEverywhereAndLeavesReceiptOfTheFirst) {
    CommandHarness h;
    // The two copies share an id but differ in title and in turn count, three against one, so the
    // receipt shows which of them it was made from.
    ChatSession first = make_session("ses_dup");
    ChatSession second = make_session("ses_dup", {"other"});
    second.title = "second copy";
    seed(h, {make_session("ses_a"), first, make_session("ses_b")});
    // The second copy goes into memory only, after seeding. The file and the row for this id
    // therefore still hold the first copy.
    h.state().sessions.lock()->push_back(second);

    auto a = h.call("delete_session", {{"sessionId", "ses_dup"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(ids_in(a.value), (std::vector<std::string>{"ses_a", "ses_b"}));
    EXPECT_EQ(memory_ids(h), (std::vector<std::string>{"ses_a", "ses_b"}));
    EXPECT_FALSE(fs::exists(session_file_path(h.data_dir(), "ses_dup")));
    EXPECT_FALSE(row_exists(h.data_dir(), "ses_dup"));

    {
        // The block ends the lock on the undo list before the restart below.
        auto undo = h.state().undo.lock();
        ASSERT_EQ(undo->size(), 1u);
        EXPECT_EQ(undo->back().kind, "delete_session");
        EXPECT_EQ(undo->back().label, "删除会话「title ses_dup」");
        // Reading the payload back as a session proves that the receipt holds enough to rebuild
        // one. Three turns mean the first copy; the second would give one.
        auto payload = read_chat_session_value(undo->back().payload["session"]);
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->turns.items().size(), 3u);
        EXPECT_EQ(undo->back().id.size(), 13u);
    }

    h.restart();  // the start-up order follows the database, not the old list
    auto back = memory_ids(h);
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, (std::vector<std::string>{"ses_a", "ses_b"}));
}

// A turn saved into the session's log goes with the session and comes back
// with it.
TEST(DeleteSession, UndoBringsTheSessionBack) {
    CommandHarness h;
    seed(h, {make_session("ses_a"), make_session("ses_b")});
    // The log's path is derived from the session file's path, so the two belong together and are
    // expected to vanish together.
    const fs::path log = session_log_path(session_file_path(h.data_dir(), "ses_a"));
    {
        auto sessions = h.state().sessions.lock();
        // This save comes after the seeding save and adds one turn to a session already on disk.
        // The check that the log exists, right after the block, makes sure the test really covers
        // a session with a log.
        sessions->front().turns.items().push_back(make_turn("t4"));
        ASSERT_TRUE(persist_session(h.data_dir(), sessions->front(), *sessions));
    }
    ASSERT_TRUE(fs::exists(log));
    ASSERT_TRUE(h.call("delete_session", {{"sessionId", "ses_a"}}).ok);
    EXPECT_FALSE(fs::exists(log));
    auto undone = h.call("undo_last_action");
    ASSERT_TRUE(undone.ok) << undone.value.dump();
    auto ids = memory_ids(h);
    // Undo promises the session, not its old place in the list, so the ids are sorted before they
    // are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"ses_a", "ses_b"}));
    h.restart();
    ids = memory_ids(h);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"ses_a", "ses_b"}));
    // Turn counts are taken from the restarted state: ses_a must have its three seeded turns plus
    // the logged t4, while ses_b stays at three.
    for (const auto& s : tq::test::whole_sessions(h))
        EXPECT_EQ(s.turns.items().size(), s.id == "ses_a" ? 4u : 3u) << s.id;
}

// Deleting an id that isn't there answers with the unchanged list. No receipt may appear, since an
// undo would have nothing to restore.
TEST(DeleteSession, UnknownIdSucceedsWithoutReceipt) {
    CommandHarness h;
    seed(h, {make_session("ses_a")});
    auto a = h.call("delete_session", {{"sessionId", "ses_nope"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(ids_in(a.value), (std::vector<std::string>{"ses_a"}));
    EXPECT_EQ(receipt_count(h), 0u);
}

// The database only mirrors the files: a damaged one is set aside and rebuilt
// from them, one that cannot be opened at all leaves the delete to the files.
TEST(DeleteSession, DatabaseTroubleNeverFailsTheDelete) {
    const std::string garbage = "this is not a database, only some text";
    struct Case {
        const char* name;
        bool damaged;
    } cases[] = {{"damaged file", true}, {"folder in its place", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandHarness h;
        seed(h, {make_session("ses_keep"), make_session("ses_gone"), make_session("ses_next")});
        const fs::path db = h.data_dir() / kSessionDbName;
        // Seeding has already created a real database. SQLite's -wal and -shm side files belong to
        // that database, so they go too and can't be applied to whatever is put in its place.
        // Removing a file that doesn't exist is no error here.
        fs::remove(db);
        fs::remove(h.data_dir() / "tavro-sessions.db-wal");
        fs::remove(h.data_dir() / "tavro-sessions.db-shm");
        if (c.damaged)
            tq::test::write_file(db, garbage);
        else
            fs::create_directory(db);

        // Two deletes run against the same trouble. The first meets the damaged database, and the
        // second must work with whatever the first one left behind.
        for (const char* id : {"ses_gone", "ses_next"}) {
            auto a = h.call("delete_session", {{"sessionId", id}});
            ASSERT_TRUE(a.ok) << a.value.dump();
            EXPECT_FALSE(fs::exists(session_file_path(h.data_dir(), id)));
        }
        EXPECT_EQ(memory_ids(h), (std::vector<std::string>{"ses_keep"}));
        // Each delete leaves its receipt even though the database was of no use when the trouble
        // began.
        EXPECT_EQ(receipt_count(h), 2u);
        if (c.damaged) {
            std::vector<fs::path> backups;
            for (const auto& e : fs::directory_iterator(h.data_dir()))
                if (e.path().filename().string().starts_with("tavro-sessions.db.corrupt.") &&
                    e.path().extension() == ".bak")
                    backups.push_back(e.path());
            // Exactly one backup after two deletes means that the second delete found a usable
            // database and did not set it aside again. Its content must be the garbage, byte for
            // byte.
            ASSERT_EQ(backups.size(), 1u);
            EXPECT_EQ(tq::test::read_file(backups[0]), garbage);
            // The fresh database was refilled from the files.
            EXPECT_TRUE(row_exists(h.data_dir(), "ses_keep"));
            EXPECT_FALSE(row_exists(h.data_dir(), "ses_gone"));
        }
        h.restart();
        EXPECT_EQ(memory_ids(h), (std::vector<std::string>{"ses_keep"}));
    }
}

// Each failure point of the delete leaves the session whole: in memory, in
// its file, in its row, and back after a restart.
TEST(DeleteSession, FailureAtAnyStepKeepsTheSessionWhole) {
    // Plain function pointers are enough because the lambdas capture nothing. break_it sets up the
    // obstacle before the delete, and mend clears it so that the restart afterwards isn't hindered
    // by it.
    struct Case {
        const char* name;
        void (*break_it)(const fs::path& data);
        void (*mend)(const fs::path& data);
        const char* error_prefix;
    };
    const Case cases[] = {
        {"index not writable",
         [](const fs::path& d) {
             // A folder with an entry inside takes the place of the index file. A file can be
             // neither written there nor renamed onto it, so updating the index has to fail.
             fs::remove(d / "sessions" / "index.json");
             fs::create_directories(d / "sessions" / "index.json" / "x");
         },
         [](const fs::path& d) { fs::remove_all(d / "sessions" / "index.json"); }, ""},
        {"file cannot be moved",
         [](const fs::path& d) {
             // The filled folder occupies the name that the session file is moved to during a
             // delete, so the move fails while the original file is still in place.
             fs::create_directories(d / "sessions" / "ses_gone.json.deleting" / "x");
         },
         [](const fs::path& d) { fs::remove_all(d / "sessions" / "ses_gone.json.deleting"); },
         "删除会话文件失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandHarness h;
        seed(h, {make_session("ses_keep"), make_session("ses_gone")});
        c.break_it(h.data_dir());
        // Read after the obstacle is set up, so the later comparison is with the state that the
        // delete found, not with the seeded one.
        const std::string index_before = tq::test::read_file(h.data_dir() / "sessions/index.json");

        auto a = h.call("delete_session", {{"sessionId", "ses_gone"}});
        EXPECT_TRUE(error_of(a).starts_with(c.error_prefix)) << a.value.dump();
        EXPECT_EQ(memory_ids(h), (std::vector<std::string>{"ses_keep", "ses_gone"}));
        // Asks for a regular file and not mere existence, because the session must be back under
        // its own name as a file after the failed attempt.
        EXPECT_TRUE(fs::is_regular_file(session_file_path(h.data_dir(), "ses_gone")));
        EXPECT_EQ(tq::test::read_file(h.data_dir() / "sessions/index.json"), index_before);
        EXPECT_EQ(receipt_count(h), 0u);

        c.mend(h.data_dir());
        // The row is checked only where a database file exists; opening it through row_exists
        // would otherwise be a test of something else.
        if (fs::is_regular_file(h.data_dir() / kSessionDbName)) {
            EXPECT_TRUE(row_exists(h.data_dir(), "ses_gone"));
        }
        h.restart();
        auto back = memory_ids(h);
        EXPECT_NE(std::find(back.begin(), back.end(), "ses_gone"), back.end());
    }
}

// ---------------------------------------------------------------- truncate

TEST(TruncateSession, CutsAtOrAfterTheTurn) {
    struct Case {
        Json include;  // null here stands for "absent" when omit is set
        bool omit;
        std::string turn;
        std::vector<std::string> kept;
    };
    // An absent, null or true includeTurn cuts from the named turn on: for t2 only t1 stays. False
    // cuts after it, so t1 and t2 stay. False with t3, the last turn, removes nothing.
    const Case cases[] = {
        {nullptr, true, "t2", {"t1"}},     {true, false, "t2", {"t1"}},
        {nullptr, false, "t2", {"t1"}},    {false, false, "t2", {"t1", "t2"}},
        {false, false, "t3", {"t1", "t2", "t3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turn + " " + c.include.dump() + (c.omit ? " omitted" : ""));
        CommandHarness h;
        seed(h, {make_session("ses_a")});
        Json args = {{"sessionId", "ses_a"}, {"turnId", c.turn}};
        // The key is left out altogether for an omitted row, while a null row sends an explicit
        // null. The command must treat both as true.
        if (!c.omit) args["includeTurn"] = c.include;
        auto a = h.call("truncate_session_from_turn", args);
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(ids_in(a.value["turns"]), c.kept);
        EXPECT_GT(a.value["updatedAt"].get<std::string>(), std::string(kOld));

        auto undo = h.state().undo.lock();
        // All three turns kept means nothing was cut, so there is nothing to undo and no receipt,
        // although updatedAt was still renewed.
        if (c.kept.size() == 3) {
            EXPECT_TRUE(undo->empty());
            continue;
        }
        ASSERT_EQ(undo->size(), 1u);
        EXPECT_EQ(undo->back().kind, "truncate_session");
        EXPECT_EQ(undo->back().label, "编辑或重新生成对话分支");
        EXPECT_EQ(undo->back().payload["sessionId"], "ses_a");
        // The index is where the removed turns go back in, and equals the number kept. Cutting at
        // t2 gives index 1 and two saved turns; cutting after t2 gives index 2 and one. In both
        // cases t3 is the last one saved.
        EXPECT_EQ(undo->back().payload["index"], c.kept.size());
        EXPECT_EQ(undo->back().payload["turns"].size(), 3 - c.kept.size());
        EXPECT_EQ(undo->back().payload["turns"].back()["id"], "t3");
    }
}

TEST(TruncateSession, UnknownSessionOrTurn) {
    CommandHarness h;
    seed(h, {make_session("ses_a")});
    EXPECT_EQ(error_of(h.call("truncate_session_from_turn", {{"sessionId", "x"}, {"turnId", "t1"}})),
              "会话不存在");
    EXPECT_EQ(
        error_of(h.call("truncate_session_from_turn", {{"sessionId", "ses_a"}, {"turnId", "t9"}})),
        "目标消息不存在");
    EXPECT_EQ(tq::test::whole_sessions(h).front().turns.items().size(), 3u);
}

// ---------------------------------------------------------------- choice cards

TEST(SelectChoiceCard, PicksTheNamedOrFirstCard) {
    auto card = [](std::string id) {
        ChoiceCardData c;
        c.id = std::move(id);
        c.options.push_back(ChoiceOption{"o1", "one", {}, {}});
        return c;
    };
    struct Case {
        const char* name;
        std::optional<Json> card_id;
        std::string turn;
        std::optional<std::string> first, second;
    };
    // The id is trimmed before the lookup, so "  c2 " finds c2. An id that matches nothing picks
    // nothing and does not fall back to the first card; only an absent or null id does that. A
    // turn without cards is no error either.
    const Case cases[] = {
        {"trimmed id", Json("  c2 "), "t1", std::nullopt, "pick"},
        {"no such card", Json("c9"), "t1", std::nullopt, std::nullopt},
        {"no id: first card", std::nullopt, "t1", "pick", std::nullopt},
        {"null id: first card", Json(nullptr), "t1", "pick", std::nullopt},
        {"turn without cards", std::nullopt, "t2", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandHarness h;
        ChatSession s = make_session("ses_a", {"t1", "t2"});
        s.turns.items()[0].choice_cards = {card("c1"), card("c2")};
        // The second card starts with a choice already made, so the test can tell a card that was
        // overwritten from one that was left alone.
        s.turns.items()[0].choice_cards[1].selected_id = "earlier";
        seed(h, {s});
        Json args = {{"sessionId", "ses_a"}, {"turnId", c.turn}, {"optionId", "pick"}};
        if (c.card_id) args["cardId"] = *c.card_id;
        auto a = h.call("select_choice_card", args);
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_GT(a.value["updatedAt"].get<std::string>(), std::string(kOld));

        h.restart();
        const ChatSession saved = tq::test::whole_sessions(h).front();
        EXPECT_GT(saved.updated_at, std::string(kOld)) << "saved also when nothing was picked";
        const auto& cards = saved.turns.items()[0].choice_cards;
        EXPECT_EQ(cards[0].selected_id, c.first);
        // A row without a second value expects the earlier choice to survive; it does not expect
        // an empty one.
        EXPECT_EQ(cards[1].selected_id, c.second ? c.second : std::optional<std::string>("earlier"));
    }
}

TEST(SelectChoiceCard, UnknownSessionOrTurn) {
    CommandHarness h;
    seed(h, {make_session("ses_a")});
    EXPECT_EQ(error_of(h.call("select_choice_card",
                              {{"sessionId", "x"}, {"turnId", "t1"}, {"optionId", "o"}})),
              "会话不存在");
    EXPECT_EQ(error_of(h.call("select_choice_card",
                              {{"sessionId", "ses_a"}, {"turnId", "t9"}, {"optionId", "o"}})),
              "消息不存在");
}

// ---------------------------------------------------------------- sidebar actions

TEST(SessionManageAction, FlagActions) {
    // The defaulted comparison lets one check cover all three flags, including those that the
    // action shouldn't have touched.
    struct Flags {
        bool pinned, unread, archived;
        bool operator==(const Flags&) const = default;
    };
    struct Case {
        Flags start;
        std::vector<std::string> actions;
        Flags end;
    };
    // Pin and archive toggle, and switching either on clears the other. Switching archive off
    // leaves pin as it was: pinned and archived becomes pinned only. Read and unread set a fixed
    // value, so repeating unread changes nothing more. The action name is trimmed and its case
    // ignored.
    const Case cases[] = {
        {{false, false, false}, {"pin"}, {true, false, false}},
        {{false, false, false}, {" PIN\t"}, {true, false, false}},
        {{false, true, false}, {"pin", "pin"}, {false, true, false}},
        {{false, false, true}, {"pin"}, {true, false, false}},
        {{true, false, false}, {"Archive"}, {false, false, true}},
        {{true, false, true}, {"archive"}, {true, false, false}},
        {{false, true, false}, {"read"}, {false, false, false}},
        {{false, false, false}, {"read"}, {false, false, false}},
        {{false, false, false}, {"unread", "unread", "unread"}, {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.actions));
        CommandHarness h;
        ChatSession s = make_session("ses_a");
        s.pinned = c.start.pinned;
        s.unread = c.start.unread;
        s.archived = c.start.archived;
        // The session under test is put second, so an action that simply changed the first entry
        // would be noticed.
        seed(h, {make_session("ses_0"), s});
        Json last;
        for (const auto& action : c.actions) {
            auto a = h.call("session_manage_action", {{"sessionId", "ses_a"}, {"action", action}});
            ASSERT_TRUE(a.ok) << a.value.dump();
            last = a.value;
        }
        ASSERT_EQ(last.size(), 2u);
        const Json& entry = last[1];
        // This command answers with list entries that carry the number of turns in place of the
        // turns themselves.
        EXPECT_EQ(entry["turnCount"], 3);
        EXPECT_FALSE(entry.contains("turns"));
        EXPECT_EQ((Flags{entry["pinned"].get<bool>(), entry["unread"].get<bool>(),
                         entry["archived"].get<bool>()}),
                  c.end);
        EXPECT_EQ(entry["updatedAt"], std::string(kOld)) << "flags leave updatedAt alone";

        h.restart();
        auto sessions = h.state().sessions.lock();
        // The order after a restart isn't assumed: with two sessions, if the first isn't ses_a,
        // the second must be.
        const ChatSession& saved = sessions->at(sessions->at(0).id == "ses_a" ? 0 : 1);
        EXPECT_EQ((Flags{saved.pinned, saved.unread, saved.archived}), c.end);
    }
}

TEST(SessionManageAction, SplitForksOnceMarkedAndFirst) {
    CommandHarness h;
    ChatSession s = make_session("ses_src");
    // The title already carries the branch mark twice. The fork must end up with it exactly once,
    // so existing marks are stripped before one is added.
    s.title = "计划 · 分支 · 分支";
    s.pinned = s.unread = true;
    s.bot_id = "bot_x";
    seed(h, {make_session("ses_0"), s});

    auto a = h.call("session_manage_action", {{"sessionId", "ses_src"}, {"action", "split"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_EQ(a.value.size(), 3u);
    const Json& fork = a.value[0];
    const std::string fork_id = fork["id"].get<std::string>();
    // Fourteen characters are the four of "ses_" plus ten lowercase hexadecimal digits, which is
    // why the search for other characters begins at position 4.
    EXPECT_EQ(fork_id.size(), 14u);
    EXPECT_TRUE(fork_id.starts_with("ses_"));
    EXPECT_EQ(fork_id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(fork["title"], "计划 · 分支");
    EXPECT_EQ(fork["botId"], "bot_x");
    EXPECT_FALSE(fork["pinned"].get<bool>() || fork["unread"].get<bool>() ||
                 fork["archived"].get<bool>());
    EXPECT_EQ(fork["turnCount"], 3);
    // The braces build a JSON array of the two remaining entries, which keep their order behind
    // the fork.
    EXPECT_EQ(ids_in({a.value[1], a.value[2]}), (std::vector<std::string>{"ses_0", "ses_src"}));
    EXPECT_TRUE(a.value[2]["pinned"].get<bool>()) << "the source is untouched";

    // The fork shares turn ids, but an edit to one leaves the other alone.
    auto cut = h.call("truncate_session_from_turn", {{"sessionId", fork_id}, {"turnId", "t1"}});
    // Cutting at the first turn empties the fork. Since the turn ids are shared, anything stored
    // by turn id alone would now be missing from the source, which the restart below would bring
    // to light.
    ASSERT_TRUE(cut.ok);
    EXPECT_TRUE(cut.value["turns"].empty());
    h.restart();
    auto sessions = tq::test::whole_sessions(h);
    for (const auto& saved : sessions)
        if (saved.id == "ses_src") {
            EXPECT_EQ(saved.turns.items().size(), 3u);
        }
    EXPECT_EQ(sessions.size(), 3u);
}

TEST(SessionManageAction, RefusesUnknownActionBeforeLookingUpTheSession) {
    CommandHarness h;
    seed(h, {make_session("ses_a")});
    // The session is unknown here too, so getting the action's error proves which check comes
    // first. The message repeats the action as it was sent, with its spaces and capital letter,
    // not the trimmed form used for matching.
    EXPECT_EQ(error_of(h.call("session_manage_action", {{"sessionId", "nope"}, {"action", " Zap "}})),
              "不支持的会话操作： Zap ");
    EXPECT_EQ(error_of(h.call("session_manage_action", {{"sessionId", "nope"}, {"action", "pin"}})),
              "找不到目标会话");
    EXPECT_FALSE(h.state().sessions.lock()->front().pinned);
}

// ---------------------------------------------------------------- arguments

TEST(SessionCommands, ArgumentErrorsTouchNothing) {
    CommandHarness h;
    seed(h, {make_session("ses_a")});
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    // Keys must match exactly, so session_id counts as a missing sessionId. Null is a wrong type
    // for a required string, not an absent key, and a negative limit is a wrong value, not a wrong
    // type. Command names are case-sensitive, unlike the action names above.
    const Case cases[] = {
        {"rename_session", {{"sessionId", "ses_a"}},
         "invalid args `title` for command `rename_session`: command rename_session missing "
         "required key title"},
        {"rename_session", {{"session_id", "ses_a"}, {"title", "x"}},
         "invalid args `sessionId` for command `rename_session`: command rename_session missing "
         "required key sessionId"},
        {"delete_session", {{"sessionId", nullptr}},
         "invalid args `sessionId` for command `delete_session`: invalid type: null, expected a "
         "string"},
        {"truncate_session_from_turn", {{"sessionId", "ses_a"}, {"turnId", "t1"}, {"includeTurn", "yes"}},
         "invalid args `includeTurn` for command `truncate_session_from_turn`: invalid type: "
         "string \"yes\", expected a boolean"},
        {"session_manage_action", {{"sessionId", "ses_a"}, {"action", 1}},
         "invalid args `action` for command `session_manage_action`: invalid type: integer `1`, "
         "expected a string"},
        {"search_sessions", {{"query", "x"}, {"limit", -1}},
         "invalid args `limit` for command `search_sessions`: invalid value: integer `-1`, "
         "expected u64"},
        {"Delete_Session", {{"sessionId", "ses_a"}}, "Command Delete_Session not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(error_of(h.call(c.command, c.args)), c.error);
    }
    // One harness serves all the rows, so this single look at the end covers every refused call,
    // among them a delete and a truncate that name an existing session.
    auto sessions = tq::test::whole_sessions(h);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.front().title, "title ses_a");
    EXPECT_EQ(sessions.front().turns.items().size(), 3u);
    EXPECT_EQ(h.state().undo.lock()->size(), 0u);
}

}  // namespace
