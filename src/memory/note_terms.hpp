#pragma once
// The two text features recall scores notes by: a term list (ASCII words and
// CJK bigrams) and a signed feature-hash vector of those terms.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq::memory {

inline constexpr size_t kHashDim = 256;
using HashVector = std::array<float, kHashDim>;

// Lower-cased terms in text order, duplicates kept: ASCII words of at least
// two characters from a-z, 0-9, "_" and "-", and CJK runs split into
// overlapping pairs (a lone ideograph is a term of its own).
std::vector<std::string> tokenize_terms(std::string_view text);

// The terms hashed into 256 signed buckets, scaled to unit length (all zero
// when the text has no terms).
HashVector hash_vector_256(std::string_view text);
HashVector hash_terms_256(const std::vector<std::string>& terms);

// A note's terms as recall scores them, held compactly: each distinct term
// once, with its count and its hash bucket, instead of the term list, a
// hash map of counts and a dense vector (several KiB for a short note).
class TermCounts {
  public:
    TermCounts() = default;
    explicit TermCounts(const std::vector<std::string>& terms);
    // The terms of `text` (tokenize_terms) counted, without the term list.
    static TermCounts of_text(std::string_view text);

    // Terms counted, repeats included.
    size_t total() const { return total_; }
    // How often `term` occurs; 0 when it does not.
    uint32_t count(std::string_view term) const;
    // The dot product of the note's hash vector (hash_terms_256 of its
    // terms) with `query`.
    double dot(const HashVector& query) const;

  private:
    // Eight bytes a term: a count past 2^23 - 1 (a note of tens of MiB
    // repeating one word) is held at that.
    struct Entry {
        uint32_t end;  // of the term in `text_`
        uint32_t count : 23;
        uint32_t bucket : 8;
        uint32_t negative : 1;
    };
    static constexpr uint32_t kMaxCount = (1u << 23) - 1;
    std::string_view term_at(size_t i) const;
    // Fills the counts from the terms, which it sorts.
    void build(std::vector<std::string_view>& sorted);

    std::string text_;  // the distinct terms in byte order, end to end
    std::vector<Entry> entries_;
    size_t total_ = 0;
    float norm_ = 0;  // of the dense vector; 0 when it is all zero
};

}  // namespace tq::memory
