#include "knowledge/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "knowledge/chars.hpp"
#include "knowledge/index_sync.hpp"
#include "knowledge/knowledge_db.hpp"
#include "memory/embedding_client.hpp"
#include "memory/legacy_bridge.hpp"
#include "memory/memory_store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tq::knowledge {
namespace {

constexpr size_t kSnippetChars = 160;
constexpr size_t kRerankBodyChars = 2400;
constexpr double kRrfK = 60.0;
constexpr std::chrono::milliseconds kVecBusyTimeout{5000};

double cosine(const NgramWeights& a, const NgramWeights& b) {
    if (a.empty() || b.empty()) return 0;
    const NgramWeights& small = a.size() <= b.size() ? a : b;
    const NgramWeights& large = a.size() <= b.size() ? b : a;
    double dot = 0;
    for (const auto& [gram, w] : small)
        if (auto it = large.find(gram); it != large.end()) dot += w * it->second;
    if (!(dot > 0)) return 0;
    double na = 0, nb = 0;
    for (const auto& [g, w] : a) na += w * w;
    for (const auto& [g, w] : b) nb += w * w;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

struct FtsEntry {
    size_t rank;
    std::string snippet;
};
struct VecEntry {
    size_t rank;
    double similarity;
};

std::map<std::string, FtsEntry> fts_entries(util::Db& db, const std::vector<std::string>& terms, size_t limit) {
    std::map<std::string, FtsEntry> out;
    if (terms.empty()) return out;
    std::string match;
    for (const std::string& t : terms) {
        if (!match.empty()) match += " OR ";
        match += "\"" + t + "\"";
    }
    // Ranked first by row id alone: a sort computes every selected column of
    // every matching row, and a snippet tokenises the row's whole body. The
    // snippets are then made for the rows kept only.
    auto ranked = db.prepare("SELECT rowid FROM kb_fts WHERE kb_fts MATCH ?1 ORDER BY bm25(kb_fts) LIMIT ?2");
    if (!ranked || !ranked->bind_all(match, static_cast<int64_t>(2 * limit))) return out;
    std::vector<int64_t> rowids;
    for (;;) {
        auto row = ranked->step();
        if (!row || !*row) break;
        rowids.push_back(ranked->column_int(0));
    }
    auto st = db.prepare(
        "SELECT rel_path, snippet(kb_fts, 3, '【', '】', '…', 20) FROM kb_fts WHERE kb_fts MATCH ?1 AND rowid = ?2");
    if (!st) return out;
    for (size_t i = 0; i < rowids.size(); ++i) {
        st->reset();
        if (!st->bind_all(match, rowids[i])) break;
        auto row = st->step();
        if (!row || !*row) continue;
        out.emplace(st->column_text(0), FtsEntry{i, st->column_text(1)});
    }
    return out;
}

std::map<std::string, VecEntry> dense_entries(util::Db& db, const std::vector<memory::NoteRef>& notes,
                                              std::string_view q, size_t limit) {
    std::map<std::string, VecEntry> out;
    if (!memory::ensure_embed_engine()) return out;
    auto dense = backfill_kb_dense(db, kb_documents_of(notes), BackfillLimits{nullptr, kSearchBackfillBatches});
    if (!dense || dense->empty()) return out;
    auto qv = memory::embed_texts({std::string(q)});
    if (!qv || qv->size() != 1 || qv->front().empty()) return out;
    const std::vector<float>& query = qv->front();
    float qnorm = 0;
    for (float x : query) qnorm += x * x;
    qnorm = std::sqrt(qnorm);
    if (qnorm == 0) return out;

    std::vector<std::pair<std::string, float>> scored;
    for (const auto& [rel, v] : *dense) {
        if (v.size() != query.size()) continue;
        float dot = 0, norm = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            dot += v[i] * query[i];
            norm += v[i] * v[i];
        }
        norm = std::sqrt(norm);
        if (norm == 0) continue;
        const float sim = dot / (norm * qnorm);
        if (sim >= 0.02f) scored.emplace_back(rel, sim);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < scored.size() && i < 3 * limit; ++i)
        out.emplace(scored[i].first, VecEntry{i, std::min<double>(scored[i].second, 1.0)});
    return out;
}

// Nothing when the query could not run.
std::optional<std::map<std::string, VecEntry>> vec_table_entries(util::Db& db, std::string_view q, size_t limit) {
    auto st = db.prepare("SELECT rel_path, distance FROM kb_vec WHERE embedding MATCH ?1 ORDER BY distance LIMIT ?2");
    const std::string bytes = vector_bytes(ngram_vector_256(q));
    if (!st || !st->bind_all(util::Blob{bytes}, static_cast<int64_t>(3 * limit))) return std::nullopt;
    std::map<std::string, VecEntry> out;
    for (size_t i = 0;; ++i) {
        auto row = st->step();
        if (!row) return i == 0 ? std::nullopt : std::optional(std::move(out));
        if (!*row) break;
        const double sim = std::clamp(1.0 - st->column_double(1), 0.0, 1.0);
        if (!(sim >= 0.05)) continue;  // also drops NaN from an all-zero query
        out.emplace(st->column_text(0), VecEntry{i, sim});
    }
    return out;
}

std::map<std::string, VecEntry> overlap_entries(const std::vector<memory::NoteRef>& notes, std::string_view q) {
    std::map<std::string, VecEntry> out;
    const NgramWeights qw = ngram_weights(q);
    std::vector<std::pair<std::string, double>> scored;
    for (const memory::NoteRef& note : notes)
        if (auto s = score_note_overlap(qw, kb_document_of(*note))) scored.push_back(std::move(*s));
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < scored.size(); ++i) out.emplace(scored[i].first, VecEntry{i, scored[i].second});
    return out;
}

// Terms of the lexical re-ranking: pairs of adjacent characters of longer
// words, short words whole; sorted, unique.
std::vector<std::u32string> rerank_terms(std::string_view q) {
    std::vector<std::u32string> terms;
    for (std::u32string piece : split_white(to_u32(util::to_lower_unicode(q)))) {
        size_t b = 0, e = piece.size();
        while (b < e && !is_word_char(piece[b])) ++b;
        while (e > b && !is_word_char(piece[e - 1])) --e;
        piece = piece.substr(b, e - b);
        if (piece.empty()) continue;
        if (piece.size() >= 3) {
            for (size_t i = 0; i + 1 < piece.size(); ++i) terms.push_back(piece.substr(i, 2));
        } else {
            terms.push_back(piece);
        }
    }
    std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return to_utf8(a) < to_utf8(b); });
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    return terms;
}

double lexical_score(const std::vector<std::u32string>& terms, std::string_view q_lower_trimmed,
                     const std::string& text_utf8) {
    if (terms.empty()) return 0;
    const std::u32string text = to_u32(text_utf8);
    size_t m = 0, first = SIZE_MAX, last_end = 0;
    for (const std::u32string& t : terms) {
        const size_t at = text.find(t);
        if (at == std::u32string::npos) continue;
        ++m;
        first = std::min(first, at);
        last_end = std::max(last_end, at + t.size());
    }
    const double coverage = static_cast<double>(m) / static_cast<double>(terms.size());
    const double phrase = text_utf8.find(q_lower_trimmed) != std::string::npos ? 0.25 : 0.0;
    double proximity = 0;
    if (m >= 2) {
        const double span = std::max<double>(1.0, static_cast<double>(last_end - first));
        proximity = 1.0 / (1.0 + span / 64.0);
    } else if (m == 1) {
        proximity = 0.6;
    }
    double early = 0;
    if (m >= 1)
        early = 0.12 * std::max(0.0, 1.0 - static_cast<double>(first) /
                                              static_cast<double>(std::max<size_t>(text.size(), 1)));
    return 0.35 * (0.45 * coverage + phrase + 0.18 * proximity + early);
}

// The notes of one generation of the memory store, kept until the store
// changes: a search of an unchanged store neither reloads them nor looks at
// the index bookkeeping. Their knowledge documents are made when wanted and
// not kept, since a second copy of every note's text would nearly double
// what the notes cost in memory.
struct DocSet {
    uint64_t generation = 0;
    std::vector<memory::NoteRef> notes;
    // Positions in `notes` in relPath order, to look notes up by path
    // without a hash node per note.
    std::vector<uint32_t> by_path;

    void index_paths() {
        by_path.resize(notes.size());
        for (size_t i = 0; i < notes.size(); ++i) by_path[i] = static_cast<uint32_t>(i);
        std::sort(by_path.begin(), by_path.end(),
                  [&](uint32_t a, uint32_t b) { return notes[a]->summary.rel_path < notes[b]->summary.rel_path; });
    }
    std::optional<size_t> find(std::string_view rel) const {
        auto it = std::lower_bound(by_path.begin(), by_path.end(), rel,
                                   [&](uint32_t at, std::string_view r) { return notes[at]->summary.rel_path < r; });
        if (it == by_path.end() || notes[*it]->summary.rel_path != rel) return std::nullopt;
        return *it;
    }
};

std::mutex g_docs_mutex;
std::shared_ptr<const DocSet> g_docs;

std::shared_ptr<const DocSet> current_docs(memory::MemoryStore& store) {
    {
        // Asks for the generation alone first: the list itself is copied
        // only when the documents must be rebuilt.
        const uint64_t generation = memory::refresh_memory_notes(store);
        std::lock_guard lock(g_docs_mutex);
        if (g_docs && g_docs->generation == generation) return g_docs;
    }
    auto set = std::make_shared<DocSet>();
    set->notes = memory::load_memory_notes(store, &set->generation);
    set->index_paths();
    std::lock_guard lock(g_docs_mutex);
    g_docs = set;
    return set;
}

// Names one generation of the notes for the index bookkeeping: the random
// part keeps another process's generation numbers from matching.
std::string list_version(uint64_t generation) {
    static const uint64_t process_tag = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }();
    return fmt::format("{:016x}-{}", process_tag, generation);
}

// One sync at a time in this process: a search that finds the index behind
// while another sync (the start-up warm-up, most often) is writing waits for
// it and then usually finds nothing left to do, instead of queueing on
// SQLite's write lock and failing at its busy timeout.
std::mutex g_sync_mutex;

// Brings the index in step with the notes of `set` and answers whether
// kb_vec may be queried. When another connection holds the write lock past
// the busy timeout, the index is answered from as last committed, without
// kb_vec (whose rows may lag): the n-gram overlap of the current notes
// stands in.
Result<bool> ensure_index(util::Db& db, const DocSet& set, const std::string& version) {
    if (auto current = kb_index_current(db, version)) return *current;
    std::lock_guard lock(g_sync_mutex);
    if (auto current = kb_index_current(db, version)) return *current;
    auto synced = sync_kb_index(db, kb_documents_of(set.notes), version);
    if (!synced && synced.error().starts_with(kSyncLockFailed)) return false;
    return synced;
}

struct Candidate {
    size_t note;                     // in the document set
    const std::string* fts_snippet;  // none when full-text did not find it
    double fused;
    KnowledgeDoc doc;                // made for the kept candidates only
    double final_score = 0;
};

}  // namespace

std::vector<std::string> fts_match_query(std::string_view query) {
    std::vector<std::string> terms;
    for (const std::u32string& piece : split_white(to_u32(query))) {
        std::u32string cleaned;
        for (char32_t c : piece)
            if (c != U'"') cleaned.push_back(c);
        std::string t = util::trim(to_utf8(cleaned));
        if (!t.empty()) terms.push_back(std::move(t));
    }
    return terms;
}

NgramWeights ngram_weights(std::string_view text) {
    std::vector<std::string> chars;
    std::vector<bool> cjk;
    for (char32_t c : to_u32(util::to_lower_unicode(text))) {
        if (!is_word_char(c)) continue;
        chars.push_back(to_utf8(std::u32string_view(&c, 1)));
        cjk.push_back(is_cjk(c));
    }
    NgramWeights w;
    const size_t n = chars.size();
    for (size_t i = 0; i < n; ++i)
        if (cjk[i]) w[chars[i]] += 0.6;
    for (size_t i = 0; i + 1 < n; ++i) w[chars[i] + chars[i + 1]] += 1.4;
    for (size_t i = 0; i + 2 < n; ++i) w[chars[i] + chars[i + 1] + chars[i + 2]] += 1.8;
    return w;
}

NgramVector ngram_vector_256(std::string_view text) {
    // Same buckets as hashing every gram of ngram_weights, without building
    // the gram map: the weights of a bucket are summed in double precision.
    struct Char {
        std::array<unsigned char, 4> bytes;
        uint8_t len;
        bool cjk;
    };
    std::vector<Char> chars;
    for (char32_t c : to_u32(util::to_lower_unicode(text))) {
        if (!is_word_char(c)) continue;
        std::string enc;
        util::append_utf8(enc, c);
        // A code point is at most four bytes; the bound also tells the
        // optimiser so, which a plain copy does not.
        Char ch{{}, 0, is_cjk(c)};
        for (char b : enc)
            if (ch.len < ch.bytes.size()) ch.bytes[ch.len++] = static_cast<unsigned char>(b);
        chars.push_back(ch);
    }
    auto hash = [&](uint8_t h, const Char& ch) {
        for (uint8_t i = 0; i < ch.len; ++i) h = static_cast<uint8_t>((h ^ ch.bytes[i]) * 179u);
        return h;
    };
    std::array<double, 256> acc{};
    const size_t n = chars.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t h1 = hash(37, chars[i]);
        if (chars[i].cjk) acc[h1] += 0.6;
        if (i + 1 < n) {
            const uint8_t h2 = hash(h1, chars[i + 1]);
            acc[h2] += 1.4;
            if (i + 2 < n) acc[hash(h2, chars[i + 2])] += 1.8;
        }
    }
    NgramVector v{};
    float sum = 0;
    for (size_t b = 0; b < v.size(); ++b) {
        v[b] = static_cast<float>(acc[b]);
        sum += v[b] * v[b];
    }
    if (sum > 0) {
        const float norm = std::sqrt(sum);
        for (float& x : v) x /= norm;
    }
    return v;
}

std::optional<std::pair<std::string, double>> score_note_overlap(const NgramWeights& query, const KnowledgeDoc& doc) {
    const double a = cosine(query, ngram_weights(doc.title + " " + doc.tags));
    const double b = cosine(query, ngram_weights(util::take_chars(doc.body, kRerankBodyChars)));
    const double score = std::max(0.65 * a + 0.35 * b, b);
    if (score < 0.08) return std::nullopt;
    return std::make_pair(doc.rel_path, score);
}

double recency_factor(std::string_view updated_at) {
    auto t = util::parse_rfc3339(updated_at);
    if (!t) return 1.0;
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(util::now() - *t).count();
    const int64_t hours = std::max<int64_t>(0, secs / 3600);
    return 1.0 + 0.15 * std::exp(-static_cast<double>(hours) / 24.0 / 30.0);
}

namespace {

struct Rankings {
    std::map<std::string, FtsEntry> fts;
    std::map<std::string, VecEntry> vecs;
};

// The full-text ranking and one vector ranking: the engine's when `dense`
// gives one, else kb_vec's when `vec_wanted`; the n-gram overlap is the
// caller's.
template <class Dense>
Rankings index_rankings(util::Db& db, const std::filesystem::path& data_dir, const std::string& q, size_t limit,
                        bool vec_wanted, Dense&& dense) {
    // The kb_vec query reads every stored vector: it runs on a read-only
    // connection of its own beside the full-text ranking, and its answer is
    // taken, as before, only when the embedding engine gives none.
    std::optional<std::map<std::string, VecEntry>> vec_scan;
    std::jthread vec_job;
    if (vec_wanted)
        vec_job = std::jthread([&] {
            util::OpenFlags flags;
            flags.read_only = true;
            auto own = util::Db::open((data_dir / "knowledge.db").string(), flags);
            if (!own) return;
            (void)own->busy_timeout(kVecBusyTimeout);
            vec_scan = vec_table_entries(*own, q, limit);
        });
    Rankings r;
    r.fts = fts_entries(db, fts_match_query(q), limit);
    r.vecs = dense();
    if (vec_job.joinable()) vec_job.join();
    if (r.vecs.empty() && vec_wanted) {
        // When the own connection could not run it, the query runs on this one.
        if (!vec_scan) vec_scan = vec_table_entries(db, q, limit);
        if (vec_scan) r.vecs = std::move(*vec_scan);
    }
    return r;
}

// The hits of the rankings among the notes of `set` (each ranked note must
// be there), fused, weighted by age and re-ranked lexically.
std::vector<KnowledgeHit> rank_hits(const DocSet& set, const Rankings& r, const std::string& q, size_t L) {
    const std::vector<memory::NoteRef>& notes = set.notes;
    // Candidates in note order, as ties of the fused score keep it.
    std::vector<size_t> picked;
    auto pick = [&](const std::string& rel) {
        if (auto at = set.find(rel)) picked.push_back(*at);
    };
    for (const auto& [rel, e] : r.fts) pick(rel);
    for (const auto& [rel, e] : r.vecs) pick(rel);
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    std::vector<Candidate> cands;
    for (size_t at : picked) {
        const memory::MemoryNoteSummary& s = notes[at]->summary;
        auto f = r.fts.find(s.rel_path);
        auto v = r.vecs.find(s.rel_path);
        if (f == r.fts.end() && v == r.vecs.end()) continue;
        double fused = 0;
        if (f != r.fts.end()) fused += 1.0 / (static_cast<double>(f->second.rank) + kRrfK);
        if (v != r.vecs.end())
            fused += (0.85 + 0.4 * std::min(v->second.similarity, 1.0)) / (static_cast<double>(v->second.rank) + kRrfK);
        fused *= recency_factor(s.updated_at);
        cands.push_back({at, f != r.fts.end() ? &f->second.snippet : nullptr, fused, {}});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.fused > b.fused; });
    if (cands.size() > 3 * L) cands.resize(3 * L);
    if (cands.empty()) return {};
    for (Candidate& c : cands) c.doc = kb_document_of(*notes[c.note]);

    const double top = std::max(cands.front().fused, 1e-9);
    const std::vector<std::u32string> terms = rerank_terms(q);
    const std::string q_lower = util::trim(util::to_lower_unicode(q));
    for (Candidate& c : cands) {
        const std::string text = util::to_lower_unicode(c.doc.title) + " " +
                                 util::to_lower_unicode(util::take_chars(c.doc.body, kRerankBodyChars));
        c.final_score = 0.65 * c.fused / top + lexical_score(terms, q_lower, text);
    }
    std::stable_sort(cands.begin(), cands.end(),
                     [](const auto& a, const auto& b) { return a.final_score > b.final_score; });

    std::vector<KnowledgeHit> hits;
    for (size_t i = 0; i < cands.size() && i < L; ++i)
        hits.push_back(
            {cands[i].doc.rel_path, cands[i].doc.title, cands[i].doc.tags,
             cands[i].fts_snippet ? *cands[i].fts_snippet : util::take_chars(cands[i].doc.body, kSnippetChars),
             -cands[i].fused});
    return hits;
}

// Before the store has first walked its notes (a walk of many notes takes
// seconds, and the start-up warm-up holds the store for it), a search is
// answered from the index an earlier run left, when the folder still holds
// exactly the notes it was synced with: only the files are listed, and only
// the ranked notes read. Nothing when that cannot give the answer the
// loaded notes would (the index is behind, a note changed while read, an
// embedding engine ranks, or the n-gram overlap of every note is needed).
std::optional<std::vector<KnowledgeHit>> search_unloaded(util::Db& db, const std::filesystem::path& data_dir,
                                                         const memory::MemoryStore& store, const std::string& q,
                                                         size_t L, SearchSources sources) {
    if (!sources.vec_table || (sources.dense && memory::ensure_embed_engine())) return std::nullopt;
    const std::vector<memory::NoteFileStat> files = memory::stat_memory_notes(store);
    const std::vector<memory::NoteRef> legacy = memory::read_legacy_notes(store.legacy_file());
    std::vector<IndexedNote> listed;
    listed.reserve(files.size() + legacy.size());
    for (const memory::NoteFileStat& f : files) listed.push_back({f.rel_path, f.size, f.mtime_ms});
    for (const memory::NoteRef& n : legacy)
        listed.push_back({n->summary.rel_path, static_cast<int64_t>(n->content.size()), n->mtime_ms});
    if (kb_index_matches(db, listed) != true) return std::nullopt;

    const Rankings r = index_rankings(db, data_dir, q, L, true, [] { return std::map<std::string, VecEntry>{}; });
    if (r.vecs.empty()) return std::nullopt;

    std::unordered_map<std::string_view, const IndexedNote*> by_path;
    for (const IndexedNote& n : listed) by_path.emplace(n.rel_path, &n);
    std::unordered_map<std::string_view, memory::NoteRef> legacy_by_path;
    for (const memory::NoteRef& n : legacy) legacy_by_path.emplace(n->summary.rel_path, n);
    DocSet set;
    auto add = [&](const std::string& rel) {
        auto listed_at = by_path.find(rel);
        if (listed_at == by_path.end()) return false;
        memory::NoteRef note;
        if (auto it = legacy_by_path.find(rel); it != legacy_by_path.end()) {
            note = it->second;
        } else {
            auto read = memory::read_memory_note_file(store, rel);
            if (!read) return false;
            note = std::move(*read);
        }
        const IndexedNote& was = *listed_at->second;
        if (static_cast<int64_t>(note->content.size()) != was.size || note->mtime_ms != was.mtime_ms) return false;
        set.notes.push_back(std::move(note));
        return true;
    };
    std::set<std::string_view> ranked;
    for (const auto& [rel, e] : r.fts) ranked.insert(rel);
    for (const auto& [rel, e] : r.vecs) ranked.insert(rel);
    for (std::string_view rel : ranked)
        if (!add(std::string(rel))) return std::nullopt;
    // The store's order of its notes, which ties of the fused score keep.
    memory::sort_notes(set.notes);
    set.index_paths();
    return rank_hits(set, r, q, L);
}

}  // namespace

Result<std::vector<KnowledgeHit>> search_knowledge_base(const std::filesystem::path& data_dir,
                                                        memory::MemoryStore& store, std::string_view query,
                                                        uint64_t limit, SearchSources sources) {
    util::Db db = TRY(open_knowledge_db(data_dir));
    const std::string q = util::trim(query);
    const size_t L = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, kMaxHits));
    if (!q.empty() && !store.walked())
        if (auto hits = search_unloaded(db, data_dir, store, q, L, sources)) return std::move(*hits);

    const std::shared_ptr<const DocSet> doc_set = current_docs(store);
    const std::vector<memory::NoteRef>& notes = doc_set->notes;
    const std::optional<bool> vec_in_use = TRY(ensure_index(db, *doc_set, list_version(doc_set->generation)));
    if (q.empty()) return std::vector<KnowledgeHit>{};

    Rankings r = index_rankings(db, data_dir, q, L, *vec_in_use && sources.vec_table, [&] {
        return sources.dense ? dense_entries(db, notes, q, L) : std::map<std::string, VecEntry>{};
    });
    if (r.vecs.empty()) r.vecs = overlap_entries(notes, q);
    return rank_hits(*doc_set, r, q, L);
}

void warm_knowledge_search(const std::filesystem::path& data_dir, memory::MemoryStore& store) {
    auto db = open_knowledge_db(data_dir);
    if (!db) return;
    const std::shared_ptr<const DocSet> doc_set = current_docs(store);
    (void)ensure_index(*db, *doc_set, list_version(doc_set->generation));
}

nlohmann::ordered_json serialize_hits(const std::vector<KnowledgeHit>& hits) {
    auto out = nlohmann::ordered_json::array();
    for (const KnowledgeHit& h : hits) {
        nlohmann::ordered_json o;
        o["relPath"] = h.rel_path;
        o["title"] = h.title;
        o["tags"] = h.tags;
        o["snippet"] = h.snippet;
        o["rank"] = h.rank;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace tq::knowledge
