#include "memory/note_terms.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "util/crypto.hpp"

namespace {

using tq::memory::hash_vector_256;
using tq::memory::tokenize_terms;
using Terms = std::vector<std::string>;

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
    for (float x : hash_vector_256("!!! ... x")) EXPECT_EQ(x, 0.0f);

    // All terms in one bucket with one sign: a single ±1 element.
    const std::string digest = tq::util::sha256("memory");
    const auto index = static_cast<unsigned char>(digest[1]);
    const float sign = static_cast<unsigned char>(digest[2]) % 2 == 0 ? 1.0f : -1.0f;
    const auto v = hash_vector_256("memory Memory MEMORY");
    for (size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], i == index ? sign : 0.0f);

    double sum = 0;
    for (float x : hash_vector_256("数据库 search engine notes")) sum += double(x) * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-6);
}

}  // namespace
