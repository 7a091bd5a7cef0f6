/*
 * Pins down the text helpers on tables of inputs: cutting by characters, words or bytes, counting,
 * trimming, lower-casing, affix checks, splitting and replacing. Lengths count Unicode scalar
 * values unless a helper's name says bytes, and malformed UTF-8 is accepted as input, with each
 * stray byte counted as one character.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace tq::util;

TEST(Text, TakeCharsNeverSplitsACharacter) {
    struct Case {
        std::string s;
        size_t n;
        std::string want;
    };
    const Case cases[] = {
        {"你好世界", 2, "你好"},
        {"a😀b", 2, "a😀"},
        {"👨‍👩‍👧", 1, "👨"},  // scalar values, not grapheme clusters
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"\xe4\xbd", 1, "\xe4"},  // truncated sequence: each byte stands alone
        {"\xff中", 1, "\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(take_chars(c.s, c.n), c.want) << c.s << " " << c.n;
}

TEST(Text, TakeWholeWordsCutsOnlyBetweenWords) {
    struct Case {
        std::string s;
        size_t n;
        std::string want;
    };
    // The limit counts characters before the ellipsis, which comes on top. "invalid request" is
    // exactly 15 long and is followed by a space, so it stays whole. At 12 the German text would
    // end in "An", so the cut moves back to the space. Text that fits gets no ellipsis.
    const Case cases[] = {
        {"short enough", 12, "short enough"},
        {"invalid request type", 15, "invalid request…"},
        {"invalid request type", 17, "invalid request…"},  // "ty" would split a word
        {"too_long_identifier here", 5, "too_l…"},        // one word past the limit
        {"Ungültige Anfrage erkannt", 12, "Ungültige…"},
        {"请求参数无效请检查", 4, "请求参数…"},           // ideographs break anywhere
        {"模型 context 超限", 6, "模型…"},
        {"end.", 0, "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(take_whole_words(c.s, c.n), c.want) << c.s << " " << c.n;
}

TEST(Text, TruncateBytesAndCountChars) {
    EXPECT_EQ(truncate_bytes_at_char("你好", 6), "你好");
    // Each of these characters takes 3 bytes, so 5 bytes hold one and the cut moves back to 3.
    EXPECT_EQ(truncate_bytes_at_char("你好", 5), "你");
    EXPECT_EQ(truncate_bytes_at_char("你好", 2), "");
    // The emoji takes 4 bytes after the 1-byte letter, so it needs a limit of 5.
    EXPECT_EQ(truncate_bytes_at_char("a😀", 4), "a");
    EXPECT_EQ(truncate_bytes_at_char("a😀", 5), "a😀");

    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("a你😀"), 3u);
    EXPECT_EQ(char_count("\xff\xfe"), 2u);
    EXPECT_EQ(char_count("\xed\xa0\x80"), 3u);  // encoded surrogate is not a character
}

TEST(Text, TrimsAsciiAndUnicodeWhiteSpace) {
    // U+00A0 is encoded as C2 A0, so trimming by single bytes would wrongly remove a lone A0.
    const std::pair<std::string, std::string> cases[] = {
        {"  \t x y \r\n", "x y"}, {"\u3000你好\u00a0", "你好"}, {"\u2003 \u205f", ""}, {"", ""},
        {"\xa0x", "\xa0x"},      // a stray byte is not white space
        {"x\u200b", "x\u200b"},  // zero-width space is not White_Space
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

TEST(Text, LowerCasing) {
    // Lower-casing can change the length: İ becomes i plus a combining dot. A sigma at the end of
    // a word takes its final form, and an invalid byte turns into U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"İ", "i\u0307"},       {"ΣΑΣ", "σας"},     {"ABC Straße ÀÉ", "abc straße àé"},
        {"中文 OK", "中文 ok"}, {"\xff", "\uFFFD"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(to_lower_unicode(in), want) << in;
    EXPECT_EQ(to_lower_ascii("ÀBC İ"), "Àbc İ");
}

TEST(Text, AsciiCaseInsensitiveAffixes) {
    EXPECT_TRUE(starts_with_ci("Bearer abc", "bearer "));
    EXPECT_TRUE(starts_with_ci("x", ""));
    EXPECT_FALSE(starts_with_ci("Bea", "bearer"));
    EXPECT_TRUE(ends_with_ci("REPORT.PDF", ".pdf"));
    EXPECT_FALSE(ends_with_ci("report.pdfx", ".pdf"));
    EXPECT_FALSE(ends_with_ci("À", "à"));  // ASCII only
}

TEST(Text, SplitJoinReplace) {
    using V = std::vector<std::string>;
    // Pieces outnumber separators by one, so even empty text gives one empty piece. An empty
    // separator leaves the text whole.
    EXPECT_EQ(split("a,,b", ","), (V{"a", "", "b"}));
    EXPECT_EQ(split("", ","), (V{""}));
    EXPECT_EQ(split("a::b::", "::"), (V{"a", "b", ""}));
    EXPECT_EQ(split("abc", ""), (V{"abc"}));
    EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(join({}, ","), "");
    EXPECT_EQ(join(split("x-y-z", "-"), "-"), "x-y-z");

    // Matches are taken from the left without overlap: the first two letters become b and the
    // third remains.
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace_all("a.b.c", ".", "$1"), "a$1b$1c");  // plain text, no patterns
    EXPECT_EQ(replace_all("你好你", "你", "您"), "您好您");
    // An empty search string changes nothing.
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(replace_all("abc", "b", ""), "ac");
}
