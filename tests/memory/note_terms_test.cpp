/*
 * Pins down how note text becomes terms and how terms become a hashed vector of 256 elements. The
 * first two tests fix the splitting rules and the vector's length on small inputs. The last one
 * runs the same texts through the term list, the dense vector and the compact counts, and expects
 * the three to agree.
 */
#include "memory/note_terms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "util/crypto.hpp"

namespace {

using tq::memory::hash_vector_256;
using tq::memory::tokenize_terms;
using Terms = std::vector<std::string>;

// A single ASCII letter such as "x" is dropped, but a single CJK character is kept. Longer CJK
// runs give overlapping pairs, so three characters make two terms. Order and repeats survive,
// which the counts rely on.
TEST(NoteTerms, TokenizerSplitsWordsAndCjkPairs) {
    const std::vector<std::pair<std::string, Terms>> cases = {
        {"数据库", {"数据", "据库"}},
        {"库", {"库"}},
        {"AI助手", {"ai", "助手"}},
        {"x 编程", {"编程"}},
        {"café", {"caf"}},
        {"snake_case-name", {"snake_case-name"}},
        {"Hello, World! 你好。世界", {"hello", "world", "你好", "世界"}},
        {"ｆｕｌｌ ひらがな 한국", {}},
        {"go go", {"go", "go"}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tokenize_terms(text), want) << text;
}

TEST(NoteTerms, HashVectorIsUnitLengthOrZero) {
    // The lone "x" is too short to be a term, so nothing is hashed and the vector stays zero.
    for (float x : hash_vector_256("!!! ... x")) EXPECT_EQ(x, 0.0f);

    // All terms in one bucket with one sign: a single ±1 element.
    const std::string digest = tq::util::sha256("memory");
    // The unsigned cast keeps the bucket in 0 to 255; a plain char may be negative.
    const auto index = static_cast<unsigned char>(digest[1]);
    const float sign = static_cast<unsigned char>(digest[2]) % 2 == 0 ? 1.0f : -1.0f;
    const auto v = hash_vector_256("memory Memory MEMORY");
    for (size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], i == index ? sign : 0.0f);

    double sum = 0;
    for (float x : hash_vector_256("数据库 search engine notes")) sum += double(x) * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-6);
}

// The compact counts answer what the term list, its count map and the dense
// vector answered: counts, total and the dot product with any query vector.
TEST(NoteTerms, TermCountsAgreeWithTheListAndTheDenseVector) {
    const std::vector<std::string> texts = {"", "!!! x", "memory Memory MEMORY",
                                            "数据库 search engine notes 数据 search",
                                            "alpha beta gamma delta alpha 缓存缓存 向量检索 zz"};
    const std::vector<std::string> queries = {"memory", "search 数据库", "alpha 缓存 gamma", "nothing here"};
    for (const std::string& text : texts) {
        const Terms terms = tokenize_terms(text);
        // Counted from the list, and straight from the text as notes are.
        for (const auto& counts : {tq::memory::TermCounts(terms), tq::memory::TermCounts::of_text(text)}) {
            EXPECT_EQ(counts.total(), terms.size()) << text;
            for (const std::string& t : terms)
                EXPECT_EQ(counts.count(t), static_cast<uint32_t>(std::count(terms.begin(), terms.end(), t))) << t;
            EXPECT_EQ(counts.count("absent"), 0u);
            EXPECT_EQ(counts.count(""), 0u);
            const auto dense = tq::memory::hash_terms_256(terms);
            for (const std::string& q : queries) {
                const auto qv = hash_vector_256(q);
                double want = 0;
                // The dot product is worked out longhand here, in double, as the reference for the
                // compact form.
                for (size_t i = 0; i < dense.size(); ++i) want += double(dense[i]) * double(qv[i]);
                EXPECT_NEAR(counts.dot(qv), want, 1e-6) << text << " · " << q;
            }
        }
    }
}

}  // namespace
