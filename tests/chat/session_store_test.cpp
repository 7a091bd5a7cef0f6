#include "chat/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::chat;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;

ChatSession make_session(std::string id, std::string updated, std::string text = "hello") {
    ChatSession s;
    s.id = std::move(id);
    s.title = "title " + s.id;
    s.created_at = "2025-01-01T00:00:00+00:00";
    s.updated_at = std::move(updated);
    ChatTurn t;
    t.id = "t_" + s.id;
    t.role = "user";
    t.text = std::move(text);
    t.at = s.created_at;
    s.turns.items().push_back(std::move(t));
    return s;
}

std::vector<std::string> ids(const std::vector<ChatSession>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

size_t count_ending(const fs::path& dir, std::string_view suffix) {
    size_t n = 0;
    for (const auto& name : names_in(dir)) n += name.ends_with(suffix) ? 1 : 0;
    return n;
}

// id -> body of every row, read with a connection of our own.
std::map<std::string, std::string> rows_of(const fs::path& data) {
    std::map<std::string, std::string> out;
    auto db = open_session_db(data);
    EXPECT_TRUE(db) << db.error();
    if (!db) return out;
    auto st = db->prepare("SELECT id, body FROM sessions");
    EXPECT_TRUE(st);
    while (*st->step()) out.emplace(st->column_text(0), st->column_text(1));
    return out;
}

void set_row_body(const fs::path& data, const std::string& id, const std::string& body) {
    auto db = open_session_db(data);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->run("UPDATE sessions SET body = ?1 WHERE id = ?2", body, id));
}

// The start-up load with every session's turns read in.
std::vector<ChatSession> load_whole(const fs::path& data) {
    auto whole = with_all_turns(data, load_session_list(data), MissingTurns::fail);
    EXPECT_TRUE(whole) << whole.error();
    return whole ? std::move(*whole) : std::vector<ChatSession>{};
}

std::string hash8(std::string_view id) { return tq::util::sha256_hex(id).substr(0, 8); }

TEST(SessionFileStem, KeepsPlainIdsAndSeparatesTheRest) {
    const std::string long_id(70, 'x');
    struct Case {
        std::string id;
        std::string stem;
    } cases[] = {
        {"ses_1a2b3c4d-e", "ses_1a2b3c4d-e"},
        {std::string(64, 'y'), std::string(64, 'y')},
        {"会话", "session~" + hash8("会话")},
        {"对话", "session~" + hash8("对话")},
        {"a会b", "ab~" + hash8("a会b")},
        {"a.b", "ab~" + hash8("a.b")},
        {long_id, std::string(64, 'x') + "~" + hash8(long_id)},
        {"index", "index~" + hash8("index")},
        {"", "session~" + hash8("")},
    };
    for (const auto& c : cases) EXPECT_EQ(session_file_stem(c.id), c.stem) << c.id;
    EXPECT_NE(session_file_stem("会话"), session_file_stem("对话"));
}

TEST(SessionStore, SaveWritesFileIndexAndRowThenLoadsNewestFirst) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("ses_b", "2025-01-02T00:00:00+00:00"),
                                  make_session("会话", "2025-01-03T00:00:00+00:00", "长文本")};
    list[0].bot_id = "chief";
    for (const auto& s : list) ASSERT_TRUE(persist_session(dir.path(), s, list));

    const fs::path sessions = dir / "sessions";
    EXPECT_EQ(read_file(sessions / "ses_b.json"), serialize_chat_session_pretty(list[0]));
    EXPECT_EQ(read_file(session_file_path(dir.path(), "会话")),
              serialize_chat_session_pretty(list[1]));
    EXPECT_EQ(read_file(sessions / "index.json"), "[\n  \"ses_b\",\n  \"会话\"\n]");
    struct stat st {};
    ASSERT_EQ(::stat((sessions / "ses_b.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "tavro-sessions.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto rows = rows_of(dir.path());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at("ses_b"), serialize_chat_session(list[0]));

    for (const auto& loaded : {load_whole(dir.path()), load_session_store(dir.path())}) {
        ASSERT_EQ(ids(loaded), (std::vector<std::string>{"会话", "ses_b"}));
        EXPECT_EQ(serialize_chat_session(loaded[1]), serialize_chat_session(list[0]));
    }
    // Loading changes nothing that was already in its written form.
    EXPECT_EQ(read_file(sessions / "ses_b.json"), serialize_chat_session_pretty(list[0]));
}

TEST(SessionStore, FilesAndRowsFillEachOther) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("ses_db", "2025-01-02T00:00:00+00:00"),
                                  make_session("ses_file", "2025-01-01T00:00:00+00:00")};
    ASSERT_TRUE(persist_session(dir.path(), list[0], list));
    // A session written only as a file (the database was unusable then).
    ASSERT_TRUE(write_session_file(session_file_path(dir.path(), "ses_file"), list[1]));
    // A row newer than its file wins; a file newer than its row is written in.
    fs::remove(session_file_path(dir.path(), "ses_db"));

    const auto loaded = load_session_list(dir.path());
    EXPECT_EQ(ids(loaded), (std::vector<std::string>{"ses_db", "ses_file"}));
    EXPECT_EQ(rows_of(dir.path()).count("ses_file"), 1u);

    auto newer = list[1];
    newer.updated_at = "2025-02-01T00:00:00+00:00";
    newer.title = "edited";
    ASSERT_TRUE(write_session_file(session_file_path(dir.path(), "ses_file"), newer));
    const auto again = load_session_list(dir.path());
    ASSERT_EQ(ids(again), (std::vector<std::string>{"ses_file", "ses_db"}));
    EXPECT_EQ(again[0].title, "edited");
    EXPECT_EQ(rows_of(dir.path()).at("ses_file"), serialize_chat_session(newer));
}

TEST(SessionStore, DamagedRowNeverHidesAGoodFile) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("ses_a", "2025-01-02T00:00:00+00:00"),
                                  make_session("ses_b", "2025-01-01T00:00:00+00:00")};
    for (const auto& s : list) ASSERT_TRUE(persist_session(dir.path(), s, list));
    set_row_body(dir.path(), "ses_a", "{broken");
    set_row_body(dir.path(), "ses_b", "{broken");
    fs::remove(session_file_path(dir.path(), "ses_b"));  // nothing to stand in for it

    // The start reads heads, not bodies: both are listed, and a damaged body
    // shows when the turns are brought in.
    auto loaded = load_session_list(dir.path());
    ASSERT_EQ(ids(loaded), (std::vector<std::string>{"ses_a", "ses_b"}));
    ASSERT_TRUE(load_turns(dir.path(), loaded[0]));
    EXPECT_EQ(serialize_chat_session(loaded[0]), serialize_chat_session(list[0]));
    auto unreadable = load_turns(dir.path(), loaded[1]);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), kTurnsUnreadableText);
    EXPECT_EQ(rows_of(dir.path()).at("ses_b"), "{broken");  // kept for a hand repair

    // A row whose head went with it (the body replaced by another writer)
    // is read whole at the start and repaired from its file.
    {
        auto db = open_session_db(dir.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("DELETE FROM session_heads"));
    }
    const auto again = load_whole(dir.path());
    ASSERT_EQ(ids(again), (std::vector<std::string>{"ses_a"}));
    EXPECT_EQ(serialize_chat_session(again[0]), serialize_chat_session(list[0]));
    const auto rows = rows_of(dir.path());
    EXPECT_EQ(rows.at("ses_a"), serialize_chat_session(list[0]));  // repaired
    EXPECT_EQ(rows.at("ses_b"), "{broken");
}

TEST(SessionStore, DamagedFilesAreKeptCopiedAsideAndSkipped) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("ses_a", "2025-01-01T00:00:00+00:00"),
                                  make_session("ses_b", "2025-01-01T00:00:00+00:00"),
                                  make_session("ses_c", "2025-01-03T00:00:00+00:00")};
    for (const auto& s : list) ASSERT_TRUE(persist_session(dir.path(), s, list));
    const fs::path sessions = dir / "sessions";
    write_file(sessions / "ses_c.json", "{\"id\":");
    write_file(sessions / "index.json", "[\"ses_a\",");

    const auto loaded = load_session_store(dir.path());
    // The scan finds every good file; equal times keep their listing order.
    // The damaged one is listed by its name, with no turns to load.
    ASSERT_EQ(loaded.size(), 3u);
    ASSERT_EQ(loaded[0].id, "ses_c");
    EXPECT_EQ(loaded[0].turns.count(), 0u);
    EXPECT_FALSE(loaded[0].turns.loaded());
    EXPECT_EQ(read_file(sessions / "ses_c.json"), "{\"id\":");
    EXPECT_EQ(read_file(sessions / "index.json"), "[\"ses_a\",");
    EXPECT_EQ(count_ending(sessions, ".bak"), 2u);
    for (const auto& name : names_in(sessions)) {
        if (!name.starts_with("ses_c.json.corrupt.")) continue;
        EXPECT_EQ(read_file(sessions / name), "{\"id\":");
    }
    const auto log = tq::core::read_recent_log_lines(dir.path(), std::nullopt);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("[WARN] Skipped unreadable session file ses_c.json: "), std::string::npos)
        << log[0];

    // The database keeps the session whose file broke after it was saved;
    // equal times there list the later row first.
    EXPECT_EQ(ids(load_session_list(dir.path())),
              (std::vector<std::string>{"ses_c", "ses_b", "ses_a"}));
}

TEST(SessionStore, EqualTimesKeepIndexOrder) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("ses_z", "2025-01-01T00:00:00+00:00"),
                                  make_session("ses_a", "2025-01-01T00:00:00+00:00"),
                                  make_session("ses_m", "2025-01-01T00:00:00+00:00")};
    for (const auto& s : list)
        ASSERT_TRUE(write_session_file(session_file_path(dir.path(), s.id), s));
    ASSERT_TRUE(write_session_index(dir / "sessions/index.json", ids(list)));
    EXPECT_EQ(ids(load_session_store(dir.path())), ids(list));
}

TEST(SessionStore, ScanReadsOnlyLowerCaseJsonFiles) {
    TempDir dir;
    const fs::path sessions = dir / "sessions";
    const auto s = make_session("ses_x", "2025-01-01T00:00:00+00:00");
    write_file(sessions / "renamed.json", "\xEF\xBB\xBF" + serialize_chat_session_pretty(s));
    ASSERT_TRUE(write_session_file(sessions / "upper.JSON", make_session("ses_u", "u")));
    ASSERT_TRUE(write_session_file(sessions / "old.json.txt", make_session("ses_t", "t")));
    ASSERT_TRUE(write_session_file(sessions / "dup.json", s));
    fs::create_directory(sessions / "folder.json");

    EXPECT_EQ(ids(load_session_store(dir.path())), (std::vector<std::string>{"ses_x"}));
    EXPECT_EQ(count_ending(sessions, ".bak"), 0u);  // the marked file read cleanly
}

TEST(SessionStore, MigratesTheOlderSingleFileOnce) {
    TempDir dir;
    std::vector<ChatSession> legacy{make_session("ses_old", "2025-01-01T00:00:00+00:00"),
                                    make_session("ses_new", "2025-03-01T00:00:00+00:00")};
    write_file(dir / "sessions.json", "\xEF\xBB\xBF" + serialize_chat_session_list(legacy));
    fs::create_directory(dir / "tavro-sessions.db");  // cannot be opened, nor set aside

    // With the database unusable the migrated list keeps the file's order.
    EXPECT_EQ(ids(load_session_list(dir.path())), ids(legacy));
    EXPECT_FALSE(fs::exists(dir / "sessions.json"));
    EXPECT_TRUE(fs::exists(dir / "sessions.json.migrated"));
    EXPECT_EQ(read_file(dir / "sessions/index.json"), "[\n  \"ses_old\",\n  \"ses_new\"\n]");
    EXPECT_TRUE(fs::is_directory(dir / "tavro-sessions.db"));
    // The next start sorts.
    EXPECT_EQ(ids(load_session_list(dir.path())), (std::vector<std::string>{"ses_new", "ses_old"}));
}

TEST(SessionStore, OlderSingleFileEmptyOrDamaged) {
    TempDir empty;
    write_file(empty / "sessions.json", " [ ] ");
    EXPECT_TRUE(load_session_store(empty.path()).empty());
    EXPECT_EQ(names_in(empty.path()), (std::vector<std::string>{"sessions.json"}));

    TempDir damaged;
    write_file(damaged / "sessions.json", "[] trailing");
    EXPECT_TRUE(load_session_store(damaged.path()).empty());
    EXPECT_EQ(read_file(damaged / "sessions.json"), "[] trailing");
    EXPECT_EQ(count_ending(damaged.path(), ".bak"), 1u);
}

TEST(SessionStore, MigrationThatCannotWriteKeepsTheOldFile) {
    TempDir dir;
    std::vector<ChatSession> legacy{make_session("ses_a", "2025-01-01T00:00:00+00:00")};
    write_file(dir / "sessions.json", serialize_chat_session_list(legacy));
    write_file(dir / "sessions", "a file where the folder should be");

    EXPECT_EQ(ids(load_session_store(dir.path())), ids(legacy));
    EXPECT_TRUE(fs::exists(dir / "sessions.json"));
    EXPECT_FALSE(fs::exists(dir / "sessions.json.migrated"));
}

TEST(SessionStore, SaveReportsTheFirstFileWriteFailure) {
    TempDir dir;
    write_file(dir / "sessions", "x");
    const auto s = make_session("ses_a", "u");
    auto st = save_session_files(dir.path(), s, {"ses_a"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("创建目录失败: ")) << st.error();
    EXPECT_TRUE(rows_of(dir.path()).empty());  // the database is not touched
}

// A damaged database is moved aside once and a fresh one refilled from the files.
TEST(SessionStore, DamagedDatabaseIsSetAsideAndRebuiltFromTheFiles) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("ses_a", "2025-01-01T00:00:00+00:00")};
    const std::string damaged(4096, '\x7f');
    write_file(dir / "tavro-sessions.db", damaged);
    ASSERT_TRUE(persist_session(dir.path(), list[0], list));
    EXPECT_EQ(ids(load_session_list(dir.path())), ids(list));
    std::vector<std::filesystem::path> backups;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("tavro-sessions.db.corrupt.")) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(read_file(backups[0]) == damaged) << "the backup holds the damaged bytes";
    EXPECT_EQ(rows_of(dir.path()).count("ses_a"), 1u);
}

TEST(SessionStore, LockedDatabaseStillSavesAndCatchesUpAtNextStart) {
    TempDir dir;
    auto s = make_session("ses_a", "2025-01-01T00:00:00+00:00");
    ASSERT_TRUE(persist_session(dir.path(), s, {s}));
    {
        auto holder = tq::util::Db::open((dir / "tavro-sessions.db").string());
        ASSERT_TRUE(holder);
        // Another writer's open transaction (the saves keep their own
        // connection open, so it cannot take the file exclusively).
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE;"));
        ASSERT_TRUE(holder->exec("UPDATE sessions SET updated_at = updated_at"));
        s.title = "while locked";
        s.updated_at = "2025-01-02T00:00:00+00:00";
        ASSERT_TRUE(persist_session(dir.path(), s, {s}));
        auto on_disk = read_chat_session(read_file(session_file_path(dir.path(), "ses_a")));
        ASSERT_TRUE(on_disk) << on_disk.error();
        EXPECT_EQ(on_disk->title, "while locked");
        ASSERT_TRUE(holder->exec("COMMIT"));
    }
    EXPECT_NE(rows_of(dir.path()).at("ses_a"), serialize_chat_session(s));
    const auto loaded = load_session_list(dir.path());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].title, "while locked");
    EXPECT_EQ(rows_of(dir.path()).at("ses_a"), serialize_chat_session(s));
}

// The start reads only files changed since their row was written: one
// rewritten after its row (a save whose row never came, an older copy put
// back by hand) must still win over the row.
TEST(SessionStore, StartTakesFilesChangedSinceTheirRowWasWritten) {
    TempDir dir;
    auto s = make_session("ses_a", "2025-01-01T00:00:00+00:00");
    ASSERT_TRUE(persist_session(dir.path(), s, {s}));
    ASSERT_EQ(load_session_list(dir.path()).at(0).title, s.title);

    s.title = "file only";
    s.updated_at = "2025-01-02T00:00:00+00:00";
    ASSERT_TRUE(persist_session(dir.path(), s, {s}, SaveSync::deferred));
    EXPECT_NE(rows_of(dir.path()).at("ses_a"), serialize_chat_session(s));
    EXPECT_EQ(load_session_list(dir.path()).at(0).title, "file only");
    EXPECT_EQ(rows_of(dir.path()).at("ses_a"), serialize_chat_session(s));

    // A file written by hand in place of the saved one, same id.
    auto by_hand = s;
    by_hand.title = "by hand, longer than before";
    by_hand.updated_at = "2025-01-03T00:00:00+00:00";
    ASSERT_TRUE(write_session_file(session_file_path(dir.path(), "ses_a"), by_hand));
    EXPECT_EQ(load_session_list(dir.path()).at(0).title, by_hand.title);
    EXPECT_EQ(load_session_list(dir.path()).at(0).title, by_hand.title);
}

TEST(SessionStore, DeleteRemovesFileRowAndOlderStemFile) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("会话", "2025-01-02T00:00:00+00:00"),
                                  make_session("ses_keep", "2025-01-01T00:00:00+00:00")};
    for (const auto& s : list) ASSERT_TRUE(persist_session(dir.path(), s, list));
    // Left by an older build under the bare stem.
    ASSERT_TRUE(write_session_file(dir / "sessions/session.json", list[0]));

    ASSERT_TRUE(delete_session_files(dir.path(), "会话", {"ses_keep"}));
    delete_session_row(dir.path(), "会话");
    EXPECT_EQ(names_in(dir / "sessions"),
              (std::vector<std::string>{"index.json", "ses_keep.json"}));
    EXPECT_EQ(ids(load_session_list(dir.path())), (std::vector<std::string>{"ses_keep"}));
}

}  // namespace

// The start reads each row's head only. The turns come from the row when
// asked for, from the file when the row's turns do not parse; a session
// whose turns were never read is never saved.
TEST(SessionStore, StartReadsHeadsAndTurnsComeWhenAsked) {
    TempDir dir;
    // A preview is cut in characters of one, three and four bytes.
    std::string long_text(70, 'x');
    for (int i = 0; i < 10; ++i) long_text += "汉字😀";
    std::vector<ChatSession> list{make_session("ses_a", "2025-01-03T00:00:00+00:00", long_text),
                                  make_session("ses_b", "2025-01-02T00:00:00+00:00"),
                                  make_session("ses_c", "2025-01-01T00:00:00+00:00")};
    for (const auto& s : list) ASSERT_TRUE(persist_session(dir.path(), s, list));
    // ses_b's row keeps a good head, but its turn lacks its role.
    set_row_body(dir.path(), "ses_b",
                 R"({"id":"ses_b","title":"title ses_b","createdAt":"2025-01-01T00:00:00+00:00",)"
                 R"("updatedAt":"2025-01-02T00:00:00+00:00","turns":[{"id":"t_ses_b","text":"hello"}]})");

    auto loaded = load_session_list(dir.path());
    ASSERT_EQ(ids(loaded), ids(list));
    for (const auto& s : loaded) EXPECT_FALSE(s.turns.loaded()) << s.id;
    EXPECT_EQ(write_session_list_entry(build_session_list(loaded)),
              write_session_list_entry(build_session_list(list)));

    // A save before the turns are in is refused and writes nothing.
    const std::string file_before = read_file(session_file_path(dir.path(), "ses_a"));
    loaded[0].title = "changed";
    auto refused = persist_session(dir.path(), loaded[0], loaded);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kTurnsNotLoadedText);
    EXPECT_EQ(read_file(session_file_path(dir.path(), "ses_a")), file_before);
    EXPECT_EQ(rows_of(dir.path()).at("ses_a"), serialize_chat_session(list[0]));

    for (size_t i = 0; i < list.size(); ++i) {
        ASSERT_TRUE(load_turns(dir.path(), loaded[i])) << list[i].id;
        loaded[i].title = list[i].title;
        EXPECT_EQ(serialize_chat_session(loaded[i]), serialize_chat_session(list[i]));
    }

    // Neither the row nor the file gives them: an error, and still no save.
    auto again = load_session_list(dir.path());
    set_row_body(dir.path(), "ses_c", "{broken");
    fs::remove(session_file_path(dir.path(), "ses_c"));
    auto unreadable = load_turns(dir.path(), again[2]);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), kTurnsUnreadableText);
    EXPECT_FALSE(again[2].turns.loaded());
    EXPECT_FALSE(persist_session(dir.path(), again[2], again));
}

// Rows written before heads were kept get theirs at the next start.
TEST(SessionStore, RowsWithoutHeadsGetThemOnce) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("ses_a", "2025-01-02T00:00:00+00:00", "preview a"),
                                  make_session("ses_b", "2025-01-01T00:00:00+00:00")};
    for (const auto& s : list) ASSERT_TRUE(persist_session(dir.path(), s, list));
    {
        auto db = open_session_db(dir.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("DELETE FROM session_heads"));
    }
    const auto loaded = load_session_list(dir.path());
    EXPECT_EQ(write_session_list_entry(build_session_list(loaded)),
              write_session_list_entry(build_session_list(list)));
    auto db = open_session_db(dir.path());
    ASSERT_TRUE(db);
    auto count = db->prepare("SELECT count(*) FROM session_heads");
    ASSERT_TRUE(count && *count->step());
    EXPECT_EQ(count->column_int(0), 2);
}

// A row another writer changed without its head (an older build) reads as
// the row says at the next start, not as the head left behind.
TEST(SessionStore, AHeadOlderThanItsRowIsMadeAgain) {
    TempDir dir;
    std::vector<ChatSession> list{make_session("ses_a", "2025-01-02T00:00:00+00:00", "preview a")};
    ASSERT_TRUE(persist_session(dir.path(), list[0], list));
    ChatSession renamed = list[0];
    renamed.title = "renamed elsewhere";
    renamed.updated_at = "2025-01-03T00:00:00+00:00";
    renamed.turns.items().push_back(renamed.turns.items().front());
    {
        auto db = open_session_db(dir.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->run("UPDATE sessions SET updated_at = ?1, body = ?2 WHERE id = 'ses_a'",
                            renamed.updated_at, serialize_chat_session(renamed)));
    }
    const auto loaded = load_session_list(dir.path());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].title, "renamed elsewhere");
    EXPECT_EQ(loaded[0].turns.count(), renamed.turns.count());
}

// ---------------------------------------------------------------- the turn log

namespace {

ChatTurn numbered_turn(int n) {
    ChatTurn t;
    t.id = "t_" + std::to_string(n);
    t.role = n % 2 ? "assistant" : "user";
    t.text = "turn " + std::to_string(n) + " with a few words";
    t.at = "2025-01-01T00:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ":00+00:00";
    return t;
}

// A chat turn's two saves: the question without fsyncs, the answer in full.
void add_turn(const fs::path& data, ChatSession& s, int n) {
    s.turns.append(numbered_turn(n));
    s.updated_at = std::as_const(s.turns).items().back().at;
    ASSERT_TRUE(persist_session(data, s, {s}, n % 2 ? SaveSync::full : SaveSync::deferred));
}

ChatSession empty_session(std::string id) {
    ChatSession s = make_session(std::move(id), "2025-01-01T00:00:00+00:00");
    s.turns.items().clear();
    return s;
}

fs::path log_of(const fs::path& data, std::string_view id) {
    return session_log_path(session_file_path(data, id));
}

// What later starts see: through the database (twice, the second reading
// the rows the first wrote), and through the files alone.
void expect_reloads_as(const fs::path& data, const ChatSession& s) {
    const std::string want = serialize_chat_session(s);
    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(write_session_list_entry(build_session_list(load_session_list(data))),
                  write_session_list_entry(build_session_list({s})));
        const auto whole = load_whole(data);
        ASSERT_EQ(whole.size(), 1u);
        EXPECT_EQ(serialize_chat_session(whole[0]), want);
    }
    const auto files = load_session_store(data);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(serialize_chat_session(files[0]), want);
}

TEST(SessionLog, SavedTurnByTurnReloadsIdenticalAfterRestart) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, ChatSession&)> change;
    } cases[] = {
        {"plain turns", [](const fs::path&, ChatSession&) {}},
        {"an earlier turn edited",
         [](const fs::path& data, ChatSession& s) {
             s.turns.items()[2].text = "edited after later turns";
             ASSERT_TRUE(persist_session(data, s, {s}));
         }},
        {"an earlier turn edited, then a turn appended",
         [](const fs::path& data, ChatSession& s) {
             s.turns.items()[3].text = "edited before the next turn";
             s.turns.append(numbered_turn(40));
             ASSERT_TRUE(persist_session(data, s, {s}));
         }},
        {"the last turns deleted",
         [](const fs::path& data, ChatSession& s) {
             s.turns.items().resize(s.turns.items().size() - 3);
             ASSERT_TRUE(persist_session(data, s, {s}));
         }},
        {"renamed",
         [](const fs::path& data, ChatSession& s) {
             s.title = "另一个标题";
             ASSERT_TRUE(persist_session(data, s, {s}));
         }},
        // Back to the very bytes the file was last written with: the log
        // that follows them must not be read over them again.
        {"appended turns taken back",
         [](const fs::path& data, ChatSession& s) {
             ChatSession before = s;
             ASSERT_TRUE(persist_session(data, s, {s}));  // written whole once more
             for (int n = 50; n < 52; ++n) add_turn(data, s, n);
             ASSERT_TRUE(fs::exists(log_of(data, s.id)));
             s = before;
             ASSERT_TRUE(persist_session(data, s, {s}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ChatSession s = empty_session("ses_log");
        for (int n = 0; n < 12; ++n) add_turn(dir.path(), s, n);
        EXPECT_TRUE(fs::exists(log_of(dir.path(), s.id)));
        c.change(dir.path(), s);
        expect_reloads_as(dir.path(), s);
        // The session goes on after the change, and after a start.
        for (int n = 12; n < 16; ++n) add_turn(dir.path(), s, n);
        expect_reloads_as(dir.path(), s);
        auto listed = load_session_list(dir.path());
        ASSERT_TRUE(load_turns(dir.path(), listed[0]));
        for (int n = 16; n < 18; ++n) add_turn(dir.path(), listed[0], n);
        expect_reloads_as(dir.path(), listed[0]);
    }
}

// An ordinary turn adds a line of its own size to the log; the file, its
// row and every byte already written stay as they were until the log
// outgrows the file, which is then written whole again.
TEST(SessionLog, AnOrdinaryTurnAppendsAndTheFileIsWrittenWholeWhenTheLogOutgrowsIt) {
    TempDir dir;
    ChatSession s = empty_session("ses_long");
    for (int n = 0; n < 300; ++n) s.turns.items().push_back(numbered_turn(n % 60));
    ASSERT_TRUE(persist_session(dir.path(), s, {s}));
    const fs::path file = session_file_path(dir.path(), s.id);
    const std::string file_bytes = read_file(file);
    const std::string row = rows_of(dir.path()).at(s.id);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    uintmax_t log_size = 0;
    for (int n = 0; n < 4; ++n) {
        add_turn(dir.path(), s, n);
        const uintmax_t now = fs::file_size(log_of(dir.path(), s.id));
        EXPECT_LT(now - log_size, 1024u) << "turn " << n;
        log_size = now;
    }
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(file), file_bytes);
    EXPECT_EQ(rows_of(dir.path()).at(s.id), row);
    expect_reloads_as(dir.path(), s);

    while (fs::exists(log_of(dir.path(), s.id))) add_turn(dir.path(), s, 1);
    EXPECT_EQ(read_file(file), serialize_chat_session_pretty(s));
    EXPECT_EQ(rows_of(dir.path()).at(s.id), serialize_chat_session(s));
    EXPECT_LT(s.turns.items().size(), 600u);  // written whole within the file's own size
    expect_reloads_as(dir.path(), s);
}

// A torn last line (the process killed mid-append) is left out, and every
// whole line before it is read; a log left behind by a whole write cut
// short is not read over the new file; a damaged line ends the reading and
// the log is copied aside before the next whole write removes it.
TEST(SessionLog, TornStaleAndDamagedLogsLoseNoWholeTurn) {
    TempDir dir;
    ChatSession s = empty_session("ses_t");
    for (int n = 0; n < 7; ++n) add_turn(dir.path(), s, n);
    const fs::path log = log_of(dir.path(), s.id);
    ASSERT_TRUE(fs::exists(log));
    const std::string whole_log = read_file(log);

    write_file(log, whole_log + R"({"from":7,"session":{"id":"ses_t","ti)");
    expect_reloads_as(dir.path(), s);
    EXPECT_EQ(count_ending(dir / "sessions", ".bak"), 0u);
    // The next save writes the file whole and the torn line goes.
    add_turn(dir.path(), s, 7);
    EXPECT_FALSE(fs::exists(log));
    expect_reloads_as(dir.path(), s);

    // A log that follows other bytes than the file's.
    for (int n = 8; n < 10; ++n) add_turn(dir.path(), s, n);
    const std::string stale = read_file(log);
    s.turns.items()[0].text = "edited";
    ASSERT_TRUE(persist_session(dir.path(), s, {s}));
    write_file(log, stale);
    expect_reloads_as(dir.path(), s);

    // A damaged line in the middle: the turns before it stay, and so does a
    // copy of the whole log.
    ASSERT_TRUE(persist_session(dir.path(), s, {s}));
    ChatSession kept = s;
    add_turn(dir.path(), s, 10);
    add_turn(dir.path(), s, 11);
    kept.turns.items().push_back(s.turns.items()[10]);
    kept.updated_at = s.turns.items()[10].at;
    std::string text = read_file(log);
    const size_t second = text.find('\n', text.find('\n') + 1);
    text.insert(second + 1, "not json\n");
    write_file(log, text);
    expect_reloads_as(dir.path(), kept);
    EXPECT_EQ(count_ending(dir / "sessions", ".bak"), 1u);
}

// Deleting a session takes its log too: a new session of the same id
// starts with nothing of the old one's.
TEST(SessionLog, DeleteRemovesTheLog) {
    TempDir dir;
    ChatSession s = empty_session("ses_d");
    for (int n = 0; n < 2; ++n) add_turn(dir.path(), s, n);
    ASSERT_TRUE(fs::exists(log_of(dir.path(), s.id)));
    ASSERT_TRUE(delete_session_files(dir.path(), s.id, {}));
    delete_session_row(dir.path(), s.id);
    EXPECT_EQ(names_in(dir / "sessions"), (std::vector<std::string>{"index.json"}));
}

}  // namespace
