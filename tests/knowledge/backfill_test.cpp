#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "knowledge/backfill.hpp"
#include "knowledge/knowledge_db.hpp"
#include "memory/embedding_client.hpp"
#include "memory/memory_store.hpp"
#include "support/ollama_standin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tq::knowledge {
namespace {

// The embedding client pointed at a fresh stand-in, without autostart.
struct Backfill : ::testing::Test {
    test::TempDir tmp;
    test::OllamaStandin ollama;
    test::ScopedEnv env;
    // Declared after tmp, so the folder exists before the database opens and the database closes
    // before the folder goes.
    util::Db db = std::move(open_knowledge_db(tmp.path()).value());

    Backfill() {
        ollama.set_models({"bge-m3:567m"});
        env.unset("TAVRO_EMBED");
        env.unset("TAVRO_EMBED_MODEL");
        env.set("TAVRO_EMBED_AUTOSTART", "0");
        env.set("TAVRO_OLLAMA", ollama.base_url());
        memory::reset_embed_client_state();
    }
    ~Backfill() override { memory::reset_embed_client_state(); }

    std::map<std::string, std::string> hashes() {
        std::map<std::string, std::string> out;
        auto st = db.prepare("SELECT rel_path, text_hash FROM kb_dense");
        while (st && st->step().value_or(false)) out[st->column_text(0)] = st->column_text(1);
        return out;
    }
};

// Title and time are fixed, so documents differ only in path, tags and body.
KnowledgeDoc doc(std::string rel, std::string body, std::string tags = "t") {
    return {std::move(rel), "Title", std::move(tags), std::move(body), "2026-01-01T00:00:00Z"};
}

TEST_F(Backfill, EmbedsOnlyChangedTextAndDropsVanishedNotes) {
    // The first body is exactly 2,000 characters, so text appended later falls wholly outside the
    // part that is embedded.
    std::vector<KnowledgeDoc> docs{doc("semantic/a.md", std::string(2000, 'a')), doc("semantic/b.md", "bee")};
    auto first = backfill_kb_dense(db, docs);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    EXPECT_EQ(count_kb_dense(db), 2);
    const size_t embedded = ollama.embedded_texts().size();

    // Same text again, and an edit after the 2,000th body character: nothing to embed.
    docs[0].body += "tail edit";
    ASSERT_TRUE(backfill_kb_dense(db, docs));
    EXPECT_EQ(ollama.embedded_texts().size(), embedded);

    // A tag change alone re-embeds; a note gone loses its row.
    docs[1].tags = "t other";
    const auto before = hashes();
    // Leaving a.md out of the list is what marks it as vanished.
    auto next = backfill_kb_dense(db, {docs[1]});
    ASSERT_TRUE(next);
    EXPECT_EQ(ollama.embedded_texts().size(), embedded + 1);
    EXPECT_NE(hashes()["semantic/b.md"], before.at("semantic/b.md"));
    EXPECT_EQ(hashes()["semantic/b.md"], text_hash(docs[1]));
    EXPECT_EQ(next->size(), 1u);
    EXPECT_EQ(count_kb_dense(db), 1);
}

TEST_F(Backfill, EmptyListTouchesNothingAndBadBlobsAreRewritten) {
    // Four bytes fit dim 1, one float of four bytes, so this row is well formed and merely absent
    // from the later list.
    ASSERT_TRUE(db.run("INSERT INTO kb_dense VALUES ('semantic/gone.md', 'h', 1, ?1)", util::Blob{"abcd"}));
    ASSERT_TRUE(db.run("INSERT INTO kb_dense VALUES ('semantic/six.md', ?1, 1, ?2)",
                       text_hash(doc("semantic/six.md", "six")), util::Blob{"abcdef"}));
    auto none = backfill_kb_dense(db, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // An empty list returns success without pruning, so even the row for a missing note stays.
    EXPECT_EQ(count_kb_dense(db), 2);

    // The 6-byte row has the right hash but counts as missing.
    auto map = backfill_kb_dense(db, {doc("semantic/six.md", "six")});
    ASSERT_TRUE(map);
    EXPECT_EQ(ollama.embedded_texts().size(), 1u);
    auto st = db.prepare("SELECT length(vec), dim FROM kb_dense WHERE rel_path = 'semantic/six.md'");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_int(0), 4 * st->column_int(1));
    // The non-empty list did prune gone.md, leaving only the rewritten row.
    EXPECT_EQ(count_kb_dense(db), 1);
}

TEST_F(Backfill, FailedBatchKeepsEarlierBatchesAndDeletesNothing) {
    ASSERT_TRUE(db.run("INSERT INTO kb_dense VALUES ('semantic/old.md', 'h', 1, ?1)", util::Blob{"abcd"}));
    std::vector<KnowledgeDoc> docs;
    // With batches of 16, notes 0-15 and 16-31 are stored before note 32 fails the third batch.
    for (int i = 0; i < 40; ++i) docs.push_back(doc(fmt::format("semantic/n{:02}.md", i), i == 32 ? "FAIL" : "ok"));
    ollama.set_embedder([](std::string_view text) {
        return text.find("FAIL") != std::string_view::npos ? std::vector<float>{} : test::letter_vector(text);
    });
    EXPECT_FALSE(backfill_kb_dense(db, docs));
    // old.md is not in the list, yet it survives because a failed run does not reach the pruning.
    EXPECT_EQ(count_kb_dense(db), 33);  // 32 new rows, the old one kept
}

TEST_F(Backfill, StopAndBatchBoundEndTheRunBetweenBatches) {
    std::vector<KnowledgeDoc> docs;
    for (int i = 0; i < 40; ++i) docs.push_back(doc(fmt::format("semantic/n{:02}.md", i), "x"));
    std::atomic<bool> stop{true};
    // The flag is already set, so the run ends as a failure before its first batch.
    EXPECT_FALSE(backfill_kb_dense(db, docs, {&stop, std::nullopt}));
    EXPECT_EQ(count_kb_dense(db), 0);
    // Reaching the batch bound counts as success, unlike a stop: one batch writes 16 of the 40
    // rows.
    auto bounded = backfill_kb_dense(db, docs, {nullptr, 1});
    ASSERT_TRUE(bounded);
    EXPECT_EQ(count_kb_dense(db), 16);
}

TEST_F(Backfill, StartupPassLogsWhatItDid) {
    const auto data = tmp.path() / "data";
    memory::MemoryStore store(data);
    ASSERT_TRUE(memory::write_memory_note(store, "semantic", "one", "One", {}, "first note"));
    kb_backfill_thread(data);
    {
        env.set("TAVRO_EMBED", "off");
        memory::reset_embed_client_state();
        // The rows from the first pass remain, so this one reports the same row count with nothing
        // written and no provider.
        kb_backfill_thread(data);
    }
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(data / "logs")) log += test::read_file(e.path());
    // Counted from the store, so the expected log does not assume that the note written above is
    // the only one.
    const size_t docs = memory::list_memory_notes(store).size();
    EXPECT_NE(log.find(fmt::format("知识库向量回填：{} 篇文档 / kb_dense {} 行（本次写入 {}）/ provider=true", docs,
                                   docs, docs)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("知识库向量回填：{} 篇文档 / kb_dense {} 行（本次写入 0）/ provider=false", docs,
                                   docs)),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace tq::knowledge
