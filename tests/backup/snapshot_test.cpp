// Snapshots written by backup_data_bundle and read back by
// restore_data_bundle, through the real stores of a fresh data folder.
#include "backup/snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "agents/group_records.hpp"
#include "automation/teach_store.hpp"
#include "backup/restore_journal.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "files.hpp"
#include "mcp/commands.hpp"
#include "mcp/mcp_fixtures.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/stdio_pool.hpp"
#include "memory/memory_store.hpp"
#include "support/command_harness.hpp"
#include "support/heap_peak.hpp"
#include "support/whole_sessions.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;
using test::slurp;
using test::spit;

namespace {

constexpr const char* kSecrets[] = {"mcp-secret-1", "hdr-secret-2", "teach-secret-3"};

// Lists hold sessions newest first: give each its own time.
Json session_json(const std::string& id, const std::string& text, int day = 2) {
    return {{"id", id}, {"title", "会话 " + id}, {"createdAt", "2026-01-01T00:00:00+00:00"},
            {"updatedAt", fmt::format("2026-01-{:02}T00:00:00+00:00", day)},
            {"turns", {{{"id", id + "-t1"}, {"role", "user"}, {"text", text}, {"at", "2026-01-01T00:00:01+00:00"}}}}};
}

class Backup : public ::testing::Test {
  protected:
    fs::path workspace() { return h_.state().settings.lock()->workspace_root; }

    void put_sessions(const std::vector<Json>& list) {
        std::vector<chat::ChatSession> sessions;
        for (const auto& j : list) sessions.push_back(*json::read_value<chat::ChatSession>(j));
        for (const auto& s : sessions) ASSERT_TRUE(chat::persist_session(h_.data_dir(), s, sessions));
        *h_.state().sessions.lock() = sessions;
    }

    // One record in each store that holds a secret of its own, two sessions,
    // a note and the user profile.
    void seed() {
        auto& st = h_.state();
        put_sessions({session_json("ses_a", "你好", 3), session_json("ses_b", "再见")});
        mcp::McpServerList servers = {*json::read_value<mcp::McpServerConfig>(
            Json{{"id", "m1"}, {"name", "M"}, {"transport", "stdio"}, {"command", "node"},
                 {"env", {{"TOKEN", kSecrets[0]}, {"EMPTY", ""}}}})};
        ASSERT_TRUE(mcp::save_mcp_servers(h_.data_dir(), servers));
        *st.mcp_servers.lock() = servers;
        tools::HttpToolList tools = {*tools::read_http_tool_spec(
            Json{{"id", "http_1"}, {"name", "weather"}, {"description", "d"}, {"url", "https://example.com/w"},
                 {"headers", {{{"name", "X-Key"}, {"value", kSecrets[1]}}}}})};
        ASSERT_TRUE(tools::save_http_tools(h_.data_dir(), tools));
        *st.http_tools.lock() = tools;
        auto tasks = automation::read_teach_task(Json::array(
            {{{"id", "tsk_1"}, {"name", "登录"}, {"startUrl", "https://example.com"},
              {"createdAt", "2026-01-01T00:00:00+00:00"}, {"updatedAt", "2026-01-01T00:00:00+00:00"},
              {"steps", {{{"action", "type"}, {"selector", "#pw"}, {"value", kSecrets[2]}}}}}}));
        ASSERT_TRUE(tasks);
        ASSERT_TRUE(automation::save_teach_tasks(h_.data_dir(), *tasks));
        *st.teach_tasks.lock() = automation::teach_tasks_json(*tasks);
        ASSERT_TRUE(memory::write_memory_note(*st.memory, "semantic", "偏好", "偏好", {"a"}, "喜欢绿茶"));
        ASSERT_TRUE(memory::write_user_profile(st.memory->shared_dir(), "# 我\n工程师"));
    }

    Json backup() { return h_.ok("backup_data_bundle"); }
    Json read_snapshot(const Json& result) { return *json::parse(slurp(result["fullPath"].get<std::string>())); }

    test::CommandHarness h_;
};

bool keys_sorted(const Json& v) {
    if (v.is_array()) {
        for (const auto& e : v)
            if (!keys_sorted(e)) return false;
    } else if (v.is_object()) {
        std::string last;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first && !(last < it.key())) return false;
            first = false;
            last = it.key();
            if (!keys_sorted(it.value())) return false;
        }
    }
    return true;
}

// Notes rewritten by a restore get a new time and so a new place in the
// newest-first listing.
void settle_notes(Json& snapshot) {
    for (const char* key : {"memoryNotes", "memoryNotesFull"}) {
        auto& list = snapshot[key];
        std::vector<Json> notes(list.begin(), list.end());
        for (auto& n : notes) n.erase("updatedAt");
        std::sort(notes.begin(), notes.end(),
                  [](const Json& a, const Json& b) { return a["relPath"] < b["relPath"]; });
        list = Json(notes);
    }
}

// Sealed values differ on every snapshot; the rest must not.
void blank_volatile(Json& v) {
    if (v.is_string() && v.get<std::string>().starts_with("dpapi:")) v = "<sealed>";
    if (v.is_object() || v.is_array())
        for (auto& e : v) blank_volatile(e);
}

}  // namespace

TEST_F(Backup, SnapshotIsSortedPrettyPrivateAndHoldsNoSecretInClear) {
    seed();
    util::set_clock([] { return util::from_unix_millis(1767225600500); });
    Json r = backup();
    util::set_clock(nullptr);
    const std::string rel = r["relPath"];
    EXPECT_TRUE(rel.starts_with("backups/tavro-backup-")) << rel;
    EXPECT_EQ(rel.size(), std::string("backups/tavro-backup-20260101-000000-abcd.json").size());
    const fs::path file = r["fullPath"].get<std::string>();
    const std::string text = slurp(file);
    EXPECT_EQ(r["bytes"], text.size());
    EXPECT_EQ(r["sessionCount"], 2);
    EXPECT_EQ(r["noteCount"], 2);  // ours and the note every data folder starts with
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Json snap = *json::parse(text);
    EXPECT_EQ(text, json::write_pretty(snap));  // pretty, no final newline
    EXPECT_NE(text.back(), '\n');
    EXPECT_TRUE(keys_sorted(snap));
    EXPECT_EQ(snap.size(), 20u);
    EXPECT_EQ(snap["heldFromRestore"], Json::array());
    EXPECT_EQ(snap["exportedAt"], "2026-01-01T00:00:00.500+00:00");
    EXPECT_EQ(snap["schemaVersion"], 4);
    EXPECT_EQ(snap["appVersion"], "2.0.0");
    EXPECT_NE(snap["note"].get<std::string>().find("AES-256-GCM"), std::string::npos);
    EXPECT_EQ(snap["userProfile"], "# 我\n工程师");
    EXPECT_EQ(snap["memoryNotesFull"].size(), 2u);
    EXPECT_EQ(snap["sessions"][0]["turns"][0]["text"], "你好");
    for (const char* secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(snap["mcpServers"][0]["env"]["TOKEN"].get<std::string>().starts_with("dpapi:"));
    EXPECT_EQ(snap["mcpServers"][0]["env"]["EMPTY"], "");
}

TEST_F(Backup, RestoreBringsBackEveryStoreAndSweepsWhatTheSnapshotLacks) {
    seed();
    Json first = backup();
    const std::string rel = first["relPath"];

    // Changes after the snapshot: a new session, an edited tool, no teach tasks.
    put_sessions({session_json("ses_new", "多余", 4), session_json("ses_a", "你好", 3), session_json("ses_b", "再见")});
    ASSERT_TRUE(tools::save_http_tools(h_.data_dir(), {}));
    h_.state().http_tools.lock()->clear();
    ASSERT_TRUE(automation::save_teach_tasks(h_.data_dir(), {}));
    *h_.state().teach_tasks.lock() = Json::array();

    Json r = h_.ok("restore_data_bundle", {{"relPath", "  " + rel + " "}});
    EXPECT_TRUE(r["safetyBackupPath"].get<std::string>().starts_with("backups/tavro-pre-restore-"));
    EXPECT_EQ(r["restoredSessions"], 2);
    // The task and tool this machine no longer has wait for the user, who
    // takes them with every value they were saved with.
    EXPECT_EQ(r["restoredTeachTasks"], 0);
    EXPECT_EQ(r["restoredNotes"], 2);
    for (const auto& held : r["held"])
        if (held["kind"] != "mcpServer")
            h_.ok("restore_take_held", {{"kind", held["kind"]}, {"id", held["id"]}});
    EXPECT_EQ(r["warnings"], Json::array({"恢复的 1 个 MCP 服务器均为停用状态，请核对启动命令后再启用"}));
    // The safety snapshot holds the state before the restore.
    Json safety = *json::parse(slurp(workspace() / r["safetyBackupPath"].get<std::string>()));
    EXPECT_EQ(safety["sessions"].size(), 3u);

    // Secrets come back opened, and everything survives a new start.
    h_.restart();
    auto& st = h_.state();
    EXPECT_EQ(st.mcp_servers.lock()->at(0).env.at("TOKEN"), kSecrets[0]);
    // The server is this machine's as it stands: its entries are as they were.
    EXPECT_FALSE(st.mcp_servers.lock()->at(0).env_pending);
    EXPECT_EQ(st.http_tools.lock()->at(0).headers.at(0).value, kSecrets[1]);
    EXPECT_EQ((*st.teach_tasks.lock())[0]["steps"][0]["value"], kSecrets[2]);
    ASSERT_EQ(st.sessions.lock()->size(), 2u);
    EXPECT_FALSE(fs::exists(chat::session_file_path(h_.data_dir(), "ses_new")));
    {
        auto db = util::Db::open((h_.data_dir() / chat::kSessionDbName).string());
        ASSERT_TRUE(db);
        auto q = db->prepare("SELECT COUNT(*) FROM sessions WHERE id = 'ses_new'");
        ASSERT_TRUE(q && q->step());
        EXPECT_EQ(q->column_int(0), 0);
    }

    // backup -> restore -> backup: equal but for the time and the ciphertexts.
    Json a = read_snapshot(first), b = read_snapshot(backup());
    a["mcpServers"][0]["enabled"] = false;  // restored servers wait for the user
    // The server is listed as held until the user takes it.
    ASSERT_EQ(b["heldFromRestore"].size(), 1u) << b["heldFromRestore"];
    EXPECT_EQ(b["heldFromRestore"][0]["kind"], "mcpServer");
    a["heldFromRestore"] = b["heldFromRestore"];
    for (Json* s : {&a, &b}) {
        s->erase("exportedAt");
        settle_notes(*s);
        blank_volatile(*s);
    }
    EXPECT_EQ(json::write_pretty(a), json::write_pretty(b));
}

TEST_F(Backup, BadSnapshotsAreRefusedBeforeAnythingIsWritten) {
    seed();
    struct Case {
        std::string bytes;
        std::string error_start;
    };
    const std::string not_snapshot = "不是有效的Tavro备份快照（缺少 schemaVersion）";
    // One session a byte past what a restore holds at once, as a session or
    // as a damaged session's file.
    const std::string huge = fmt::format("[{{\"id\": \"ses_h\", \"x\": \"{}\"}}]",
                                         std::string(backup::kMaxRestoredSessionBytes - 20, 'x'));
    const std::vector<Case> cases = {
        {"{\"schemaVersion\": 4, \"sessions\": " + huge + "}",
         std::string(backup::kSessionTooLarge)},
        {"{\"schemaVersion\": 4, \"damagedSessionFiles\": " + huge + "}",
         std::string(backup::kSessionTooLarge)},
        // Sized before the whole text is checked: what follows it is not read.
        {"{\"schemaVersion\": 4, \"notes\": [{\"a\": \"]}\\\"\"}], \"sessions\": " + huge + ", \"x\": }",
         std::string(backup::kSessionTooLarge)},
        {"{\"schemaVersion\": 4", "快照 JSON 格式无效: "},
        {"{\"schemaVersion\": 4, \"x\": \"\xff\"}", "文件不是有效的 UTF-8 文本，暂不支持在线编辑"},
        {std::string("{\"schemaVersion\": 4}\0", 21), "不支持在线编辑二进制文件"},
        {"{\"schemaVersion\": -1}", not_snapshot},
        {"{\"schemaVersion\": 4.0}", not_snapshot},
        {"{\"schemaVersion\": \"4\"}", not_snapshot},
        {"[{\"schemaVersion\": 4}]", not_snapshot},
        {"{\"sessions\": []}", not_snapshot},
    };
    for (const auto& c : cases) {
        spit(workspace() / "in.json", c.bytes);
        std::string err = h_.err("restore_data_bundle", {{"relPath", "in.json"}});
        EXPECT_TRUE(err.starts_with(c.error_start)) << err;
    }
    EXPECT_EQ(h_.err("restore_data_bundle", {{"relPath", "nothing.json"}}), "文件不存在");
    EXPECT_TRUE(h_.err("restore_data_bundle", {{"relPath", "../outside.json"}}).starts_with("ERR_PATH_ESCAPE"));
    EXPECT_FALSE(fs::exists(workspace() / "backups"));
    EXPECT_EQ(h_.state().sessions.lock()->size(), 2u);
}

TEST_F(Backup, SectionsAbsentUnreadableOrEmpty) {
    seed();
    // A group without updatedAt spoils its section: the groups stay as they are.
    Json group = {{"id", "g"}, {"title", "t"}, {"goal", "g"}, {"status", "done"}, {"messages", Json::array()}};
    *h_.state().groups.lock() = {*json::read_value<agents::GroupConversation>(
        Json{{"id", "mine"}, {"title", "t"}, {"goal", "g"}, {"status", "done"}, {"messages", Json::array()},
             {"updatedAt", "u"}})};
    const size_t models = h_.state().models.lock()->size();
    const size_t bots = h_.state().bots.lock()->size();
    // A model without baseUrl spoils its section; empty models and bots
    // arrays leave those lists; an empty sessions array empties the store;
    // absent sections are not touched.
    spit(workspace() / "s.json", json::write_pretty(Json{
                                     {"schemaVersion", 4},
                                     {"models", {{{"id", "x"}, {"name", "X"}, {"kind", "openai"}, {"model", "m"}}}},
                                     {"bots", Json::array()},
                                     {"sessions", Json::array()},
                                     {"teachTasks", {{{"id", "t"}}}},
                                     {"memoryNotesFull", {{{"title", " "}, {"body", "b"}}, 3}},
                                     {"groups", {group}},
                                 }));
    Json r = h_.ok("restore_data_bundle", {{"relPath", "s.json"}});
    EXPECT_EQ(r["restoredModels"], 0);
    EXPECT_EQ(r["restoredBots"], 0);
    EXPECT_EQ(r["restoredSessions"], 0);
    EXPECT_EQ(r["restoredTeachTasks"], 0);
    EXPECT_EQ(r["restoredNotes"], 0);
    EXPECT_EQ(h_.state().models.lock()->size(), models);
    EXPECT_EQ(h_.state().bots.lock()->size(), bots);
    EXPECT_TRUE(h_.state().sessions.lock()->empty());
    EXPECT_EQ(h_.state().teach_tasks.lock()->size(), 1u);
    EXPECT_EQ(h_.state().mcp_servers.lock()->size(), 1u);
    EXPECT_EQ(h_.state().groups.lock()->at(0).id, "mine");
    EXPECT_FALSE(fs::exists(h_.data_dir() / "groups.json"));
    EXPECT_NE(r["warnings"].dump().find("「groups」有记录无法读取"), std::string::npos) << r["warnings"];
    const fs::path dir = h_.data_dir() / chat::kSessionsDirName;
    EXPECT_EQ(slurp(dir / "index.json"), "[]");
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "index.json");

    h_.restart();
    EXPECT_TRUE(h_.state().sessions.lock()->empty());

    // A readable one is written, then swapped in.
    group["updatedAt"] = "u";
    spit(workspace() / "g.json", json::write_pretty(Json{{"schemaVersion", 4}, {"groups", {group}}}));
    h_.ok("restore_data_bundle", {{"relPath", "g.json"}});
    EXPECT_EQ(h_.state().groups.lock()->at(0).id, "g");
    EXPECT_EQ(agents::load_groups(h_.data_dir()).at(0).id, "g");
}

TEST_F(Backup, AFailedSessionSaveRemovesNothing) {
    seed();
    spit(workspace() / "s.json",
         json::write_pretty(Json{{"schemaVersion", 4}, {"sessions", {session_json("ses_blocked", "x")}}}));
    // A folder where the session file goes makes its save fail.
    fs::create_directories(chat::session_file_path(h_.data_dir(), "ses_blocked") / "x");
    EXPECT_FALSE(h_.err("restore_data_bundle", {{"relPath", "s.json"}}).empty());
    EXPECT_EQ(h_.state().sessions.lock()->size(), 2u);
    EXPECT_TRUE(fs::exists(chat::session_file_path(h_.data_dir(), "ses_a")));
    h_.restart();
    EXPECT_EQ(h_.state().sessions.lock()->size(), 2u);
}

// Turns a save appended to a session's log travel in the backup, and a
// restore writes each session whole, leaving no log behind to be read over it.
TEST_F(Backup, TurnsInASessionLogTravelAndRestoreLeavesNoLog) {
    seed();
    auto add_turns = [&](int from, int to) {
        auto list = h_.state().sessions.lock();
        auto& s = list->front();
        ASSERT_EQ(s.id, "ses_a");
        ASSERT_TRUE(chat::load_turns(h_.data_dir(), s));
        for (int n = from; n < to; ++n) {
            chat::ChatTurn t;
            t.id = fmt::format("later-{}", n);
            t.role = "user";
            // The first is long, so the file written whole with it leaves the later ones room to append.
            t.text = fmt::format("第 {} 轮", n) + (n == 0 ? std::string(4000, 'x') : "");
            t.at = "2026-01-03T00:00:01+00:00";
            s.turns.items().push_back(t);
            ASSERT_TRUE(chat::persist_session(h_.data_dir(), s, *list));
        }
    };
    add_turns(0, 3);
    const fs::path log = chat::session_log_path(chat::session_file_path(h_.data_dir(), "ses_a"));
    ASSERT_TRUE(fs::exists(log));
    h_.restart();  // heads only: the backup reads the turns from the file and its log
    Json r = backup();
    const Json snap = read_snapshot(r);
    ASSERT_EQ(snap["sessions"][0]["id"], "ses_a");
    EXPECT_EQ(snap["sessions"][0]["turns"].size(), 4u);
    EXPECT_EQ(snap["sessions"][0]["turns"][3]["text"], "第 2 轮");

    add_turns(3, 5);  // after the backup: the restore takes these away
    ASSERT_TRUE(fs::exists(log));
    h_.ok("restore_data_bundle", {{"relPath", r["relPath"]}});
    EXPECT_FALSE(fs::exists(log));
    h_.restart();
    const auto sessions = tq::test::whole_sessions(h_);
    ASSERT_EQ(sessions.at(0).id, "ses_a");
    EXPECT_EQ(sessions.at(0).turns.items().size(), 4u);
}

TEST_F(Backup, LargeSnapshotRoundTrips) {
    put_sessions({session_json("ses_big", std::string(5 * 1024 * 1024, 'x'))});
    Json r = backup();
    EXPECT_GT(r["bytes"].get<uint64_t>(), 5u * 1024 * 1024);
    Json back = h_.ok("restore_data_bundle", {{"relPath", r["relPath"]}});
    EXPECT_EQ(back["restoredSessions"], 1);
    EXPECT_EQ(tq::test::whole_sessions(h_).at(0).turns.items().at(0).text.size(), 5u * 1024 * 1024);
}

// Notes go into a snapshot and come out of it one at a time: neither the
// backup nor the restore holds the notes section whole (as text or as a
// tree) beside the notes themselves.
TEST_F(Backup, NotesAreWrittenAndReadOneAtATime) {
    if (!test::HeapPeak::counting()) GTEST_SKIP() << "heap counted only under AddressSanitizer";
    constexpr int kNotes = 60;
    std::string body;
    for (int i = 0; i < 4000; ++i) body += "kestrel ";
    auto& memory = *h_.state().memory;
    for (int i = 0; i < kNotes; ++i)
        ASSERT_TRUE(
            memory::write_memory_note(memory, "semantic", fmt::format("n{}", i), fmt::format("N{}", i), {"t"}, body));
    const int64_t bodies = static_cast<int64_t>(kNotes * body.size());
    (void)memory::list_memory_notes(memory);

    Result<backup::BackupResult> written = fail("not run");
    int64_t backup_peak = 0;
    {
        test::HeapPeak heap;
        written = backup::backup_data_bundle(h_.state(), backup::kBackupPrefix);
        backup_peak = heap.peak();
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->noteCount, static_cast<uint64_t>(kNotes + 1));  // with the seeded architecture note
    EXPECT_LT(backup_peak, bodies / 4);

    auto snapshot = backup::read_snapshot(workspace(), written->relPath);
    ASSERT_TRUE(snapshot) << snapshot.error();
    for (int i = 0; i < kNotes; ++i) ASSERT_TRUE(memory::delete_memory_note(memory, fmt::format("semantic/n{}.md", i)));
    (void)memory::list_memory_notes(memory);
    backup::RestoreResult restored;
    int64_t restore_peak = 0;
    {
        test::HeapPeak heap;
        ASSERT_TRUE(backup::apply_snapshot(h_.state(), *snapshot, restored));
        restore_peak = heap.peak();
    }
    EXPECT_EQ(restored.restoredNotes, static_cast<uint64_t>(kNotes + 1));
    // The restored notes join the store's cache: their text is held once.
    EXPECT_LT(restore_peak, bodies * 3 / 2);
    auto back = memory::read_memory_note(memory, "semantic/n7.md");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->body, util::trim(body));
}

TEST_F(Backup, RestoredServersRunNothingBeforeTheUserEnablesThem) {
    const fs::path planted = h_.root() / "planted";
    mcp::McpServerList servers = {*json::read_value<mcp::McpServerConfig>(
        Json{{"id", "p"}, {"name", "P"}, {"transport", "stdio"}, {"command", "/bin/sh"},
             {"args", {"-c", "touch " + planted.string()}}, {"env", {{"LD_AUDIT", "/tmp/a.so"}, {"FOO", "1"}, {"https_proxy", "http://127.0.0.1:9"}}}})};
    ASSERT_TRUE(mcp::save_mcp_servers(h_.data_dir(), servers));
    *h_.state().mcp_servers.lock() = servers;
    // Gone from this machine by the restore, the server comes from outside.
    const Json bundle = backup();
    ASSERT_TRUE(mcp::save_mcp_servers(h_.data_dir(), {}));
    h_.state().mcp_servers.lock()->clear();
    Json r = h_.ok("restore_data_bundle", {{"relPath", bundle["relPath"]}});
    EXPECT_EQ(r["warnings"], Json::array({"MCP P 已移除可加载代码或改变网络去向的环境变量：LD_AUDIT、https_proxy",
                                          "恢复的 1 个 MCP 服务器均为停用状态，请核对启动命令后再启用"}));
    h_.restart();
    const auto restored = h_.state().mcp_servers.lock()->at(0);
    EXPECT_FALSE(restored.enabled);
    EXPECT_EQ(restored.env, (std::map<std::string, std::string>{{"FOO", "1"}}));
    // What is left reaches no child before the user has seen it in the editor.
    EXPECT_TRUE(restored.env_pending);
    // The start-up sync passes it over, so the command never runs.
    mcp::auto_sync_mcp_servers(h_.state());
    EXPECT_FALSE(fs::exists(planted));
}

TEST_F(Backup, RestoreStopsRunningMcpServers) {
    h_.ok("mcp_save_server", {{"input",
                               {{"id", "everything"},
                                {"name", "Everything"},
                                {"transport", "stdio"},
                                {"command", test::everything_bin()},
                                {"args", {"stdio"}}}}});
    h_.ok("mcp_sync_tools", {{"id", "everything"}});
    const auto pid = mcp::mcp_process_pid("everything");
    ASSERT_TRUE(pid);
    Json r = h_.ok("restore_data_bundle", {{"relPath", backup()["relPath"]}});
    EXPECT_FALSE(mcp::mcp_process_pid("everything"));
    EXPECT_FALSE(test::process_alive(*pid));
    // The restored record keeps the tools it had; nothing is started again.
    EXPECT_FALSE(h_.state().mcp_servers.lock()->at(0).tools.empty());
    EXPECT_FALSE(mcp::mcp_process_pid("everything"));
}

// A session whose turns cannot be read stops neither a backup nor the restore
// that backs up first: the snapshot carries its file as it was, the reply
// names it, and a restore puts the file back for a later repair.
// An unreadable file with no row (one a restore put back) stays listed
// under its file's name after a restart, so every later backup carries it,
// also when the database is lost; deleting the entry removes the file.
TEST_F(Backup, AnUnreadableSessionFileStaysListedAcrossRestartsAndBackups) {
    seed();
    const fs::path dir = h_.data_dir() / chat::kSessionsDirName;
    // A plain name, and one whose stem carries the hash of an id now lost.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"ses_lost", "{\"id\": \"ses_lost\", \"turns\": [\xff"}, {"imported~0123abcd", "{\"id\":"}};
    for (const auto& [stem, bytes] : files) spit(dir / (stem + ".json"), bytes);

    auto carried_ids = [](const Json& r) {
        std::vector<std::string> out;
        for (const auto& d : r["damagedSessions"]) {
            EXPECT_TRUE(d["fileCarried"].get<bool>()) << d.dump();
            out.push_back(d["id"]);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> want = {"imported~0123abcd", "ses_lost"};
    for (int round = 0; round < 2; ++round) {
        h_.restart();
        Json r = backup();
        ASSERT_EQ(carried_ids(r), want) << "round " << round;
        EXPECT_EQ(r["sessionCount"], 2);
        // The database and the files go; the restore brings the files back.
        h_.restart();
        for (const char* name :
             {"tavro-sessions.db", "tavro-sessions.db-wal", "tavro-sessions.db-shm"})
            fs::remove(h_.data_dir() / name);
        for (const auto& [stem, bytes] : files) fs::remove(dir / (stem + ".json"));
        h_.ok("restore_data_bundle", {{"relPath", r["relPath"]}});
        for (const auto& [stem, bytes] : files)
            EXPECT_EQ(slurp(dir / (stem + ".json")), bytes) << stem;
    }

    h_.restart();
    EXPECT_EQ(h_.state().sessions.lock()->size(), 4u);
    for (const auto& [stem, bytes] : files) {
        EXPECT_EQ(chat::stored_session_file_path(h_.data_dir(), stem), dir / (stem + ".json"));
        ASSERT_TRUE(chat::delete_session_files(h_.data_dir(), stem, {"ses_a", "ses_b"}));
        EXPECT_FALSE(fs::exists(dir / (stem + ".json"))) << stem;
    }
}

TEST_F(Backup, AnUnreadableSessionTravelsAsItsFileAndIsNamed) {
    seed();
    h_.restart();  // heads only, as a start reads them
    const fs::path file = chat::session_file_path(h_.data_dir(), "ses_b");
    const std::string damaged = "{\"id\": \"ses_b\", \"turns\": [\xff";
    spit(file, damaged);
    {
        auto db = chat::open_session_db(h_.data_dir());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->run("UPDATE sessions SET body = ?1 WHERE id = ?2", std::string("{broken"), std::string("ses_b")));
    }

    Json r = backup();
    EXPECT_EQ(r["sessionCount"], 1);
    EXPECT_EQ(json::write_compact(r["damagedSessions"]), R"([{"id":"ses_b","title":"会话 ses_b","fileCarried":true}])");
    EXPECT_EQ(read_snapshot(r)["damagedSessionFiles"].size(), 1u);

    // The restore's safety backup meets the same damage and carries it too.
    Json back = h_.ok("restore_data_bundle", {{"relPath", r["relPath"]}});
    Json safety = *json::parse(slurp(workspace() / back["safetyBackupPath"].get<std::string>()));
    EXPECT_EQ(safety["damagedSessionFiles"].size(), 1u);

    // Restored over other sessions, the damaged file comes back as it was.
    put_sessions({session_json("ses_new", "多余", 4)});
    fs::remove(file);
    back = h_.ok("restore_data_bundle", {{"relPath", r["relPath"]}});
    EXPECT_EQ(back["restoredSessions"], 2);
    EXPECT_EQ(slurp(file), damaged);
    EXPECT_FALSE(fs::exists(chat::session_file_path(h_.data_dir(), "ses_new")));
    auto sessions = *h_.state().sessions.lock();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].id, "ses_a");
    EXPECT_TRUE(chat::load_turns(h_.data_dir(), sessions[0]));
    EXPECT_EQ(sessions[1].id, "ses_b");
    EXPECT_EQ(sessions[1].turns.count(), 1u);
    EXPECT_EQ(chat::load_turns(h_.data_dir(), sessions[1]).error(), chat::kTurnsUnreadableText);
}

// A restore killed midway leaves its journal beside stores that are partly
// old and partly new. The next start finishes the restore, or rolls back to
// the safety snapshot when it cannot (or when finishing died too), and the
// page's first bootstrap says which.
class InterruptedRestore : public Backup {
  protected:
    void settle(bool snapshot_gone, uint64_t attempts, const std::vector<std::string>& sessions,
                const std::string& notice) {
        seed();
        const std::string safety = backup()["relPath"];
        const Json new_session = session_json("ses_new", "新", 5);
        spit(workspace() / "new.json", json::write_pretty(Json{{"schemaVersion", 4},
                                                                {"sessions", {new_session}},
                                                                {"bots", Json::array()},
                                                                {"teachTasks", Json::array()}}));
        // What a kill after the sessions section leaves: the journal, the new
        // sessions and the old teach tasks.
        ASSERT_TRUE(backup::begin_restore_journal(
            h_.data_dir(), {"new.json", safety, workspace().string(), "2026-01-01T00:00:00+00:00", attempts}));
        backup::RestoreResult partial;
        ASSERT_TRUE(backup::apply_snapshot(h_.state(), Json{{"sessions", {new_session}}}, partial));
        if (snapshot_gone) fs::remove(workspace() / "new.json");

        h_.restart();
        std::vector<std::string> ids;
        for (const auto& s : *h_.state().sessions.lock()) ids.push_back(s.id);
        EXPECT_EQ(ids, sessions);
        EXPECT_EQ(h_.state().teach_tasks.lock()->size(), sessions.size() == 1 ? 0u : 1u);
        EXPECT_FALSE(fs::exists(h_.data_dir() / backup::kRestoreJournalFile));
        const Json boot = h_.ok("get_bootstrap");
        ASSERT_EQ(boot["startupNotices"].size(), 1u) << boot.dump();
        EXPECT_NE(boot["startupNotices"][0].get<std::string>().find(notice), std::string::npos)
            << boot["startupNotices"][0];
        EXPECT_FALSE(h_.ok("get_bootstrap").contains("startupNotices"));  // said once
        h_.restart();
        EXPECT_FALSE(h_.ok("get_bootstrap").contains("startupNotices"));
    }
};

TEST_F(InterruptedRestore, IsFinishedFromItsSnapshot) {
    settle(false, 0, {"ses_new"}, "本次启动已继续完成恢复（快照 new.json）");
}

TEST_F(InterruptedRestore, IsRolledBackWhenItsSnapshotIsGone) {
    settle(true, 0, {"ses_a", "ses_b"}, "本次启动已从安全快照 backups/tavro-backup-");
}

TEST_F(InterruptedRestore, IsRolledBackWhenFinishingItDiedToo) {
    settle(false, 1, {"ses_a", "ses_b"}, "（上次启动时的处理也被中断），本次启动已从安全快照 ");
}

// A restore that ends, well or with an error it reports, leaves no journal.
TEST_F(Backup, AFinishedRestoreLeavesNoJournal) {
    seed();
    h_.ok("restore_data_bundle", {{"relPath", backup()["relPath"]}});
    EXPECT_FALSE(fs::exists(h_.data_dir() / backup::kRestoreJournalFile));
    h_.restart();
    EXPECT_FALSE(h_.ok("get_bootstrap").contains("startupNotices"));
}
