/*
 * Text becomes terms through one scanner, for_each_term, which feeds both the plain term list and
 * the compact TermCounts, so a query and a note are split by the same rules. Each term is then
 * hashed with SHA-256 to a bucket and a sign. hash_terms_256 adds these up into a dense unit
 * vector, while TermCounts keeps sorted distinct terms with their buckets and works out the same
 * dot product without storing that vector. A change to the scanner or to bucket_of therefore
 * affects both sides of a comparison.
 */
#include "memory/note_terms.hpp"

#include <algorithm>
#include <cmath>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::memory {
namespace {

// Kana and Hangul lie outside this range, so they separate terms just as punctuation does.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_word_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

// Calls `emit` with each term of `text`, in text order; the view lasts
// until the next call.
template <class Emit>
void for_each_term(std::string_view text, Emit&& emit) {
    const std::string lower = util::to_lower_unicode(text);
    std::string word;
    std::vector<char32_t> run;
    std::string pair;
    // One-character words are dropped here, though a lone ideograph is kept by flush_run.
    auto end_word = [&] {
        if (word.size() >= 2) emit(std::string_view(word));
        word.clear();
    };
    auto flush_run = [&] {
        if (run.size() == 1) {
            pair.clear();
            util::append_utf8(pair, run[0]);
            emit(std::string_view(pair));
        } else {
            // A run of three ideographs ABC gives AB and BC; an empty run gives nothing, so
            // flushing twice is harmless.
            for (size_t i = 0; i + 1 < run.size(); ++i) {
                pair.clear();
                util::append_utf8(pair, run[i]);
                util::append_utf8(pair, run[i + 1]);
                emit(std::string_view(pair));
            }
        }
        run.clear();
    };
    for (size_t at = 0; at < lower.size();) {
        const util::Utf8Step step = util::decode_utf8(lower, at);
        // Steps at least one byte even when the decoder reports length 0, so the loop always ends.
        at += step.length ? step.length : 1;
        const char32_t c = step.code_point;
        if (is_word_char(c)) {
            // Starting one kind of term closes the other, so at most one of word and run holds
            // anything and terms come out in text order.
            flush_run();
            word.push_back(static_cast<char>(c));
        } else if (is_cjk(c)) {
            end_word();
            run.push_back(c);
        } else {
            end_word();
            flush_run();
        }
    }
    end_word();
    flush_run();
}

}  // namespace

std::vector<std::string> tokenize_terms(std::string_view text) {
    std::vector<std::string> terms;
    for_each_term(text, [&](std::string_view term) { terms.emplace_back(term); });
    return terms;
}

namespace {

struct TermBucket {
    uint8_t index;
    bool negative;
};

// The one-byte index covers exactly the 256 buckets, so it can't run past a HashVector.
TermBucket bucket_of(std::string_view term) {
    const std::string digest = util::sha256(term);
    return {static_cast<unsigned char>(digest[1]), static_cast<unsigned char>(digest[2]) % 2 != 0};
}

// Below this a vector counts as all zero.
constexpr float kMinNorm = 0.000001f;

float norm_of(const HashVector& v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    return std::sqrt(sum);
}

}  // namespace

HashVector hash_terms_256(const std::vector<std::string>& terms) {
    HashVector v{};
    for (const std::string& term : terms) {
        const TermBucket b = bucket_of(term);
        v[b.index] += b.negative ? -1.0f : 1.0f;
    }
    const float norm = norm_of(v);
    // Terms of opposite sign in one bucket can cancel, so even a non-empty list may sum to zero;
    // the vector then stays zero instead of being divided by zero.
    if (norm > kMinNorm)
        for (float& x : v) x /= norm;
    return v;
}

TermCounts::TermCounts(const std::vector<std::string>& terms) {
    std::vector<std::string_view> sorted(terms.begin(), terms.end());
    build(sorted);
}

TermCounts TermCounts::of_text(std::string_view text) {
    // The terms of one note go end to end into one buffer kept by the
    // thread: building the notes of a large folder then allocates little
    // beyond what the notes keep.
    thread_local std::string arena;
    // Offsets and lengths rather than views, because appending to the arena may move its bytes;
    // views are made only once it is complete.
    thread_local std::vector<std::pair<uint32_t, uint32_t>> spans;
    thread_local std::vector<std::string_view> sorted;
    arena.clear();
    spans.clear();
    for_each_term(text, [&](std::string_view term) {
        spans.emplace_back(static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(term.size()));
        arena.append(term);
    });
    sorted.clear();
    for (const auto& [at, n] : spans) sorted.push_back(std::string_view(arena).substr(at, n));
    TermCounts counts;
    counts.build(sorted);
    return counts;
}

// Expects a freshly constructed object, since it appends to text_ and entries_ without clearing
// them. The terms are copied, so the views need only last for this call. For "cd", "ab", "ab" it
// stores the text "abcd" and entries ending at 2 and 4 with counts 2 and 1, and total_ is 3.
void TermCounts::build(std::vector<std::string_view>& sorted) {
    total_ = sorted.size();
    std::sort(sorted.begin(), sorted.end());
    HashVector sums{};
    size_t distinct = 0, bytes = 0;
    for (size_t i = 0; i < sorted.size(); ++i)
        if (i == 0 || sorted[i] != sorted[i - 1]) {
            ++distinct;
            bytes += sorted[i].size();
        }
    text_.reserve(bytes);
    entries_.reserve(distinct);
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        const TermBucket b = bucket_of(sorted[i]);
        // Capped to fit the 23-bit field; total_ still counts every repeat.
        const auto n = static_cast<uint32_t>(std::min<size_t>(j - i, kMaxCount));
        sums[b.index] += b.negative ? -static_cast<float>(n) : static_cast<float>(n);
        text_.append(sorted[i]);
        entries_.push_back({static_cast<uint32_t>(text_.size()), n, b.index, b.negative ? 1u : 0u});
        i = j;
    }
    const float norm = norm_of(sums);
    norm_ = norm > kMinNorm ? norm : 0.0f;
}

std::string_view TermCounts::term_at(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : entries_[i - 1].end;
    return std::string_view(text_).substr(begin, entries_[i].end - begin);
}

// Binary search that relies on build's byte order; the term must already be lower-cased, as the
// stored ones are.
uint32_t TermCounts::count(std::string_view term) const {
    size_t lo = 0, hi = entries_.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const std::string_view at = term_at(mid);
        if (at == term) return entries_[mid].count;
        if (at < term)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

double TermCounts::dot(const HashVector& query) const {
    if (norm_ == 0.0f) return 0.0;
    double sum = 0.0;
    // Summing per term instead of per bucket gives the same result, since terms sharing a bucket
    // are multiplied by the same query value.
    for (const Entry& e : entries_) {
        const double q = static_cast<double>(query[e.bucket]) * static_cast<double>(e.count);
        sum += e.negative ? -q : q;
    }
    return sum / static_cast<double>(norm_);
}

HashVector hash_vector_256(std::string_view text) { return hash_terms_256(tokenize_terms(text)); }

}  // namespace tq::memory
