/*
 * Random ids cannot be compared with fixed text, so uuid_v4 and make_id are checked against
 * anchored patterns, and repeated calls must give different results.
 */
#include "util/ids.hpp"

#include <gtest/gtest.h>

#include <set>

#include "util/regex.hpp"

using namespace tq::util;

TEST(Ids, UuidV4Shape) {
    auto re = Regex::must("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$",
                          "uuid");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = uuid_v4();
        EXPECT_TRUE(re.test(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, MakeIdTakesPrefixOfUuid) {
    struct Case {
        std::string prefix;
        size_t n;
        IdForm form;
        const char* shape;
    };
    // The count n runs over the UUID text with its hyphens, when the form has them: 10 gives eight
    // hex digits, a hyphen and one more digit. A count past the end is cut to the whole text, so
    // 99 gives 36 characters hyphenated and 32 in the simple form.
    const Case cases[] = {
        {"ses_", 10, IdForm::Hyphenated, "^ses_[0-9a-f]{8}-[0-9a-f]$"},
        {"t_", 8, IdForm::Hyphenated, "^t_[0-9a-f]{8}$"},
        {"mcp_", 12, IdForm::Simple, "^mcp_[0-9a-f]{12}$"},
        {"x_", 99, IdForm::Hyphenated, "^x_[0-9a-f-]{36}$"},
        {"x_", 99, IdForm::Simple, "^x_[0-9a-f]{32}$"},
        {"", 0, IdForm::Hyphenated, "^$"},
    };
    for (const auto& c : cases) {
        auto id = make_id(c.prefix, c.n, c.form);
        EXPECT_TRUE(Regex::must(c.shape, "id").test(id)) << c.shape << " vs " << id;
    }
    EXPECT_NE(make_id("ses_", 10), make_id("ses_", 10));
}
