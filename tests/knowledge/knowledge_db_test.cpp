/*
 * Covers opening the knowledge database: creating it in a missing folder, reopening it with its
 * rows intact, storing vectors, and recovering from a file that is not a database. Each test works
 * in its own temporary folder and opens the file more than once or beside another connection,
 * because the guarantees concern what outlasts a single connection.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "knowledge/knowledge_db.hpp"
#include "support/temp_dir.hpp"

namespace tq::knowledge {
namespace {

using test::TempDir;

// Returns the first column of the first row. The query must produce a row, as a count does even
// over an empty table.
int64_t scalar(util::Db& db, const char* sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_int(0);
}

TEST(KnowledgeDb, FirstOpeningCreatesFolderTablesAndWal) {
    TempDir tmp;
    const auto dir = tmp.path() / "a" / "b";
    {
        // The inner block closes this connection before the file is opened again, so the later
        // checks read what was really stored.
        auto db = open_knowledge_db(dir);
        ASSERT_TRUE(db) << db.error();
        for (const char* t : {"mem_facts", "kb_fts", "step_journal", "kb_dense"})
            EXPECT_EQ(scalar(*db, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", t).c_str()), 1)
                << t;
        ASSERT_TRUE(db->run("INSERT INTO mem_facts VALUES ('fct_1', 'k', 'profile', 's', 'manual', 't')"));
    }
    // A plain connection sees WAL; a second opening keeps the rows.
    auto plain = util::Db::open((dir / "knowledge.db").string());
    ASSERT_TRUE(plain);
    // SQLite records WAL mode in the database file itself, so a connection that never asked for it
    // still reports "wal".
    auto mode = plain->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
    auto again = open_knowledge_db(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(scalar(*again, "SELECT count(*) FROM mem_facts"), 1);
}

TEST(KnowledgeDb, VectorTableTakes256FloatsAndOtherConnectionsGetVec0) {
    TempDir tmp;
    auto db = open_knowledge_db(tmp.path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(vector_extension_ready()) << "sqlite-vec must be available to the tests";
    // The length must match the table's 256 dimensions.
    std::vector<float> v(256, 0.0f);
    v[3] = 1.0f;
    ASSERT_TRUE(db->run("INSERT INTO kb_vec (rel_path, embedding) VALUES (?1, ?2)", "semantic/a.md", util::Blob::of(v)));
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM kb_vec"), 1);

    // This connection does not go through open_knowledge_db, so creating a vec0 table on it works
    // only if the extension is registered for other connections as well.
    auto other = util::Db::open((tmp.path() / "other.db").string());
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[4])"));
}

// A damaged file is set aside under its backup name and a fresh database
// takes its place, once; the log says the facts went with it.
TEST(KnowledgeDb, DamagedFileIsSetAsideAndStartedFresh) {
    TempDir tmp;
    // 4096 bytes of "x" lack the SQLite file header, so the file cannot be read as a database.
    const std::string junk(4096, 'x');
    test::write_file(tmp.path() / "knowledge.db", junk);
    {
        auto db = open_knowledge_db(tmp.path());
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM mem_facts"), 0);
    }
    // The second opening must accept the fresh file as it is; if it set that aside too, there
    // would be two backups below.
    ASSERT_TRUE(open_knowledge_db(tmp.path()));
    std::vector<std::filesystem::path> backups;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        if (e.path().filename().string().starts_with("knowledge.db.corrupt.")) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].extension(), ".bak");
    // The backup must hold the damaged bytes unchanged.
    EXPECT_EQ(test::read_file(backups[0]), junk);
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "logs")) log += test::read_file(e.path());
    EXPECT_NE(log.find("记忆事实已丢失"), std::string::npos) << log;
}

}  // namespace
}  // namespace tq::knowledge
