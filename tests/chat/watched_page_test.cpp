/*
 * Checks the way a watched page goes from markup to a verdict on what changed. watched_page_lines
 * yields clean lines, diff_watched_lines sorts two such lists into added, updated and removed, and
 * watched_page_hash gives one value for a list. Lines that differ only in a relative time count as
 * unchanged in both the diff and the hash.
 */
#include "chat/watched_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq::chat {
namespace {

using Lines = std::vector<std::string>;

TEST(WatchedPage, RelativeTimes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An English number needs a space before its unit, so "5minutes ago" stays whole; full-width
    // digits match, and Chinese text may follow directly.
    const Case cases[] = {
        {"posted 5 minutes ago", "posted <time>"},
        {"an hour ago, 3 HRS AGO and one year ago", "<time>, <time> and <time>"},
        {"minutes ago", "minutes ago"},
        {"5minutes ago", "5minutes ago"},
        {"3 分钟前更新", "<time>更新"},
        {"刚刚", "<time>"},
        {"２ 小时前", "<time>"},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_relative_times(c.in), c.out) << c.in;
}

TEST(WatchedPage, DiffStages) {
    // The 3 and 5 minute lines are equal once the time is masked, so they appear nowhere. 1,299
    // and 1,399 differ only in the number, hence updated. "重复" occurs twice before and once after,
    // so one copy is left over as removed.
    const Lines previous = {"价格 1,299 元", "更新于 3 分钟前",       "旧公告", "重复",
                            "重复",          "阅读 10 次 2 hours ago"};
    const Lines current = {"重复", "价格 1,399 元", "新公告", "更新于 5 分钟前",
                           "阅读 11 次 an hour ago"};
    auto d = diff_watched_lines(previous, current);
    EXPECT_EQ(d.added, Lines({"新公告"}));
    EXPECT_EQ(d.updated, Lines({"价格 1,399 元", "阅读 11 次 an hour ago"}));
    EXPECT_EQ(d.removed, Lines({"旧公告", "重复"}));
}

TEST(WatchedPage, DiffAgainstNothing) {
    const Lines lines = {"a", "b"};
    EXPECT_EQ(diff_watched_lines({}, lines).added, lines);
    EXPECT_EQ(diff_watched_lines(lines, {}).removed, lines);
    // Unicode digits count as numbers.
    EXPECT_EQ(diff_watched_lines({"库存 ٣"}, {"库存 ٤"}).updated, Lines({"库存 ٤"}));
}

TEST(WatchedPage, PageLines) {
    // The script body holds a quoted tag and a line break, and neither may leak out. Both
    // paragraphs reduce to "第一 行", which is kept once.
    const std::string page =
        "<html><head><STYLE>body{}</STYLE><script type=x>var a = '<b>';\nrun()</script></head>"
        "<body><p>第一 \t 行</p><p>第一 "
        "行</p>\n\n<div>第二</div><noscript>x</noscript></body></html>";
    EXPECT_EQ(watched_page_lines(page), Lines({"第一 行", "第二"}));
    // Without markup the text is split as it stands.
    EXPECT_EQ(watched_page_lines("a > b\n c "), Lines({"a > b", "c"}));

    std::string many;
    for (int i = 0; i < 1200; ++i) many += "line " + std::to_string(i) + "\n";
    auto lines = watched_page_lines(many + std::string(400, 'x'));
    EXPECT_EQ(lines.size(), 1000u);
    EXPECT_EQ(watched_page_lines(std::string(400, 'y'))[0].size(), 300u);
}

TEST(WatchedPage, HashIgnoresRelativeTimes) {
    EXPECT_EQ(watched_page_hash({"a", "3 分钟前"}), watched_page_hash({"a", "5 分钟前"}));
    EXPECT_NE(watched_page_hash({"a", "1"}), watched_page_hash({"a", "2"}));
    EXPECT_EQ(watched_page_hash({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(WatchedPage, HostileScriptsStillReduce) {
    // Many unclosed script tags exhaust the script pattern's budget; the page
    // is then reduced by the tag step alone instead of failing or hanging.
    std::string page;
    for (int i = 0; i < 4000; ++i) page += "<script>x" + std::to_string(i) + "\n";
    auto lines = watched_page_lines(page);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "x0");
}

}  // namespace
}  // namespace tq::chat
