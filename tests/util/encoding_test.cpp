/*
 * Pins down the text codecs: Base64, its URL form, Z85 and hex. Encoders are compared with known
 * texts, and decoders must give the same bytes back. The decoders must also refuse input that is
 * malformed or that no encoder would produce, so that one byte string has one accepted Base64
 * text.
 */
#include "util/encoding.hpp"

#include <gtest/gtest.h>

using namespace tq::util;

TEST(Base64, RoundTripsStandardVectors) {
    // The last raw value starts with a zero byte, so its length is given; built from the bare
    // literal it would be empty.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xfb\xff", 3), "APv/"},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(base64_encode(raw), text);
        auto back = base64_decode(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
        EXPECT_EQ(*back, raw);
    }
}

TEST(Base64, RefusesAnythingNotCanonical) {
    const char* bad[] = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zh==",      // non-zero trailing bits
        "Zm9=",      // non-zero trailing bits
        "Z===",      // too much padding
        "=Zm9",      // padding first
        "Zg==Zg==",  // padding in the middle
        "Zm 9v",     // whitespace
        "Zm9v\n",
        "Zm-_",  // URL-safe alphabet
        "Zm9v====",
    };
    // "Zg==" is the one text for "f". In "Zh==" the h is 33, binary 100001, whose low four bits
    // belong to no byte and must be zero.
    for (const char* text : bad) EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

TEST(Base64Url, UnpaddedUrlAlphabet) {
    std::string raw("\xfb\xff", 2);
    // Bytes fb ff split into six-bit groups 62, 63 and 60 (the last padded with two zero bits),
    // which are '-', '_' and '8'.
    EXPECT_EQ(base64url_encode(raw), "-_8");
    EXPECT_EQ(base64url_decode("-_8").value(), raw);
    EXPECT_EQ(base64url_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64url_decode("").value(), "");
    // A lone "A" carries six bits, too few for a byte, and the 9 in "-_9" is 61, which leaves a
    // trailing bit set.
    for (const char* text : {"-_8=", "+/8", "A", "-_9", "Zm9v Ym"})
        EXPECT_FALSE(base64url_decode(text).has_value()) << text;
}

TEST(Z85, KnownVectorAndLimits) {
    const std::string raw("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8);
    EXPECT_EQ(z85_encode(raw).value(), "HelloWorld");
    EXPECT_EQ(z85_decode("HelloWorld").value(), raw);
    // Four 0xff bytes are 2^32 - 1, the largest value a group of five characters may hold.
    EXPECT_EQ(z85_encode(std::string(4, '\xff')).value(), "%nSc0");
    EXPECT_EQ(z85_decode("%nSc0").value(), std::string(4, '\xff'));

    // Z85 turns 4 bytes into 5 characters and has no padding, so other lengths are errors.
    EXPECT_FALSE(z85_encode("abc").has_value());
    EXPECT_FALSE(z85_decode("Hell").has_value());
    EXPECT_FALSE(z85_decode("Hell\"").has_value());  // not in the alphabet
    // '#' is the highest digit, 84, so five of them make 85^5 - 1 = 4437053124, which does not fit
    // in 32 bits.
    EXPECT_FALSE(z85_decode("#####").has_value());   // above 2^32 - 1
}

TEST(Hex, LowerCaseOutMixedCaseIn) {
    const std::string raw("\x00\xff\x10\xab", 4);
    EXPECT_EQ(hex_encode(raw), "00ff10ab");
    EXPECT_EQ(hex_decode("00FF10aB").value(), raw);
    EXPECT_EQ(hex_decode("").value(), "");
    // Refused for an odd length, for non-hex letters, for a 0x prefix and for a blank.
    for (const char* text : {"abc", "zz", "0x00", "a "})
        EXPECT_FALSE(hex_decode(text).has_value()) << text;
}
