#pragma once
// The two text features recall scores notes by: a term list (ASCII words and
// CJK bigrams) and a signed feature-hash vector of those terms.
#include <array>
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

}  // namespace tq::memory
