/*
 * Runs Regex through compiling, searching and replacing, covering Unicode word classes, group
 * references in replacement text, empty matches and the match limit.
 */
#include "util/regex.hpp"

#include <gtest/gtest.h>

using tq::util::Regex;

TEST(Regex, UnicodeWordBoundariesAndInlineFlags) {
    auto re = Regex::must(R"((?i)\bbearer\s+\w+)", "test");
    EXPECT_TRUE(re.test("Auth: BEARER abc"));
    EXPECT_FALSE(re.test("xbearer abc"));
    // \w matches CJK under UCP, so a key glued to Chinese text has no boundary.
    auto word = Regex::must(R"(\bsk-[a-z]+\b)", "test");
    EXPECT_FALSE(word.test("密钥sk-abc"));
    EXPECT_TRUE(word.test("密钥 sk-abc"));
}

TEST(Regex, ReplaceAllWithGroupsAndDollar) {
    auto re = Regex::must(R"((\w+)=(\d+))", "test");
    // $$ stands for one literal dollar sign, while $1 and $2 insert groups.
    EXPECT_EQ(re.replace_all("a=1 b=22", "$2:$1 $$").value(), "1:a $ 22:b $");
    auto named = Regex::must(R"((?<k>\w+)=)", "test");
    EXPECT_EQ(named.replace_all("x= y=", "[${k}]").value(), "[x] [y]");
}

TEST(Regex, EmptyMatchesAdvanceByCharacter) {
    auto re = Regex::must("x*", "test");
    EXPECT_EQ(re.replace_all("中a", "-").value(), "-中-a-");
}

TEST(Regex, MatchLimitReportsError) {
    // The nested repeats backtrack exponentially when the final b spoils the match, so the limit
    // of 1000 must end the search as an error, not as "no match".
    auto re = Regex::compile("(a+)+$", 1000).value();
    auto r = re.search(std::string(40, 'a') + "b");
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(Regex::compile("(").has_value());
}
