/*
 * Checks UTF-8 validation, repair, and single-character encoding and decoding, where malformed
 * bytes are replaced by U+FFFD.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidityAndRepair) {
    struct Case {
        std::string input;
        bool valid;
        std::string repaired;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The number of replacements matters. Bytes that cannot begin or continue a valid sequence are
    // replaced one by one, while E4 B8, a correct but unfinished start, gives a single U+FFFD.
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"中文 \xF0\x9F\x98\x80", true, "中文 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + fffd + "b"},
        {"\xC0\xAF", false, fffd + fffd},                        // overlong
        {"\xED\xA0\x80", false, fffd + fffd + fffd},             // encoded surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE4\xB8", false, fffd},                               // truncated: one maximal subpart
        {"\xE4\xB8x", false, fffd + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tq::util::is_valid_utf8(c.input), c.valid) << c.input;
        EXPECT_EQ(tq::util::sanitize_utf8(c.input), c.repaired) << c.input;
    }
    // The result is the offset of the first bad byte.
    EXPECT_EQ(tq::util::find_invalid_utf8("ab\xFF"), 2u);
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
    // The encoded lengths are 1, 2, 3, 4 and 4 bytes, ending with the highest code point.
    for (char32_t cp : {U'\x41', U'\x00E9', U'\x4E2D', U'\x1F600', U'\x10FFFF'}) {
        std::string s;
        tq::util::append_utf8(s, cp);
        const auto step = tq::util::decode_utf8(s, 0);
        EXPECT_TRUE(step.valid);
        EXPECT_EQ(step.code_point, cp);
        EXPECT_EQ(step.length, s.size());
    }
}

}  // namespace
