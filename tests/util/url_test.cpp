/*
 * Checks how URLs are split into parts, which hosts count as loopback, how query values are
 * encoded and which paths count as plain. The parser and the path check lean towards refusal: text
 * that two programs could read in different ways is rejected and not repaired.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tq::util::is_loopback_host;
using tq::util::parse_url;

TEST(Url, ParsesParts) {
    // Scheme and host are lower-cased; the user info keeps its case.
    auto u = parse_url("HTTP://User:Pw@Example.COM:8080/a/b?x=1#frag");
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->userinfo, "User:Pw");
    EXPECT_EQ(u->host, "example.com");
    EXPECT_EQ(u->port, 8080);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->fragment, "frag");

    auto v6 = parse_url("http://[::1]:11434");
    ASSERT_TRUE(v6);
    // The brackets are dropped from the host, so the flag is what records that they were there.
    EXPECT_TRUE(v6->ipv6_literal);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 11434);
    EXPECT_EQ(v6->path, "");

    // The query may follow the host directly. A port that was not given stays empty and is not
    // filled in from the scheme.
    auto bare = parse_url("https://h?q");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "h");
    EXPECT_FALSE(bare->port);
    EXPECT_EQ(bare->query, "q");
}

TEST(Url, RefusesAmbiguousOrMalformed) {
    // Two @ signs leave open where the host begins, and a backslash is read as a slash by some
    // parsers, which would change the host. Port 99999 is over 65535, and brackets may hold only
    // an IPv6 address with nothing but a port or path after them.
    const std::vector<std::string> bad = {
        "localhost:80",
        "://h",
        "1http://h",
        "http://",
        "http://a@b@c/",
        "http://%6cocalhost/",
        "http://h:99999/",
        "http://h:8x/",
        "http://[::1/",
        "http://[nothost]/",
        "http://[::1]x/",
        "http://a b/",
        "http://h\\@evil.example/",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_url(text)) << text;
}

TEST(Url, LoopbackHosts) {
    for (const char* h :
         {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    // Names that merely start like a loopback host are refused, and so are the short form 127.1
    // and the octal 0177, which programs do not all read alike.
    for (const char* h : {"localhost.", "localhost.evil.example", "127.0.0.1.evil", "127.1",
                          "0177.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "", "127.0.0.256"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace

TEST(Url, QueryEncodingKeepsOnlyUnreservedBytes) {
    // A space becomes %20 and a plus sign %2B, so neither is mixed up with the form rule that
    // reads + as a space. Other text is encoded byte by byte with upper-case hex digits.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"abc-._~XYZ09", "abc-._~XYZ09"},
        {"a b", "a%20b"},
        {"a+b&c=d/?#", "a%2Bb%26c%3Dd%2F%3F%23"},
        {"@scope/pkg", "%40scope%2Fpkg"},
        {"语言", "%E8%AF%AD%E8%A8%80"},
        {"\xff", "%FF"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(tq::util::url_query_encode(text), encoded) << text;
}

// Three dots or a single dot are ordinary segments, and escapes that decode to whole UTF-8
// characters are fine. Refused are escapes that hide a dot, slash, backslash, semicolon, percent
// sign or NUL: %252e turns into %2e after one decoding and into a dot after two, and C0 AE is an
// overlong dot.
TEST(Url, PlainPathsAreWhatASegmentMayHoldButSemicolonsAndClimbingEscapes) {
    for (const char* path : {"", "/", "/alice/items", "/alice/./v1.2/file.json", "/a/.../b",
                             "/a/%20b/%E8%AF%AD", "/a/%3A%40x", "/a//b", "/a-b_c~d/",
                             "/v1beta/models/gemini-pro:countTokens", "/users/@me", "/a,b=c+d",
                             "/a/!$&'()*", "/a/语言/文件"})
        EXPECT_TRUE(tq::util::is_plain_path(path)) << path;
    // Each a way some server reads as leaving the segment it names.
    for (const char* path : {"/alice/../bob",
                             "/alice/..;/bob",
                             "/alice/;x/bob",
                             "/alice/%2e%2e/bob",
                             "/alice/%2E./bob",
                             "/alice/%252e%252e/bob",
                             "/alice/%c0%ae%c0%ae/bob",
                             "/alice/%C0%AF",
                             "/alice/..%00/bob",
                             "/alice/%00",
                             "/alice/%2fbob",
                             "/alice/%5cbob",
                             "/alice/%3b",
                             "/alice/%",
                             "/alice/%2",
                             "/alice/%zz",
                             "/alice/x%E8",
                             "/alice/a b",
                             "/alice/{id}",
                             "/alice\\..\\bob",
                             "/alice/a|b",
                             "/alice/\xe8\xaf",  // raw bytes that are no UTF-8
                             "/alice/\xc0\xae\xc0\xae/bob"})
        EXPECT_FALSE(tq::util::is_plain_path(path)) << path;
}
