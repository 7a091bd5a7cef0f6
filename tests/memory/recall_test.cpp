#include "memory/recall.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <fmt/format.h>

#include "core/dispatcher.hpp"
#include "memory/commands.hpp"
#include "support/ollama_standin.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::memory;
using tq::test::OllamaStandin;
using tq::test::TempDir;
using tq::test::write_file;

// Each rank, counted from 1, adds 1 / (60 + rank), and the sum is rounded to four places. Ranks 1
// and 2 give 0.016393 + 0.016129, so 0.0325; a single first place gives 0.0164.
double rrf(std::initializer_list<int> ranks) {
    double s = 0;
    for (int r : ranks) s += 1.0 / (60 + r);
    return std::round(s * 10000) / 10000;
}

// A note built straight from its text, as the store builds it.
NoteRef note(const std::string& rel, const std::string& text) {
    return std::make_shared<const MemoryNote>(build_memory_note(rel, "semantic", 1, text));
}

// The pointer looks into the caller's vector, so it is good only while that vector lives
// unchanged. Null means the note was not a hit.
const RecallHit* find_hit(const std::vector<RecallHit>& hits, const std::string& rel) {
    for (const auto& h : hits)
        if (h.rel_path == rel) return &h;
    return nullptr;
}

TEST(HybridRecall, CrossedRanksFuseToEqualScores) {
    // A: more "zeta" (BM25 first) but a weaker vector, diluted by one more
    // term; B the reverse: "zeta" alone.
    auto a = note("semantic/a.md", "zeta zeta zeta zeta zeta xx");
    auto b = note("semantic/b.md", "zeta");
    auto c = note("semantic/c.md", "unrelated");
    const auto hits = rank_notes({a, b, c}, "zeta", 6);
    // c shares no term with the query and no note links to it, so it is left out rather than
    // listed with a zero score.
    ASSERT_EQ(hits.size(), 2u);
    for (const auto& h : hits) EXPECT_DOUBLE_EQ(h.rrf_score, rrf({1, 2}));
    EXPECT_GT(find_hit(hits, "semantic/a.md")->bm25_score, find_hit(hits, "semantic/b.md")->bm25_score);
    EXPECT_DOUBLE_EQ(find_hit(hits, "semantic/b.md")->vector_score, 1.0);
    // The note holds "zeta" five times and "xx" once, so its vector has length sqrt(26) and its
    // cosine with the query is 5 / sqrt(26) = 0.98058. Scores keep three places, which gives
    // 0.981.
    EXPECT_DOUBLE_EQ(find_hit(hits, "semantic/a.md")->vector_score, std::round(5000 / std::sqrt(26.0)) / 1000);
}

TEST(HybridRecall, LinksOfTheBestNotesBoostOthers) {
    // The three links cover the cases of a link: one to another note, one to the note itself, and
    // one that matches no title. Matching ignores case, as [[hub]] against "Hub" shows.
    auto hub = note("semantic/hub.md", "---\ntitle: Hub\n---\nkappa [[Target]] [[hub]] [[Nowhere]]");
    auto target = note("semantic/target.md", "---\ntitle: Target\n---\nnothing shared");
    auto other = note("semantic/other.md", "---\ntitle: Other\n---\nplain");
    const auto hits = rank_notes({hub, target, other}, "kappa", 6);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].rel_path, "semantic/hub.md");
    EXPECT_DOUBLE_EQ(hits[0].graph_boost, 0.0);  // its link to itself gives nothing
    EXPECT_EQ(hits[1].rel_path, "semantic/target.md");
    // The target shares no word with the query, so the boost of 0.008 from the hub's link is its
    // whole score.
    EXPECT_DOUBLE_EQ(hits[1].rrf_score, 0.008);
    EXPECT_DOUBLE_EQ(hits[1].graph_boost, 0.008);
    EXPECT_DOUBLE_EQ(hits[1].bm25_score, 0.0);
    EXPECT_DOUBLE_EQ(hits[1].vector_score, 0.0);
}

TEST(HybridRecall, SameTitleBoostsTheLaterNoteAndAliasesCount) {
    // Both titles equal "twin" once case is ignored, and the link goes to the note that comes
    // later in the list. So t1 gets no boost and, having no score of its own, is no hit at all.
    auto hub = note("semantic/hub.md", "lambda [[twin]] [[Nick]]");
    auto first = note("semantic/t1.md", "---\ntitle: Twin\n---\nx");
    auto second = note("semantic/t2.md", "---\ntitle: TWIN\n---\ny");
    auto aliased = note("semantic/al.md", "---\ntitle: Formal\naliases: [nick]\n---\nz");
    const auto hits = rank_notes({hub, first, second, aliased}, "lambda", 6);
    EXPECT_EQ(find_hit(hits, "semantic/t1.md"), nullptr);
    ASSERT_NE(find_hit(hits, "semantic/t2.md"), nullptr);
    ASSERT_NE(find_hit(hits, "semantic/al.md"), nullptr);
    EXPECT_DOUBLE_EQ(find_hit(hits, "semantic/al.md")->graph_boost, 0.008);
}

TEST(HybridRecall, PunctuationQueryScoresOnlyTitlesThatContainIt) {
    auto plain = note("semantic/p.md", "c++ is mentioned ?!");
    auto titled = note("semantic/t.md", "---\ntitle: Why ?! matters\n---\nbody");
    // The query yields no terms, so neither term scoring nor the vector can match, even though the
    // first note has the same signs in its body. Only the title bonus of 2.5 is left.
    const auto hits = rank_notes({plain, titled}, " ?! ", 6);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].rel_path, "semantic/t.md");
    EXPECT_DOUBLE_EQ(hits[0].bm25_score, 2.5);
    EXPECT_DOUBLE_EQ(hits[0].vector_score, 0.0);
    // A zero vector score earns no rank, so just the one first place counts: 1 / 61, rounded to
    // 0.0164.
    EXPECT_DOUBLE_EQ(hits[0].rrf_score, rrf({1}));
}

TEST(HybridRecall, TopKIsClampedToOneThroughTwenty) {
    std::vector<NoteRef> notes;
    for (int i = 0; i < 30; ++i) notes.push_back(note(fmt::format("semantic/n{}.md", i), "omega common"));
    // Zero is raised to one hit instead of giving an empty answer, and 50 is cut to 20. A query of
    // white space alone still finds nothing, whatever the limit.
    EXPECT_EQ(rank_notes(notes, "omega", 0).size(), 1u);
    EXPECT_EQ(rank_notes(notes, "omega", 50).size(), 20u);
    EXPECT_EQ(rank_notes(notes, "omega", 3).size(), 3u);
    EXPECT_TRUE(rank_notes(notes, "  \n ", 3).empty());
}

TEST(HybridRecall, SnippetPicksTheBestLineButNeverAHeading) {
    const auto hits = rank_notes(
        {note("semantic/s.md", "---\ntitle: S\n---\n# sigma tau\nsigma only\nsigma and tau here\n"),
         note("semantic/cr.md", "---\r\ntitle: tau sigma\r\n---\r\nbody\n")},
        "sigma tau", 6);
    ASSERT_EQ(hits.size(), 2u);
    // The heading also contains both words but is passed over, and the line with both words beats
    // the one with only "sigma".
    EXPECT_EQ(find_hit(hits, "semantic/s.md")->snippet, "sigma and tau here");
    // "---\r\n" is no front matter for the snippet: its lines may be chosen.
    EXPECT_EQ(find_hit(hits, "semantic/cr.md")->snippet, "title: tau sigma");

    // The query word stands only in the title, so no body line matches. The snippet then falls
    // back to the first line that is not blank, cut to 200 characters.
    const std::string long_line(300, 'q');
    const auto none = rank_notes({note("semantic/l.md", "---\ntitle: phi\n---\n\n" + long_line)}, "phi", 6);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].snippet, std::string(200, 'q'));
}

TEST(HybridRecall, FixtureVaultOnDisk) {
    TempDir dir;
    MemoryStore store(dir.path(), MemoryStoreOptions{dir / "none.json"});
    // A fresh store starts with a seed note. It is removed so that the hits depend only on the
    // notes put in below.
    fs::remove(store.root() / "semantic/tavro-qenta-architecture.md");
    const auto put = [&](const std::string& rel, const std::string& text) {
        fs::create_directories((store.root() / rel).parent_path());
        write_file(store.root() / rel, text);
    };
    put("semantic/rust.md", "---\ntitle: Rust 所有权\ntags: [rust]\nupdatedAt: 2026-01-03\n---\n所有权 与 借用 规则 [[生命周期]]\n");
    put("semantic/life.md", "---\ntitle: 生命周期\nupdatedAt: 2026-01-02\n---\n引用 的 作用域\n");
    put("episodic/log.md", "---\ntitle: 会议\nupdatedAt: 2026-01-01\n---\n讨论 了 发布 计划\n");

    const auto hits = hybrid_recall(store, "所有权", 6);
    // The query splits into two pairs that only the Rust note contains. The second hit comes in
    // through that note's [[生命周期]] link, and the meeting note stays out.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].rel_path, "semantic/rust.md");
    // First in both rankings gives 2 / 61, rounded to 0.0328.
    EXPECT_DOUBLE_EQ(hits[0].rrf_score, rrf({1, 1}));
    EXPECT_GT(hits[0].bm25_score, 2.5);  // terms plus the title bonus
    EXPECT_EQ(hits[0].snippet, "所有权 与 借用 规则 [[生命周期]]");
    EXPECT_EQ(hits[1].rel_path, "semantic/life.md");
    EXPECT_DOUBLE_EQ(hits[1].rrf_score, 0.008);
    EXPECT_DOUBLE_EQ(hits[1].graph_boost, 0.008);

    const Json first = serialize_recall_hit(hits[0]);
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // Comparing against a vector checks the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"relPath", "layer", "title", "tags", "snippet", "rrfScore",
                                              "bm25Score", "vectorScore", "graphBoost"}));
}

// The members are built in the order they are declared: store needs the path of dir, so dir must
// stay above it. That also makes dir the last of them to be destroyed, after the store is gone.
struct DenseVault : ::testing::Test {
    TempDir dir;
    MemoryStore store{dir.path(), MemoryStoreOptions{dir / "none.json"}};
    OllamaStandin ollama;
    tq::util::HttpClient http;
    DenseVault() {
        fs::remove(store.root() / "semantic/tavro-qenta-architecture.md");
        ollama.set_models({"all-minilm:latest", "nomic-embed-text:latest"});
    }
    void put(const std::string& rel, const std::string& text) { write_file(store.root() / rel, text); }
    // Walks requests() from the front and answers with the model of the first embedding request it
    // meets, or "" if there was none.
    std::string last_embed_model() {
        for (const auto& r : ollama.server().requests())
            if (r.path == "/api/embeddings") return Json::parse(r.body)["model"].get<std::string>();
        return "";
    }
};

TEST_F(DenseVault, BlendsDenseSimilarityIntoTheVectorScore) {
    put("semantic/a.md", "---\ntitle: Apples\n---\napples grow on trees");
    put("semantic/b.md", "---\ntitle: Boats\n---\nboats float");
    const auto plain = hybrid_recall(store, "apples trees", 6);
    // The extra slashes on the address must not spoil the request paths, as the counts below match
    // exact paths.
    const auto dense = recall_with_embeddings(ollama.base_url() + "//", "apples trees", 6, store, http);
    ASSERT_FALSE(dense.empty());
    EXPECT_EQ(dense[0].rel_path, "semantic/a.md");
    EXPECT_GT(dense[0].vector_score, find_hit(plain, "semantic/a.md")->vector_score);
    // Pattern order, not list order, picks the model.
    EXPECT_EQ(last_embed_model(), "nomic-embed-text:latest");
    // Both notes and the query were embedded; a second recall embeds only the query.
    EXPECT_EQ(ollama.count("/api/embeddings"), 3u);
    recall_with_embeddings(ollama.base_url(), "apples trees", 6, store, http);
    EXPECT_EQ(ollama.count("/api/embeddings"), 4u);
    // One listing served both recalls although the first address ended in slashes, so the chosen
    // model is remembered for either spelling.
    EXPECT_EQ(ollama.count("/api/tags"), 1u);
}

TEST_F(DenseVault, EmbedsAtMostEightNotesPerRecall) {
    for (int i = 0; i < 20; ++i) put(fmt::format("semantic/n{:02}.md", i), fmt::format("note {} text", i));
    recall_with_embeddings(ollama.base_url(), "note", 6, store, http);
    // Eight notes plus the query make nine requests. The second recall takes eight notes that have
    // no embedding yet and the query again, which makes 18.
    EXPECT_EQ(ollama.count("/api/embeddings"), 9u);
    recall_with_embeddings(ollama.base_url(), "note", 6, store, http);
    EXPECT_EQ(ollama.count("/api/embeddings"), 18u);
    const auto texts = ollama.embedded_texts();
    std::set<std::string> distinct(texts.begin(), texts.end());
    EXPECT_EQ(distinct.size(), 17u);  // the query twice, sixteen different notes
}

TEST_F(DenseVault, EngineProblemsFallBackAndAreRemembered) {
    put("semantic/a.md", "alpha beta");
    ollama.fail_with("/api/tags", 500);
    // The plain ranking is the yardstick: with the engine failing, the recall must give the same
    // number of hits and the same top vector score.
    const auto expect = hybrid_recall(store, "alpha", 6);
    for (int i = 0; i < 2; ++i) {
        const auto hits = recall_with_embeddings(ollama.base_url(), "alpha", 6, store, http);
        ASSERT_EQ(hits.size(), expect.size());
        EXPECT_DOUBLE_EQ(hits[0].vector_score, expect[0].vector_score);
    }
    // Two recalls but one listing: the failure itself is remembered, so a broken engine is not
    // asked again on each recall.
    EXPECT_EQ(ollama.count("/api/tags"), 1u);

    // Forgetting the model cache checks again; a failing embedding still answers.
    clear_embed_model_cache(store);
    // Status 0 lifts the failure, so the listing works again and the recall gets as far as the
    // embedding request that now fails.
    ollama.fail_with("/api/tags", 0);
    ollama.fail_with("/api/embeddings", 500);
    EXPECT_EQ(recall_with_embeddings(ollama.base_url(), "alpha", 6, store, http).size(), expect.size());
    EXPECT_EQ(ollama.count("/api/tags"), 2u);

    // A slow engine is given up on after its time-out.
    ollama.fail_with("/api/embeddings", 0);
    // The delay has to outlast the recall's own time-out, or the path that gives up is not
    // reached.
    ollama.set_delay(std::chrono::milliseconds(2500));
    EXPECT_EQ(recall_with_embeddings(ollama.base_url(), "alpha", 6, store, http).size(), expect.size());

    EXPECT_TRUE(recall_with_embeddings("http://127.0.0.1:1", "   ", 6, store, http).empty());
}

TEST_F(DenseVault, RecallCommandDefaultsToSixHits) {
    for (int i = 0; i < 10; ++i) put(fmt::format("semantic/n{}.md", i), "shared words");
    // With no models to choose from, the command answers from the plain ranking, so only the hit
    // limit is at stake here.
    ollama.set_models({});
    using tq::core::Args;
    auto six = memory_recall_cmd(store, http, ollama.base_url(), Args("memory_recall", {{"query", "shared"}}));
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(six->size(), 6u);
    auto two = memory_recall_cmd(store, http, ollama.base_url(),
                                 Args("memory_recall", {{"query", "shared"}, {"topK", 2}}));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    // topK has a default but query has none, so leaving the query out is an error.
    EXPECT_FALSE(memory_recall_cmd(store, http, ollama.base_url(), Args("memory_recall", {{"topK", 2}})));
}

}  // namespace
