/*
 * Drives the SQLite wrapper against real databases, some in a temporary folder and some in memory.
 * Connections come from Db::open, statements from prepare, and values pass through bind, step and
 * the column readers, with failures returned as results that carry SQLite's text. The later tests
 * cover transactions, WAL files, full-text ranking and vector search, where the vector extension
 * has to be registered before the connection that uses it is opened.
 */
#include "util/sqlite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>
#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace {

using tq::util::Blob;
using tq::util::ColumnType;
using tq::util::Db;

Db open_db(const tq::test::TempDir& dir, const std::string& name = "t.db") {
    auto db = Db::open((dir / name).string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

TEST(Sqlite, TypedBindAndReadRoundTrip) {
    // The folder is declared before the database, so the connection is destroyed first and the
    // folder after it.
    tq::test::TempDir dir;
    Db db = open_db(dir);
    ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n)"));
    // The explicit length keeps the embedded NUL; built from the bare literal, the string would
    // end after the first letter.
    const std::string text("a\0b", 3);
    const std::string bytes("\x00\xff\x01", 3);
    // 1 << 40 does not fit in 32 bits, so a narrowing bind or read would show up here.
    ASSERT_TRUE(db.run("INSERT INTO t VALUES(?,?,?,?,?)", int64_t{1} << 40, 2.5, text, Blob{bytes},
                       nullptr));
    EXPECT_EQ(db.last_insert_rowid(), 1);

    // typeof(b) asks SQLite itself how the value was stored, which proves the bytes were bound as
    // a blob and not as text.
    auto st = db.prepare("SELECT i, d, s, b, n, typeof(b) FROM t");
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(st->step(), true);
    EXPECT_EQ(st->column_int(0), int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(st->column_double(1), 2.5);
    EXPECT_EQ(st->column_text(2), text);
    EXPECT_EQ(st->column_blob(3), bytes);
    EXPECT_EQ(st->column_type(4), ColumnType::Null);
    EXPECT_FALSE(st->column_text_opt(4).has_value());
    EXPECT_EQ(st->column_text(5), "blob");
    EXPECT_EQ(st->column_name(1), "d");
    EXPECT_EQ(st->step(), false);
}

TEST(Sqlite, NamedParametersAndReuse) {
    Db db = *Db::open(":memory:");
    ASSERT_TRUE(db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER)"));
    auto ins = *db.prepare("INSERT INTO t VALUES(:k, :v)");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ins.bind(ins.parameter_index(":k"), fmt::format("k{}", i)));
        ASSERT_TRUE(ins.bind(ins.parameter_index(":v"), i * 10));
        ASSERT_TRUE(ins.run());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next round depends on this.
        ins.reset();
    }
    auto sum = *db.prepare("SELECT sum(v) FROM t");
    ASSERT_EQ(sum.step(), true);
    EXPECT_EQ(sum.column_int(0), 30);
    // SQLite numbers parameters from 1, which leaves 0 free to mean an unknown name.
    EXPECT_EQ(ins.parameter_index(":missing"), 0);
}

TEST(Sqlite, ErrorsCarrySqliteText) {
    Db db = *Db::open(":memory:");
    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("syntax error"), std::string::npos);
    // Two statements in one prepare would silently drop the second.
    EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
    // Trailing blanks after the semicolon do not count as a second statement.
    EXPECT_TRUE(db.prepare("SELECT 1;  "));

    ASSERT_TRUE(db.exec("CREATE TABLE u(x UNIQUE)"));
    ASSERT_TRUE(db.run("INSERT INTO u VALUES(1)"));
    auto dup = db.run("INSERT INTO u VALUES(?)", 1);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("UNIQUE"), std::string::npos);

    // The parent folder does not exist, and opening a database does not create folders.
    auto missing = Db::open((tq::test::TempDir() / "nope" / "x.db").string());
    EXPECT_FALSE(missing);
    tq::test::TempDir dir;
    // Here the folder exists, so it is the missing file together with create = false that makes
    // the open fail.
    EXPECT_FALSE(Db::open((dir / "absent.db").string(), {.read_only = false, .create = false}));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    tq::test::TempDir dir;
    Db db = open_db(dir);
    ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
    {
        auto tx = db.begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.run("INSERT INTO t VALUES(1)"));
    }  // dropped without commit
    {
        auto tx = db.begin(true);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.run("INSERT INTO t VALUES(2)"));
        ASSERT_TRUE(tx->commit());
        // The transaction ended with the first commit, so a second one is an error.
        EXPECT_FALSE(tx->commit());
    }
    {
        auto tx = db.begin();
        ASSERT_TRUE(db.run("INSERT INTO t VALUES(3)"));
        ASSERT_TRUE(tx->rollback());
    }
    // group_concat folds all rows into one string, so "2" shows that the committed row stayed and
    // that rows 1 and 3 were both undone.
    auto st = *db.prepare("SELECT group_concat(x) FROM t");
    ASSERT_EQ(st.step(), true);
    EXPECT_EQ(st.column_text(0), "2");
}

TEST(Sqlite, FileSurvivesReopenInWalMode) {
    tq::test::TempDir dir;
    {
        Db db = open_db(dir, "data.db");
        ASSERT_TRUE(db.enable_wal());
        ASSERT_TRUE(db.busy_timeout(std::chrono::milliseconds(2000)));
        // exec runs several statements from one string, unlike prepare.
        ASSERT_TRUE(db.exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('kept');"));
    }
    auto ro = Db::open((dir / "data.db").string(), {.read_only = true});
    ASSERT_TRUE(ro) << ro.error();
    auto st = *ro->prepare("SELECT x FROM t");
    ASSERT_EQ(st.step(), true);
    EXPECT_EQ(st.column_text(0), "kept");
    EXPECT_FALSE(ro->exec("INSERT INTO t VALUES('no')"));

    Db mem = *Db::open(":memory:");
    EXPECT_FALSE(mem.enable_wal());  // in-memory databases cannot use WAL
}

TEST(Sqlite, Fts5RanksWithBm25) {
    Db db = *Db::open(":memory:");
    ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE docs USING fts5(body)"));
    for (const char* body : {"apple banana", "apple apple apple cherry", "cherry only"})
        ASSERT_TRUE(db.run("INSERT INTO docs(body) VALUES(?)", body));
    // bm25 gives better matches lower values, so ascending order puts the best first. Row 2 holds
    // the word three times and row 1 once; row 3 lacks it and is not returned.
    auto st = *db.prepare("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs)");
    ASSERT_TRUE(st.bind(1, "apple"));
    std::vector<int64_t> ids;
    while (*st.step()) ids.push_back(st.column_int(0));
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 1}));
}

TEST(Sqlite, VectorSearchReturnsNearestFirst) {
    auto reg = tq::util::register_sqlite_vec();
    ASSERT_TRUE(reg) << reg.error();
    EXPECT_TRUE(tq::util::register_sqlite_vec());  // once per process, same answer

    tq::test::TempDir dir;
    Db db = open_db(dir, "kb.db");  // opened after registration: has vec0
    ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[4])"));
    const std::vector<std::array<float, 4>> rows = {
        {1, 0, 0, 0}, {0, 1, 0, 0}, {0.9f, 0.1f, 0, 0}, {0, 0, 0, 1}};
    auto ins = *db.prepare("INSERT INTO v(rowid, embedding) VALUES(?, ?)");
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row ids start at 1 while the loop starts at 0. Each vector is bound as the raw bytes of
        // its four floats, the form vec0 takes for float[4].
        ASSERT_TRUE(ins.bind_all(static_cast<int64_t>(i + 1), Blob::of(rows[i])));
        ASSERT_TRUE(ins.run()) << db.last_error();
        ins.reset();
    }
    // The distances are about 0.05 to row 1, 0.11 to row 3, 1.38 to row 2 and 1.42 to row 4, so a
    // limit of 3 leaves out row 4.
    const std::array<float, 4> query = {1, 0.05f, 0, 0};
    auto st = db.prepare(
        "SELECT rowid, distance FROM v WHERE embedding MATCH ? ORDER BY distance LIMIT ?");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->bind_all(Blob::of(query), 3));
    std::vector<int64_t> ids;
    std::vector<double> dist;
    while (*st->step()) {
        ids.push_back(st->column_int(0));
        dist.push_back(st->column_double(1));
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 2}));
    ASSERT_EQ(dist.size(), 3u);
    EXPECT_LE(dist[0], dist[1]);
    EXPECT_LE(dist[1], dist[2]);
}

}  // namespace
