#include "util/charset.hpp"

#include <gtest/gtest.h>

namespace {

using tq::util::content_type_charset;
using tq::util::decode_body_text;

TEST(Charset, ParameterOfTheContentType) {
    const std::pair<const char*, const char*> cases[] = {
        {"text/html; charset=GBK", "GBK"},
        {"text/html;Charset=\"utf-8\"", "utf-8"},
        {"application/json; profile=\"x\"; charset = big5 ", "big5"},
        {"text/plain", ""},
        {"", ""},
    };
    for (const auto& [value, charset] : cases) EXPECT_EQ(content_type_charset(value), charset) << value;
}

TEST(Charset, BodiesAreDecodedByTheirCharset) {
    // "你好" in GBK, Big5 and Shift_JIS ("こんにちは" first two kana).
    EXPECT_EQ(decode_body_text("\xC4\xE3\xBA\xC3", "text/html; charset=GBK"), "你好");
    EXPECT_EQ(decode_body_text("\xC4\xE3\xBA\xC3", "text/html; charset=gb2312"), "你好");
    EXPECT_EQ(decode_body_text("\xA7\x41\xA6\x6E", "text/html; charset=Big5"), "你好");
    EXPECT_EQ(decode_body_text("\x82\xB1\x82\xF1", "text/plain; charset=Shift_JIS"), "こん");
    EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "café");
    // No charset, UTF-8 or an unknown one: UTF-8 with a replacement for each bad sequence.
    EXPECT_EQ(decode_body_text("ok \xC4\xE3", "text/html"), "ok \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(decode_body_text("中\xFF", "text/html; charset=no-such-set"), "中\xEF\xBF\xBD");
    EXPECT_EQ(decode_body_text("中", ""), "中");
}

}  // namespace
