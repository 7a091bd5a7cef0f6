#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/load_state.hpp"
#include "knowledge/commands.hpp"
#include "knowledge/knowledge_db.hpp"
#include "knowledge/search.hpp"
#include "memory/embedding_client.hpp"
#include "memory/memory_store.hpp"
#include "support/command_harness.hpp"
#include "support/ollama_standin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace tq::knowledge {
namespace {

using core::Json;

struct Search : ::testing::Test {
    test::ScopedEnv env;
    std::unique_ptr<test::CommandHarness> h;

    Search() {
        env.set("TAVRO_EMBED", "0");  // no engine unless a test brings one
        env.set("TAVRO_EMBED_AUTOSTART", "0");
        memory::reset_embed_client_state();
        h = std::make_unique<test::CommandHarness>();
    }
    ~Search() override { memory::reset_embed_client_state(); }

    std::string note(const std::string& slug, const std::string& title, const std::string& body,
                     std::vector<std::string> tags = {}) {
        Json r = h->ok("memory_upsert", {{"layer", "semantic"},
                                         {"slug", slug},
                                         {"title", title},
                                         {"tags", tags},
                                         {"body", body}});
        return r["relPath"].get<std::string>();
    }
    Json search(const std::string& q, std::optional<int64_t> limit = std::nullopt) {
        Json args = {{"query", q}};
        if (limit) args["limit"] = *limit;
        return h->ok("memory_fts5_search", args);
    }
    int64_t fts_rows() {
        auto db = open_knowledge_db(h->data_dir());
        auto st = db->prepare("SELECT count(*) FROM kb_fts");
        (void)st->step();
        return st->column_int(0);
    }
    static std::vector<std::string> paths(const Json& hits) {
        std::vector<std::string> out;
        for (const auto& hit : hits) out.push_back(hit["relPath"]);
        return out;
    }
};

TEST_F(Search, BlankQueryStillRebuildsTheIndex) {
    note("a", "Alpha", "alpha body");
    EXPECT_EQ(search("   "), Json::array());
    EXPECT_EQ(fts_rows(), static_cast<int64_t>(memory::list_memory_notes(*h->state().memory).size()));
}

// After a start the notes and the index are brought up to date in the
// background; the first search then reads no note again.
TEST_F(Search, WarmScanLeavesTheFirstSearchAfterAStartNothingToRead) {
    for (int i = 0; i < 3; ++i) note(fmt::format("n{}", i), fmt::format("Note {}", i), "zanzibar body");
    memory::MemoryStore restarted(h->data_dir(), memory::MemoryStoreOptions{h->data_dir() / "none.json"});
    warm_knowledge_search(h->data_dir(), restarted);
    const auto warmed = memory::memory_cache_stats(restarted);
    EXPECT_GE(warmed.disk_reloads, 3u);
    auto hits = search_knowledge_base(h->data_dir(), restarted, "zanzibar", 10);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_GE(hits->size(), 3u);
    EXPECT_EQ(memory::memory_cache_stats(restarted).disk_reloads, warmed.disk_reloads);
    EXPECT_EQ(fts_rows(), static_cast<int64_t>(memory::list_memory_notes(restarted).size()));
}

// The first search after a restart, while the store's first walk still
// holds it (as the start-up warm-up does), answers from the index the last
// run left, reads only the notes it ranks, and gives the hits the loaded
// notes give; a change made since that run is still seen.
TEST_F(Search, FirstSearchAfterARestartAnswersBeforeTheNotesAreLoaded) {
    const auto dir = h->data_dir();
    const auto legacy = dir / "memories.json";
    std::ofstream(legacy) << R"({"memories":[{"id":"m1","text":"heron legacy memory","category":"old"}]})";
    const memory::MemoryStoreOptions options{legacy};
    for (int i = 0; i < 40; ++i)
        note(fmt::format("h{}", i), fmt::format("Heron {}", i),
             fmt::format("grey heron wading note {} {}", i, i % 3 ? "marsh" : "river"));
    note("other", "Other", "nothing alike");
    {
        memory::MemoryStore before(dir, options);
        ASSERT_TRUE(search_knowledge_base(dir, before, "heron", 5));
    }
    auto hits_of = [](const Result<std::vector<KnowledgeHit>>& hits) {
        std::vector<std::string> out;
        if (hits)
            for (const auto& hit : *hits)
                out.push_back(fmt::format("{}|{}|{}|{}|{}", hit.rel_path, hit.title, hit.tags, hit.snippet, hit.rank));
        return out;
    };
    const char* const queries[] = {"heron river", "heron legacy", "wading"};

    memory::MemoryStore restarted(dir, options);
    std::promise<void> holding, released;
    std::atomic<bool> held{true};
    std::thread holder([&] {
        restarted.write([&](memory::MemoryCache&) {
            holding.set_value();
            // Bounded, so the old road (waiting for the lock) fails rather than hangs.
            (void)released.get_future().wait_for(std::chrono::seconds(60));
            held = false;
        });
    });
    holding.get_future().wait();
    std::vector<std::vector<std::string>> early;
    for (const char* q : queries) early.push_back(hits_of(search_knowledge_base(dir, restarted, q, 5)));
    const bool answered_while_held = held;
    released.set_value();
    holder.join();
    EXPECT_TRUE(answered_while_held);
    EXPECT_EQ(memory::memory_cache_stats(restarted).disk_reloads, 0u);

    warm_knowledge_search(dir, restarted);
    for (size_t i = 0; i < std::size(queries); ++i) {
        EXPECT_FALSE(early[i].empty()) << queries[i];
        EXPECT_EQ(early[i], hits_of(search_knowledge_base(dir, restarted, queries[i], 5))) << queries[i];
    }

    // Another program edits a note between runs: the index is behind, and
    // the search brings it up to date first.
    std::ofstream(dir / "memory/semantic/h7.md") << "---\ntitle: Heron 7\n---\n\ngrey heron now at the estuary\n";
    memory::MemoryStore again(dir, options);
    const auto found = hits_of(search_knowledge_base(dir, again, "estuary", 5));
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(found[0].starts_with("semantic/h7.md|Heron 7||grey heron now at the 【estuary】|")) << found[0];
}

// Drops CAP_SYS_NICE from the calling thread alone: like an ordinary user's
// thread, it may then lower its priority but never raise it back.
bool drop_nice_privilege() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return ::syscall(SYS_capset, &hdr, data) == 0;
}

// The start-up warm-up leaves the thread that started it (a task-pool
// thread in the program) at its own priority, and a search started while
// the warm-up runs answers.
TEST_F(Search, WarmUpKeepsItsStarterPriorityAndASearchBesideItAnswers) {
    test::TempDir dir;
    for (int i = 0; i < 300; ++i) {
        const auto file = dir / fmt::format("memory/semantic/w{}.md", i);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << fmt::format("---\ntitle: Warm {}\n---\n\nquokka meadow {}\n", i, i);
    }
    auto state = core::load_app_state_in(dir.path());
    ASSERT_TRUE(state->memory);
    env.set("TAVRO_KB_WARM", "1");  // after the load, which would start its own back-fill
    int before = 0, after = 0;
    bool dropped = false;
    Result<std::vector<KnowledgeHit>> beside = fail("not run");
    std::thread starter([&] {
        dropped = drop_nice_privilege();
        before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        start_search_warm(state);
        beside = search_knowledge_base(state->data_dir, *state->memory, "quokka", 5);
        wait_search_warm();
        after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    });
    starter.join();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(beside) << beside.error();
    EXPECT_EQ(beside->size(), 5u);
    EXPECT_EQ(after, before);
}

// Another connection holding the write lock past the busy timeout: the
// search answers from the index as last committed and the current notes.
TEST_F(Search, SearchAnswersWhileAnotherConnectionHoldsTheWriteLock) {
    note("old", "Old", "steady heron");
    (void)search("heron");
    const std::string fresh = note("fresh", "Fresh", "wandering albatross");
    auto holder = util::Db::open((h->data_dir() / "knowledge.db").string());
    ASSERT_TRUE(holder);
    auto tx = holder->begin(true);
    ASSERT_TRUE(tx) << tx.error();
    const std::vector<std::string> found = paths(search("wandering albatross"));
    EXPECT_NE(std::find(found.begin(), found.end(), fresh), found.end());
}

TEST_F(Search, FullTextHitCarriesMarkedSnippetAndFieldOrder) {
    const std::string rel = note("deploy", "Deploy notes", "we deploy with ansible on friday", {"ops", "infra"});
    note("other", "Cooking", "pasta recipe with tomatoes");
    Json hits = search("ansible");
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0]["relPath"], rel);
    EXPECT_EQ(hits[0]["tags"], "ops infra");
    EXPECT_NE(hits[0]["snippet"].get<std::string>().find("【ansible】"), std::string::npos);
    std::vector<std::string> keys;
    for (const auto& [k, v] : hits[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"relPath", "title", "tags", "snippet", "rank"}));
}

TEST_F(Search, LimitIsClampedToOneAndFifty) {
    for (int i = 0; i < 60; ++i) note(fmt::format("n{}", i), fmt::format("Note {}", i), "zebra stripes everywhere");
    EXPECT_EQ(search("zebra", 0).size(), 1u);
    EXPECT_EQ(search("zebra").size(), 20u);
    EXPECT_EQ(search("zebra", 500).size(), 50u);
}

// A CJK run is one full-text token, so "咖啡" has no full-text hit: only the
// vector side can find the note, whichever source supplies it.
TEST_F(Search, EachVectorSourceFindsWhatFullTextMisses) {
    const std::string coffee = note("coffee", "早餐", "我每天早上喝咖啡提神");
    note("tea", "下午", "绿茶配点心");
    auto& store = *h->state().memory;

    // Overlap of n-grams, computed on the notes themselves.
    auto overlap = search_knowledge_base(h->data_dir(), store, "咖啡", 5, {false, false});
    ASSERT_TRUE(overlap) << overlap.error();
    ASSERT_EQ(overlap->size(), 1u);
    EXPECT_EQ(overlap->front().rel_path, coffee);
    // Without a full-text hit the snippet is the body's start.
    EXPECT_EQ(overlap->front().snippet, "我每天早上喝咖啡提神");

    // Hashed n-gram vectors in kb_vec.
    ASSERT_TRUE(vector_extension_ready());
    auto vec = search_knowledge_base(h->data_dir(), store, "咖啡", 5, {false, true});
    ASSERT_TRUE(vec) << vec.error();
    ASSERT_FALSE(vec->empty());
    EXPECT_EQ(vec->front().rel_path, coffee);

    // Dense vectors from the engine, back-filled by the search itself.
    test::OllamaStandin ollama;
    ollama.set_models({"bge-m3:567m"});
    env.unset("TAVRO_EMBED");
    env.set("TAVRO_OLLAMA", ollama.base_url());
    memory::reset_embed_client_state();
    ollama.set_embedder([](std::string_view text) {
        std::vector<float> v(4, 0.01f);
        if (text.find("咖啡") != std::string_view::npos) v[0] = 1.0f;
        return v;
    });
    Json hits = search("咖啡", 5);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0]["relPath"], coffee);
    EXPECT_GT(ollama.count("/api/embed"), 0u);
    auto db = open_knowledge_db(h->data_dir());
    auto st = db->prepare("SELECT count(*) FROM kb_dense");
    (void)st->step();
    EXPECT_EQ(st->column_int(0), static_cast<int64_t>(memory::list_memory_notes(store).size()));
}

TEST_F(Search, NoSharedGramsAndNoFullTextMeansNoHit) {
    note("tea", "下午", "绿茶配点心");
    auto hits = search_knowledge_base(h->data_dir(), *h->state().memory, "咖啡", 5, {false, false});
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    // A query of quotes alone has no full-text terms.
    EXPECT_TRUE(fts_match_query("\"\" \"").empty());
    EXPECT_EQ(fts_match_query("a\"b \"c\""), (std::vector<std::string>{"ab", "c"}));
}

// A failing write during the rebuild rolls back: the old index stays.
TEST_F(Search, FailedRebuildKeepsThePreviousIndex) {
    test::CommandHarness seeded([](const std::filesystem::path& dir) {
        auto db = util::Db::open((dir / "knowledge.db").string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(
            "CREATE TABLE kb_fts (rel_path, title, tags, body);"
            "INSERT INTO kb_fts VALUES ('semantic/old.md', 'Old', '', 'old body');"
            "CREATE TRIGGER refuse BEFORE INSERT ON kb_fts WHEN NEW.body LIKE '%poison%' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    });
    (void)seeded.ok("memory_upsert",
                    {{"layer", "semantic"}, {"slug", "p"}, {"title", "P"}, {"tags", Json::array()}, {"body", "poison"}});
    const std::string err = seeded.err("memory_fts5_search", {{"query", "old"}});
    EXPECT_TRUE(err.starts_with("写入 FTS5 文档失败：")) << err;
    auto db = util::Db::open((seeded.data_dir() / "knowledge.db").string());
    auto st = db->prepare("SELECT rel_path FROM kb_fts");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), "semantic/old.md");
    EXPECT_FALSE(st->step().value_or(true));
}

// Rows of a query on knowledge.db as "col0|col1|…", sorted.
std::vector<std::string> rows_of(const std::filesystem::path& data_dir, const std::string& sql) {
    auto db = open_knowledge_db(data_dir);
    EXPECT_TRUE(db) << db.error();
    std::vector<std::string> out;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    while (st && st->step().value_or(false)) {
        std::string row;
        for (int c = 0; c < st->column_count(); ++c) row += (c ? "|" : "") + st->column_text(c);
        out.push_back(std::move(row));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Between searches notes are edited through the store, deleted, added,
// renamed and rewritten on disk behind the store's back: each search leaves kb_fts and
// kb_vec holding exactly the current notes, and rows of unchanged notes are
// not rewritten.
TEST_F(Search, IndexFollowsEveryKindOfNoteChange) {
    const std::string keep = note("keep", "Keep", "steady walrus");
    const std::string edit = note("edit", "Edit", "old pelican");
    const std::string gone = note("gone", "Gone", "vanishing lemur");
    const std::string disk = note("disk", "Disk", "first heron");
    const std::string moved = note("moved", "Moved", "roaming ibis");
    (void)search("walrus");
    const auto keep_row = rows_of(h->data_dir(), "SELECT rowid FROM kb_fts WHERE body = 'steady walrus'");
    ASSERT_EQ(keep_row.size(), 1u);

    note("edit", "Edit", "new pelican toucan");
    (void)h->ok("memory_delete", {{"relPath", gone}});
    const std::string added = note("added", "Added", "fresh gecko");
    const std::string renamed = "semantic/renamed.md";
    std::filesystem::rename(h->data_dir() / "memory" / moved, h->data_dir() / "memory" / renamed);
    {
        // Same length, a later modification time.
        const auto path = h->data_dir() / "memory" / disk;
        std::string text = *memory::read_note_text(path);
        text.replace(text.find("first heron"), 11, "final egret");
        std::ofstream(path, std::ios::trunc) << text;
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    }

    EXPECT_EQ(paths(search("toucan")).at(0), edit);
    auto matching = [&](const std::string& word) {
        return rows_of(h->data_dir(), "SELECT rel_path FROM kb_fts WHERE kb_fts MATCH '" + word + "'");
    };
    EXPECT_EQ(matching("toucan"), std::vector<std::string>{edit});
    EXPECT_EQ(matching("egret"), std::vector<std::string>{disk});
    EXPECT_EQ(matching("gecko"), std::vector<std::string>{added});
    EXPECT_EQ(matching("ibis"), std::vector<std::string>{renamed});
    EXPECT_TRUE(matching("lemur").empty());
    EXPECT_TRUE(matching("heron").empty());

    std::vector<std::string> listed;
    for (const auto& s : memory::list_memory_notes(*h->state().memory)) listed.push_back(s.rel_path);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(rows_of(h->data_dir(), "SELECT rel_path FROM kb_fts"), listed);
    EXPECT_EQ(rows_of(h->data_dir(), "SELECT rel_path FROM kb_vec"), listed);
    EXPECT_EQ(rows_of(h->data_dir(), "SELECT rowid FROM kb_fts WHERE body = 'steady walrus'"), keep_row);
    // Each vector is the one of the note's current text.
    EXPECT_EQ(rows_of(h->data_dir(), "SELECT rel_path FROM kb_vec WHERE embedding MATCH (SELECT embedding FROM "
                                     "kb_vec WHERE rel_path = '" + edit + "') AND k = 1"),
              std::vector<std::string>{edit});
}

// Another program changes notes on disk, and nothing else happens between
// two searches: each search still sees the change, including a note in a
// folder made since the last search and a layer folder swapped whole.
TEST_F(Search, SearchSeesNotesChangedOnDiskByAnotherProgram) {
    note("base", "Base", "steady walrus");
    (void)search("walrus");
    struct Step {
        const char* shell;
        const char* word;
        std::vector<std::string> found;
    };
    const Step steps[] = {
        {"mkdir -p semantic/new && printf -- '---\\ntitle: N\\n---\\nzebra one\\n' > semantic/new/n.md", "zebra",
         {"semantic/new/n.md"}},
        {"printf 'okapi\\n' > semantic/new/o.md", "okapi", {"semantic/new/o.md"}},
        {"printf -- '---\\ntitle: N\\n---\\nquail one\\n' > semantic/new/n.md", "quail", {"semantic/new/n.md"}},
        {"mv semantic/new/o.md episodic/o.md", "okapi", {"episodic/o.md"}},
        {"rm semantic/new/n.md", "quail", {}},
        {"mv episodic episodic.old && mkdir episodic && printf 'yak okapi\\n' > episodic/y.md", "okapi",
         {"episodic/y.md"}},
    };
    for (const Step& step : steps) {
        util::ProcessSpec shell;
        shell.argv = {"/bin/sh", "-c", step.shell};
        shell.cwd = h->data_dir() / "memory";
        auto r = util::run_process(shell);
        ASSERT_TRUE(r && r->success()) << step.shell;
        (void)search(step.word);
        EXPECT_EQ(rows_of(h->data_dir(), fmt::format("SELECT rel_path FROM kb_fts WHERE kb_fts MATCH '{}'", step.word)),
                  step.found)
            << step.shell;
        std::vector<std::string> listed;
        for (const auto& n : memory::list_memory_notes(*h->state().memory)) listed.push_back(n.rel_path);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(rows_of(h->data_dir(), "SELECT rel_path FROM kb_fts"), listed) << step.shell;
    }
}

// Rows that did not come from a sync (an older index, a stray write) make
// the next search rebuild the whole index.
TEST_F(Search, StrayRowsMakeTheNextSearchRebuild) {
    note("a", "Alpha", "alpha body");
    (void)search("alpha");
    {
        auto db = open_knowledge_db(h->data_dir());
        ASSERT_TRUE(db->exec("INSERT INTO kb_fts (rel_path, title, tags, body) VALUES ('semantic/stray.md', 'S', '', 'stray')"));
    }
    (void)search("stray");
    EXPECT_TRUE(rows_of(h->data_dir(), "SELECT rel_path FROM kb_fts WHERE kb_fts MATCH 'stray'").empty());
    EXPECT_EQ(fts_rows(), static_cast<int64_t>(memory::list_memory_notes(*h->state().memory).size()));
}

// An incremental sync that fails part-way leaves index and bookkeeping as
// they were, so the sync after the cause is gone is complete.
TEST_F(Search, FailedIncrementalSyncRollsBackItsBookkeeping) {
    test::CommandHarness seeded([](const std::filesystem::path& dir) {
        auto db = util::Db::open((dir / "knowledge.db").string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(
            "CREATE TABLE kb_fts (rel_path, title, tags, body);"
            "CREATE TRIGGER refuse BEFORE INSERT ON kb_fts WHEN NEW.body LIKE '%poison%' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    });
    auto upsert = [&](const std::string& slug, const std::string& body) {
        return seeded.ok("memory_upsert", {{"layer", "semantic"}, {"slug", slug}, {"title", slug},
                                           {"tags", Json::array()}, {"body", body}})["relPath"].get<std::string>();
    };
    const std::string a = upsert("a", "clean");
    (void)seeded.ok("memory_fts5_search", {{"query", "clean"}});
    const auto before = rows_of(seeded.data_dir(), "SELECT rel_path, body FROM kb_fts");

    upsert("a", "clean again");
    const std::string p = upsert("p", "poison");
    const std::string err = seeded.err("memory_fts5_search", {{"query", "clean"}});
    EXPECT_TRUE(err.starts_with("写入 FTS5 文档失败：")) << err;
    EXPECT_EQ(rows_of(seeded.data_dir(), "SELECT rel_path, body FROM kb_fts"), before);

    (void)seeded.ok("memory_delete", {{"relPath", p}});
    (void)seeded.ok("memory_fts5_search", {{"query", "clean"}});
    const auto after = rows_of(seeded.data_dir(), "SELECT rel_path, body FROM kb_fts");
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(std::find(after.begin(), after.end(), a + "|clean again"), after.end());
}

TEST(SearchMath, RecencyFactorDecaysOverThirtyDays) {
    const auto now = util::now();
    EXPECT_DOUBLE_EQ(recency_factor(util::format_rfc3339(now + std::chrono::hours(48))), 1.15);
    EXPECT_NEAR(recency_factor(util::format_rfc3339(now - std::chrono::hours(720) - std::chrono::minutes(1))),
                1.0 + 0.15 / std::exp(1.0), 1e-12);
    EXPECT_EQ(recency_factor("yesterday"), 1.0);
}

TEST(SearchMath, NgramWeightsAndVector) {
    NgramWeights w = ngram_weights("Ab-c 咖");
    // Word characters "abc咖": bigrams ab, bc, c咖; trigrams abc, bc咖; the CJK unigram.
    EXPECT_DOUBLE_EQ(w.at("ab"), 1.4);
    EXPECT_DOUBLE_EQ(w.at("abc"), 1.8);
    EXPECT_DOUBLE_EQ(w.at("咖"), 0.6);
    EXPECT_EQ(w.size(), 6u);
    EXPECT_TRUE(ngram_weights("a").empty());

    const NgramVector v = ngram_vector_256("hello world");
    double sum = 0;
    for (float x : v) sum += x * x;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    // The buckets are the low 8 bits of 64-bit FNV-1a over each gram's bytes.
    const std::string text = "Knowledge 知识库 search";
    std::array<double, 256> ref{};
    for (const auto& [gram, weight] : ngram_weights(text)) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char b : gram) h = (h ^ b) * 0x100000001b3ull;
        ref[h & 0xff] += weight;
    }
    double norm = 0;
    for (double x : ref) norm += x * x;
    const NgramVector got = ngram_vector_256(text);
    for (size_t b = 0; b < 256; ++b) EXPECT_NEAR(got[b], ref[b] / std::sqrt(norm), 1e-6) << b;

    const NgramVector zero = ngram_vector_256("!");
    for (float x : zero) EXPECT_EQ(x, 0.0f);
}

}  // namespace
}  // namespace tq::knowledge
