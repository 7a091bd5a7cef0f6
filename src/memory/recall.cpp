/*
 * Scores the notes of a snapshot against a query twice, by term statistics and by vector
 * similarity, turns both orders into rank scores, and lifts notes that the leading ones link to.
 * The plain path loads a snapshot and ranks it. The embedding path first settles on a model,
 * embeds the query, collects note vectors from the store's cache or from the engine, and then
 * hands them to the same ranking. If no model or no query vector is found, it drops to the plain
 * path, so the caller gets a list and not an error. Engine requests run outside the store's read
 * and write callbacks.
 */
#include "memory/recall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::memory {
namespace {

using namespace std::chrono_literals;

// Limits what repetition can add: in a note of average length one occurrence is worth 1.0 idf, ten
// are worth 10 * 2.5 / 11.5 = 2.17 idf, and no count reaches 2.5.
constexpr double kK1 = 1.5;
// Weight of the note length: at twice the average the length factor is 0.25 + 0.75 * 2 = 1.75, so
// one occurrence is worth 2.5 / (1 + 1.5 * 1.75) = 0.69 idf.
constexpr double kB = 0.75;
constexpr double kTitleBonus = 2.5;
// Flattens the ranks so that agreement counts more than a single win: rank 60 in both lists gives
// 2 / 120 = 0.0167, just above rank 1 in one list, 1 / 61 = 0.0164.
constexpr double kRrfK = 60.0;
constexpr double kVectorThreshold = 0.05;
constexpr size_t kBoostSources = 3;
// About half of what a first rank in one list is worth (0.0164).
constexpr double kLinkBonus = 0.008;
constexpr size_t kSnippetChars = 200;
constexpr auto kModelCheckTimeout = 600ms;
constexpr auto kEmbedTimeout = 1800ms;
constexpr auto kModelFresh = 120s;
// A missing model is asked for again sooner than a found one, so a model installed meanwhile is
// noticed within a minute.
constexpr auto kNoModelFresh = 60s;
// Bounds the delay of one recall. The cache fills over several: 20 unseen notes need three recalls
// (8, 8 and 4) when every request succeeds.
constexpr size_t kNoteEmbedsPerRecall = 8;
constexpr size_t kEmbedParallel = 4;
constexpr size_t kEmbedTextChars = 1500;
constexpr std::string_view kModelPatterns[] = {"bge-m3", "nomic-embed", "mxbai-embed", "embed",
                                               "minilm"};

// Descending over the total order of doubles (NaN sorts as a value, not as chaos).
int64_t total_order_key(double d) {
    // For a negative number the mask becomes all ones below the sign bit, which reverses the order
    // of the magnitudes, so -2.0 sorts below -1.0; for a positive one the mask is 0 and the bits
    // stay. The integers then compare like the doubles, and sorting keeps a strict order even with
    // NaN.
    auto k = std::bit_cast<int64_t>(d);
    k ^= static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
    return k;
}

double round_to(double x, double scale) { return std::round(x * scale) / scale; }

std::string trim_base(std::string_view base) {
    // The trimmed form is also the model cache key, so addresses that differ only in trailing
    // slashes share one entry.
    std::string b = util::trim(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

// Returns note indexes, not scores: {0.2, 0.9, 0.2} gives {1, 0, 2}. The stable sort keeps equal
// scores in note order, which makes the ranks repeatable.
std::vector<size_t> sorted_desc(const std::vector<double>& scores) {
    std::vector<size_t> order(scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return total_order_key(scores[a]) > total_order_key(scores[b]);
    });
    return order;
}

std::string make_snippet(std::string_view content, const std::vector<std::string>& query_terms) {
    std::string_view text = content;
    if (content.size() > 3 && content.starts_with("---\n")) {
        // The search starts after the opening fence. Without a closing fence the whole content
        // stays in play; with one, the text resumes behind its newline and three dashes.
        const size_t end = content.find("\n---", 4);
        if (end != std::string_view::npos) text = content.substr(end + 4);
    }
    size_t best_score = 0;
    std::string best;
    for (const std::string& raw : util::split(text, "\n")) {
        const std::string_view line = util::trim_view(raw);
        if (line.empty() || line.front() == '#') continue;
        const std::string lower = util::to_lower_unicode(line);
        size_t score = 0;
        // Terms match as substrings, so one may hit inside a longer word. A line's score is the
        // number of query terms it holds, not how often they occur in it.
        for (const std::string& t : query_terms)
            if (lower.find(t) != std::string::npos) ++score;
        // Strictly greater, so the first of several equally good lines is kept.
        if (score > best_score) {
            best_score = score;
            best = std::string(line);
        }
    }
    if (best_score > 0) return util::take_chars(best, kSnippetChars);
    // No line holds a term, as when a note matched by title, vector or link only: show the start
    // of the body.
    return util::take_chars(util::trim_view(text), kSnippetChars);
}

std::optional<std::string> pick_recall_model(const std::string& base, const util::HttpClient& http) {
    util::HttpRequest req;
    req.url = base + "/api/tags";
    req.reach = util::Reach::UserConfigured;  // the local engine's address in the settings
    req.total_timeout = kModelCheckTimeout;
    auto res = http.send(req);
    // A failed request, an error status and an unusable body all end as "no model"; the caller
    // does not learn which it was.
    if (!res || res->status < 200 || res->status > 299) return std::nullopt;
    auto body = json::parse(res->body);
    if (!body || !body->is_object()) return std::nullopt;
    auto models = body->find("models");
    if (models == body->end() || !models->is_array()) return std::nullopt;
    // Patterns run outside and models inside, so the order of the patterns decides, not the
    // engine's listing: with "all-minilm" listed before "bge-m3", the latter is picked. The name
    // is returned in its own spelling, since only the comparison is in lower case.
    for (std::string_view pattern : kModelPatterns) {
        for (const Json& m : *models) {
            if (!m.is_object()) continue;
            auto name = m.find("name");
            if (name == m.end() || !name->is_string()) continue;
            const auto& text = name->get_ref<const std::string&>();
            if (util::to_lower_unicode(text).find(pattern) != std::string::npos) return text;
        }
    }
    return std::nullopt;
}

// The model cache's fresh answer for `base`: a model, "no model", or nothing
// when a new check is due.
std::optional<std::optional<std::string>> cached_model(const MemoryStore& store,
                                                       const std::string& base) {
    // A steady clock, so setting the system time neither expires an answer nor prolongs it.
    const auto now = std::chrono::steady_clock::now();
    return store.read([&](const MemoryCache& c) -> std::optional<std::optional<std::string>> {
        auto it = c.model_cache.find(base);
        if (it == c.model_cache.end()) return std::nullopt;
        const auto fresh_for = it->second.model ? kModelFresh : kNoModelFresh;
        if (now - it->second.checked_at >= fresh_for) return std::nullopt;
        // Wrapped once more on return: a stored "no model" comes back as a filled outer optional
        // with an empty inner one, and so is not taken for a missing entry.
        return it->second.model;
    });
}

}  // namespace

RecallHit build_recall_hit(const FusedEntry& entry,
                           const std::unordered_map<size_t, double>& boosts,
                           const std::vector<NoteRef>& snapshot,
                           const std::vector<std::string>& query_terms) {
    // `entry.note` must be a valid index into this very snapshot; it is not checked.
    const MemoryNote& note = *snapshot[entry.note];
    auto b = boosts.find(entry.note);
    const double boost = b == boosts.end() ? 0.0 : b->second;
    RecallHit hit;
    hit.rel_path = note.summary.rel_path;
    hit.layer = note.summary.layer;
    hit.title = note.summary.title;
    hit.tags = note.summary.tags;
    hit.snippet = make_snippet(note.content, query_terms);
    // Summed and rounded exactly as in the sort of `rank_notes`, so the score shown is the one the
    // order rests on.
    hit.rrf_score = round_to(entry.fused + boost, 10000.0);
    // Stays 0 for a note that did not pass the term list, as the vector score does below its
    // threshold; a note brought in by links alone shows both as 0.
    hit.bm25_score = round_to(entry.bm25, 1000.0);
    hit.vector_score = round_to(entry.vector, 1000.0);
    hit.graph_boost = boost;
    return hit;
}

std::vector<RecallHit> rank_notes(const std::vector<NoteRef>& snapshot, std::string_view query,
                                  uint32_t top_k, const DenseInput* dense) {
    const std::string q = util::trim(query);
    if (q.empty() || snapshot.empty()) return {};
    const std::vector<std::string> q_terms = tokenize_terms(q);
    const HashVector q_vec = hash_terms_256(q_terms);
    const std::string q_lower = util::to_lower_unicode(q);
    const size_t n = snapshot.size();

    // Each query term's count in each note, looked up once (by query
    // position, so a repeated term counts as often as it is repeated); only
    // the query's terms need a document frequency.
    const size_t m = q_terms.size();
    // A flat table with one row per note: the count of term j in note i is at i * m + j.
    std::vector<uint32_t> counts(n * m, 0);
    std::vector<size_t> df(m, 0);
    size_t total_terms = 0;
    for (size_t i = 0; i < n; ++i) {
        const MemoryNote& note = *snapshot[i];
        total_terms += note.terms.total();
        for (size_t j = 0; j < m; ++j) {
            const uint32_t count = note.terms.count(q_terms[j]);
            if (count == 0) continue;
            counts[i * m + j] = count;
            ++df[j];
        }
    }
    // At least 1, so the division by it below holds even when all notes are empty.
    const double avgdl =
        std::max(static_cast<double>(total_terms) / static_cast<double>(n), 1.0);
    std::vector<double> idf(m);
    for (size_t j = 0; j < m; ++j) {
        const double d = static_cast<double>(df[j]);
        // Rare terms weigh more: among 10 notes a term found in one gets ln(1 + 9.5 / 1.5) = 1.99,
        // a term found in all ln(1 + 0.5 / 10.5) = 0.05. The added 1 keeps the weight above zero
        // for common terms.
        idf[j] = std::log(1.0 + (static_cast<double>(n) - d + 0.5) / (d + 0.5));
    }

    std::vector<double> bm25(n, 0.0), vec(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const MemoryNote& note = *snapshot[i];
        const double dl = static_cast<double>(note.terms.total());
        double score = 0.0;
        for (size_t j = 0; j < m; ++j) {
            if (counts[i * m + j] == 0) continue;
            const double tf = counts[i * m + j];
            score += idf[j] * tf * (kK1 + 1.0) / (tf + kK1 * (1.0 - kB + kB * dl / avgdl));
        }
        // The whole query must occur in the title, not just its terms. The bonus alone makes the
        // score positive, so such a note enters the term list even without a term match.
        if (note.lower_title().find(q_lower) != std::string::npos)
            score += kTitleBonus;
        bm25[i] = score;

        double v = note.terms.dot(q_vec);
        if (dense) {
            auto it = dense->notes.find(note.summary.rel_path);
            if (it != dense->notes.end()) {
                // Vectors of different lengths cannot be compared, so c stays 0 and a positive
                // hashed score stands.
                double c = 0.0;
                if (it->second.size() == dense->query.size())
                    for (size_t j = 0; j < it->second.size(); ++j)
                        c += static_cast<double>(it->second[j]) * static_cast<double>(dense->query[j]);
                // Dense similarity can lift a score but not lower it: v = 0.4 with c = 0.8 becomes
                // 0.7, with c = 0.2 the blend is 0.25 and 0.4 stays. `fmax` also drops a NaN from
                // the blend.
                v = std::fmax(v, 0.25 * v + 0.75 * c);
            }
        }
        vec[i] = v;
    }

    // Reciprocal-rank fusion; every entry takes a rank, passing or not.
    std::vector<FusedEntry> fused(n);
    std::vector<bool> in_fused(n, false);
    for (size_t i = 0; i < n; ++i) fused[i].note = i;
    const std::vector<size_t> by_bm25 = sorted_desc(bm25);
    for (size_t r = 0; r < n; ++r) {
        const size_t i = by_bm25[r];
        if (bm25[i] > 0.0) {
            // Ranks count from 1 here, so the best note adds 1 / 61.
            fused[i].fused += 1.0 / (kRrfK + static_cast<double>(r + 1));
            fused[i].bm25 = bm25[i];
            in_fused[i] = true;
        }
    }
    const std::vector<size_t> by_vec = sorted_desc(vec);
    for (size_t r = 0; r < n; ++r) {
        const size_t i = by_vec[r];
        if (vec[i] > kVectorThreshold) {
            fused[i].fused += 1.0 / (kRrfK + static_cast<double>(r + 1));
            fused[i].vector = vec[i];
            in_fused[i] = true;
        }
    }

    // Graph boost from the links of the three best fused notes.
    std::unordered_map<std::string_view, size_t> by_name;
    // The keys are views, not copies: the text behind the titles and aliases must outlive this
    // map.
    by_name.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Titles and aliases share one set of names, and a later note takes over a name an earlier
        // one had.
        by_name[snapshot[i]->lower_title()] = i;
        for (size_t a = 0; a < snapshot[i]->summary.aliases.size(); ++a) by_name[snapshot[i]->lower_alias(a)] = i;
    }
    std::vector<size_t> best;
    for (size_t i = 0; i < n; ++i)
        if (in_fused[i]) best.push_back(i);
    std::stable_sort(best.begin(), best.end(),
                     [&](size_t a, size_t b) { return fused[a].fused > fused[b].fused; });
    if (best.size() > kBoostSources) best.resize(kBoostSources);
    std::unordered_map<size_t, double> boosts;
    for (size_t src : best) {
        for (const std::string& link : snapshot[src]->summary.links) {
            auto it = by_name.find(util::to_lower_unicode(link));
            // Links to unknown names and to the note itself earn nothing.
            if (it == by_name.end() || it->second == src) continue;
            // Bonuses add up: a note linked from two of the sources gains 0.016.
            boosts[it->second] += kLinkBonus;
            // A linked note joins the results even if it matched the query in neither list.
            in_fused[it->second] = true;
        }
    }

    // Hits (and their snippets) are built for the answered notes only; the
    // order is the one of the rounded scores, ties in note order.
    std::vector<std::pair<size_t, double>> ranked;
    for (size_t i = 0; i < n; ++i) {
        if (!in_fused[i]) continue;
        auto b = boosts.find(i);
        // Rounding can create ties: ranks 60 and 61 in one list give 0.00833 and 0.00826, both
        // 0.0083, and then note order decides.
        ranked.emplace_back(i, round_to(fused[i].fused + (b == boosts.end() ? 0.0 : b->second), 10000.0));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // A request for 0 hits is answered with one, and one above the maximum is cut to it.
    const size_t limit = top_k == 0 ? 1 : std::min<uint32_t>(top_k, kMaxRecallHits);
    if (ranked.size() > limit) ranked.resize(limit);
    std::vector<RecallHit> hits;
    hits.reserve(ranked.size());
    for (const auto& [i, score] : ranked) hits.push_back(build_recall_hit(fused[i], boosts, snapshot, q_terms));
    return hits;
}

std::vector<RecallHit> hybrid_recall(MemoryStore& store, std::string_view query, uint32_t top_k,
                                     const DenseInput* dense) {
    const std::string q = util::trim(query);
    // Checked before loading, so a blank query does not touch the notes.
    if (q.empty()) return {};
    return rank_notes(load_memory_notes(store), q, top_k, dense);
}

std::optional<std::vector<float>> embed_query(std::string_view base, std::string_view model,
                                              std::string_view text,
                                              const util::HttpClient& http) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = trim_base(base) + "/api/embeddings";
    req.reach = util::Reach::UserConfigured;  // the local engine's address in the settings
    req.headers = {{"Content-Type", "application/json"}};
    Json body = Json::object();
    body["model"] = std::string(model);
    body["prompt"] = std::string(text);
    req.body = json::write_compact(body);
    req.total_timeout = kEmbedTimeout;
    auto res = http.send(req);
    if (!res || res->status < 200 || res->status > 299) return std::nullopt;
    auto parsed = json::parse(res->body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto emb = parsed->find("embedding");
    if (emb == parsed->end() || !emb->is_array()) return std::nullopt;
    std::vector<float> v;
    // Elements that are not numbers are skipped; an array without a number counts as no embedding.
    for (const Json& x : *emb)
        if (x.is_number()) v.push_back(x.get<float>());
    if (v.empty()) return std::nullopt;
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    const float norm = std::sqrt(sum);
    // Scaling to length 1 lets the ranking use a plain dot product as the cosine: {3, 4} becomes
    // {0.6, 0.8}. A vector of almost no length is left as it is, since dividing by its norm would
    // fail or blow it up.
    if (norm > 0.000001f)
        for (float& x : v) x /= norm;
    return v;
}

std::vector<RecallHit> recall_with_embeddings(std::string_view base_in, std::string_view query,
                                              uint32_t top_k, MemoryStore& store,
                                              const util::HttpClient& http) {
    const std::string q = util::trim(query);
    if (q.empty()) return {};
    const std::string base = trim_base(base_in);

    std::optional<std::string> model;
    if (auto cached = cached_model(store, base)) {
        model = *cached;
    } else {
        model = pick_recall_model(base, http);
        const auto now = std::chrono::steady_clock::now();
        // "No model" is stored too, so an engine that is down does not cost the check timeout on
        // each recall. The time is taken after the check, so a slow answer still gets its full
        // period.
        store.write([&](MemoryCache& c) { c.model_cache[base] = ModelChoice{now, model}; });
    }
    if (!model) return hybrid_recall(store, q, top_k);

    // The query goes first: if it cannot be embedded, note vectors would be of no use and none are
    // requested.
    auto query_vec = embed_query(base, *model, q, http);
    if (!query_vec) return hybrid_recall(store, q, top_k);

    const std::vector<NoteRef> snapshot = load_memory_notes(store);
    DenseInput dense;
    dense.query = std::move(*query_vec);
    struct Pending {
        DenseKey key;
        std::string text;
        std::optional<std::vector<float>> vector;
    };
    std::vector<Pending> pending;
    // Only looks up and collects here; the slow requests wait until the read has ended.
    store.read([&](const MemoryCache& c) {
        for (const NoteRef& note : snapshot) {
            // The modification time and the model are part of the key, so an edited note or
            // another model misses the cache and is embedded anew.
            DenseKey key{note->summary.rel_path, note->mtime_ms, *model};
            if (auto it = c.dense_cache.find(key); it != c.dense_cache.end()) {
                dense.notes[note->summary.rel_path] = it->second;
            } else if (pending.size() < kNoteEmbedsPerRecall) {
                std::string text = util::take_chars(
                    fmt::format("{} {}", note->summary.title, note->content), kEmbedTextChars);
                pending.push_back({std::move(key), std::move(text), std::nullopt});
            }
        }
    });

    if (!pending.empty()) {
        // Hands each index to one worker only. The workers write to different elements and
        // `pending` does not grow meanwhile, so no lock is needed.
        std::atomic<size_t> next{0};
        auto worker = [&] {
            for (size_t i = next++; i < pending.size(); i = next++)
                pending[i].vector = embed_query(base, *model, pending[i].text, http);
        };
        std::vector<std::jthread> workers;
        // No more threads than texts. Eight texts on four threads take at most two rounds, about
        // 3.6 s if each request runs into its timeout.
        for (size_t w = 0; w < std::min(kEmbedParallel, pending.size()); ++w)
            workers.emplace_back(worker);
        // Must come before the results are read below, since the workers still write to `pending`
        // until joined.
        workers.clear();  // joins
        store.write([&](MemoryCache& c) {
            for (Pending& p : pending) {
                // A failed note is not cached, so a later recall can try it again; this one ranks
                // it by its hashed vector.
                if (!p.vector) continue;
                // Copied for this ranking before the next line moves the vector into the cache;
                // the order matters.
                dense.notes[p.key.rel_path] = *p.vector;
                c.dense_cache[p.key] = std::move(*p.vector);
            }
        });
    }
    if (dense.notes.empty()) return hybrid_recall(store, q, top_k);
    // The ranking loads its own snapshot and finds vectors by path, so a note added in between
    // simply has none.
    return hybrid_recall(store, q, top_k, &dense);
}

Json serialize_recall_hit(const RecallHit& hit) {
    Json out = Json::object();
    out["relPath"] = hit.rel_path;
    out["layer"] = hit.layer;
    out["title"] = hit.title;
    Json tags = Json::array();
    for (const auto& t : hit.tags) tags.push_back(t);
    out["tags"] = std::move(tags);
    out["snippet"] = hit.snippet;
    // Scores go out as the hit holds them, already rounded, while the graph boost is the plain
    // sum.
    out["rrfScore"] = hit.rrf_score;
    out["bm25Score"] = hit.bm25_score;
    out["vectorScore"] = hit.vector_score;
    out["graphBoost"] = hit.graph_boost;
    return out;
}

Json serialize_recall_hits(const std::vector<RecallHit>& hits) {
    // Keeps the ranking order; no hits give an empty array, not null.
    Json arr = Json::array();
    for (const RecallHit& h : hits) arr.push_back(serialize_recall_hit(h));
    return arr;
}

}  // namespace tq::memory
