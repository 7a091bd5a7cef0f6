/*
 * Asks the app context for the built-in page files as the web view would and checks the path,
 * content type, body and security policy that come back. A request is mapped to a stored key
 * first, and that key decides the rest: HTML gets a policy, the artifact frame a separate one, and
 * the page also has the saved theme written into its opening tag. The small helpers for types,
 * escapes and themes are called directly as well.
 */
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/asset_table.hpp"

namespace tq::shell {
namespace {

TEST(Assets, PathsResolveAsThePageExpects) {
    auto ctx = build_app_context();
    struct Case {
        const char* request;
        const char* key;
        const char* type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/app.js", "/app.js", "text/javascript"},
        {"/styles.css", "/styles.css", "text/css"},
        {"/index", "/index.html", "text/html"},          // + ".html"
        {"/no/such/file.js", "/index.html", "text/html"}, // fallback
        {"/app%2Ejs", "/app.js", "text/javascript"},     // percent-decoded
        {"/app.js?v=2", "/app.js", "text/javascript"},
    };
    for (const auto& c : cases) {
        auto a = ctx.serve(c.request);
        ASSERT_TRUE(a) << c.request;
        EXPECT_EQ(a->path, c.key) << c.request;
        EXPECT_EQ(a->content_type, c.type) << c.request;
        // Only HTML answers carry a policy; for scripts and styles it must be empty.
        EXPECT_EQ(a->policy.empty(), std::string(c.type) != "text/html") << c.request;
    }
    auto index = ctx.serve("/");
    EXPECT_NE(index->body.find("<title>Tavro · Qenta 极简工作站</title>"), std::string::npos);
}

TEST(Assets, PolicyCarriesEveryScriptHashInScriptSrcOnly) {
    // The address passed here has to come back as the last connect-src source.
    auto ctx = build_app_context("http://127.0.0.1:9");
    size_t scripts = 0;
    // Each comparison adds 0 or 1, which counts the stored scripts; there must be one hash for
    // each.
    for (const auto& e : asset_entries()) scripts += std::string_view(e.key).ends_with(".js");
    ASSERT_EQ(ctx.script_hashes.size(), scripts);
    auto policy = ctx.content_security_policy();
    // Cuts from "script-src" up to the next semicolon, so a hash placed in another directive does
    // not count.
    auto script_src = policy.substr(policy.find("script-src"), policy.find(';', policy.find("script-src")) -
                                                                   policy.find("script-src"));
    for (const auto& h : ctx.script_hashes) EXPECT_NE(script_src.find(h), std::string::npos);
    // Matched up to its semicolon, so no hash can stand in it: a hash there would make browsers
    // ignore 'unsafe-inline'.
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    EXPECT_TRUE(policy.ends_with("connect-src 'self' ipc: http://127.0.0.1:9"));
}

TEST(Assets, TheArtifactFrameGetsItsOwnPolicyWithoutHashes) {
    auto ctx = build_app_context("http://127.0.0.1:9");
    // The full name, the name without its extension and one with a query must all reach the frame,
    // never the index fallback.
    for (const char* request : {"/artifact-frame.html", "/artifact-frame", "/artifact-frame.html?x=1"}) {
        auto a = ctx.serve(request);
        ASSERT_TRUE(a) << request;
        EXPECT_EQ(a->path, "/artifact-frame.html") << request;
        EXPECT_EQ(a->policy, kArtifactFramePolicy) << request;
    }
    auto body = ctx.serve("/artifact-frame.html")->body;
    EXPECT_NE(body.find("<script>"), std::string::npos);  // the writer is inline
    EXPECT_EQ(kArtifactFramePolicy.find("sha256-"), std::string_view::npos);
    EXPECT_EQ(kArtifactFramePolicy.find("'self'"), std::string_view::npos);
    // The page itself keeps its own policy.
    EXPECT_EQ(ctx.serve("/")->policy, ctx.content_security_policy());
}

TEST(Assets, ThePageIsServedInTheSavedTheme) {
    auto ctx = build_app_context();
    std::string theme = "light";
    // Holds `theme` by reference, so each assignment below shows in the next serve() without
    // building the context again.
    ctx.saved_theme = [&] { return theme; };
    auto html_tag = [&](std::string_view path) {
        auto body = ctx.serve(path)->body;
        // Only the opening html tag, without its `>`, so a theme attribute further down the page
        // cannot satisfy the checks.
        return body.substr(body.find("<html"), body.find('>', body.find("<html")) - body.find("<html"));
    };
    EXPECT_NE(html_tag("/").find("data-theme=\"light\""), std::string::npos);
    theme = "dark";  // read again at every load
    EXPECT_NE(html_tag("/index.html").find("data-theme=\"dark\""), std::string::npos);
    theme = "\"><script>";  // never written into the page
    EXPECT_NE(html_tag("/").find("data-theme=\"dark\""), std::string::npos);
    EXPECT_EQ(ctx.serve("/app.js")->body.find("data-theme=\"light\""), std::string::npos);

    // Only the html tag's attribute changes; the same one on body stays dark.
    EXPECT_EQ(with_page_theme(R"(<html lang="zh" data-theme="dark"><body data-theme="dark">)", "light"),
              R"(<html lang="zh" data-theme="light"><body data-theme="dark">)");
    // An html tag without the attribute gets none added, and the search must not run on into body.
    EXPECT_EQ(with_page_theme("<html><body data-theme=\"dark\">", "light"), "<html><body data-theme=\"dark\">");
}

TEST(Assets, ContentTypeBySignatureBeforeExtension) {
    EXPECT_EQ(asset_content_type("/vendor/katex/fonts/KaTeX_Main-Regular.woff2", "wOF2\x00\x01"),
              "application/font-woff");
    // The PNG signature outweighs the .js name. Below, neither the bytes nor the extension is
    // known, which leaves the generic type.
    EXPECT_EQ(asset_content_type("/x.js", "\x89PNG\r\n\x1a\n...."), "image/png");
    EXPECT_EQ(asset_content_type("/x.bin", "abc"), "application/octet-stream");
}

TEST(Assets, PercentDecodeKeepsMalformedEscapes) {
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    // An escape needs two hex digits, so a cut-off `%2` and `%zz` pass through as written.
    EXPECT_EQ(percent_decode("/a%2"), "/a%2");
    EXPECT_EQ(percent_decode("/a%zz"), "/a%zz");
}

}  // namespace
}  // namespace tq::shell
