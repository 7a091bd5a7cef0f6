// web.search: the parsers over each engine's answer form, and the engine
// chain against the loopback stand-ins, failures included.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/web_standins.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/web_tools.hpp"
#include "util/text.hpp"

using namespace tq;
using json::Json;
using test::SearchResult;

namespace {

Json search(std::string_view query) {
    return tools::dispatch_builtin_tool("web.search", Json{{"query", query}}, ".", util::HttpClient(), nullptr);
}

std::vector<SearchResult> numbered(size_t n, std::string_view prefix = "Result") {
    std::vector<SearchResult> out;
    for (size_t i = 1; i <= n; ++i)
        out.push_back({fmt::format("{} {}", prefix, i), fmt::format("https://example.com/{}", i),
                       fmt::format("snippet {}", i)});
    return out;
}

}  // namespace

TEST(WebSearchParsers, DuckDuckGoPairsTitlesAndSnippetsByPosition) {
    auto snippets = numbered(9);
    auto titles = numbered(5, "Title");
    snippets[1].snippet = "  <b> </b> ";  // only tags and blanks: no hit
    auto hits = tools::parse_duckduckgo_html(test::duckduckgo_page(titles, snippets));
    // The first 8 snippet anchors count; the second gives no hit.
    ASSERT_EQ(hits.size(), 7u);
    EXPECT_EQ(hits[0].title, "Title 1");
    EXPECT_EQ(hits[0].url, "https://example.com/1");
    EXPECT_EQ(hits[0].snippet, "snippet 1");
    EXPECT_EQ(hits[1].title, "Title 3");
    // Titles 6 to 8 are missing: the link stands in.
    EXPECT_EQ(hits[4].title, "https://example.com/6");
    EXPECT_EQ(hits[6].url, "https://example.com/8");

    auto decoded = tools::parse_duckduckgo_html(test::duckduckgo_page(
        {{"A &amp;lt; <b>B</b>", "https://x.test/a", "s"}}, {{"", "https://x.test/a", "x &amp; y"}}));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].title, "A < B");
    EXPECT_EQ(decoded[0].snippet, "x & y");
}

TEST(WebSearchParsers, ResultLinks) {
    const std::pair<const char*, const char*> cases[] = {
        {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2Fa%20b%2Bc+d&amp;rut=1", "https://ex.com/a b+c d"},
        {" //duckduckgo.com/l/?uddg=https%3a%2f%2fex.com%2F%E4%B8%AD&rut=1 ", "https://ex.com/中"},
        {"//duckduckgo.com/l/?uddg=ftp%3A%2F%2Fex.com", "https://duckduckgo.com/l/?uddg=ftp%3A%2F%2Fex.com"},
        {"/l/?uddg=https%3A%2F%2Fex.com%2F%zz%2", "https://ex.com/%zz%2"},
        {"/l/?uddg=https%3A%2F%2Fex.com%2F%+A", "https://ex.com/\n"},
        {"//example.org/page", "https://example.org/page"},
        {"https://plain.test/x?a=1&amp;b=2", "https://plain.test/x?a=1&b=2"},
    };
    for (const auto& [href, url] : cases) EXPECT_EQ(tools::resolve_result_href(href), url) << href;
}

TEST(WebSearchParsers, RssItemsAndHeadingLinks) {
    std::string items;
    items += "<item><title>One</title><link>https://a.test/1</link><description>d &amp;lt;b&amp;gt;</description></item>";
    items += "<item><title>No link</title><description>x</description></item>";
    for (int i = 2; i <= 9; ++i)
        items += fmt::format("<item><title>T{}</title><link>https://a.test/{}</link></item>", i, i);
    auto hits = tools::parse_search_rss("<rss><channel>" + items + "</channel></rss>");
    ASSERT_EQ(hits.size(), 7u);  // items 1..8 examined, one without a link
    EXPECT_EQ(hits[0].snippet, "d <b>");  // entities decoded, tags kept
    EXPECT_EQ(hits[6].title, "T7");

    auto page = test::heading_page({{"Good result", "https://good.test/", ""},
                                    {"Bing itself", "https://www.bing.com/search?q=x", ""},
                                    {"360 redirect", "https://www.so.com/link?m=abc", ""},
                                    {"字", "https://short.test/", ""},
                                    {"Tom &amp; Jerry", "https://tj.test/?a=1&amp;b=2", ""}});
    auto links = tools::parse_heading_links(page);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].title, "Good result");
    EXPECT_EQ(links[0].snippet, "Good result");
    EXPECT_EQ(links[1].title, "Tom & Jerry");
    EXPECT_EQ(links[1].url, "https://tj.test/?a=1&b=2");
    EXPECT_EQ(tools::parse_heading_links(test::heading_page(numbered(12))).size(), 8u);
}

TEST(WebSearch, FirstEngineWithHitsAnswers) {
    test::WebServiceStandins web;
    auto r = search("  rust 语言 ");
    EXPECT_EQ(r["engine"], "duckduckgo");
    EXPECT_EQ(r["query"], "rust 语言");
    ASSERT_EQ(r["results"].size(), 3u);
    EXPECT_EQ(r["results"][0], Json::parse(R"({"snippet":"A language empowering everyone.","title":"Rust 官方网站 & 文档","url":"https://www.rust-lang.org/"})"));
    auto sent = web.duckduckgo.requests().at(0);
    EXPECT_EQ(sent.target, "/html/?q=rust%20%E8%AF%AD%E8%A8%80");
    EXPECT_EQ(sent.header("user-agent"), tools::kBrowserUserAgent);
    EXPECT_TRUE(web.bing_intl.requests().empty());
}

TEST(WebSearch, FallsThroughTheChainInOrder) {
    test::WebServiceStandins web;
    test::answer_status(web.duckduckgo, 503);
    test::answer_body(web.bing_intl, "<rss><channel></channel></rss>", "text/xml");
    auto rss = search("rust");
    EXPECT_EQ(rss["engine"], "bing_rss");
    EXPECT_EQ(web.bing_cn.requests().at(0).target, "/search?q=rust&format=rss");
    EXPECT_EQ(web.bing_intl.requests().at(0).target, "/search?q=rust&format=rss&setlang=zh-CN");

    test::answer_status(web.bing_cn, 429);
    auto so = search("rust");
    EXPECT_EQ(so["engine"], "so360");
    EXPECT_EQ(web.so360.requests().at(0).target, "/s?q=rust");

    test::answer_body(web.so360, "not a result page", "text/html");
    auto jina = search("rust");
    EXPECT_EQ(jina["engine"], "jina_search");
    ASSERT_EQ(jina["results"].size(), 1u);
    EXPECT_EQ(jina["results"][0]["title"], "rust");
    EXPECT_EQ(jina["results"][0]["url"], web.jina_search.url("/rust"));
    EXPECT_EQ(web.jina_search.requests().at(0).header("accept"), "text/plain");
}

TEST(WebSearch, EveryEngineFailingNamesOnlyDuckDuckGo) {
    test::WebServiceStandins web;
    for (auto* s : {&web.bing_intl, &web.bing_cn, &web.so360}) test::answer_status(*s, 500);
    // 80 bytes after trimming is too short to use.
    test::answer_body(web.jina_search, "  " + std::string(80, 'x') + "\n", "text/plain");
    test::answer_status(web.duckduckgo, 403);
    EXPECT_EQ(search("q")["error"], "实时搜索暂不可用（DuckDuckGo HTTP 403），若本机无外网请使用本地记忆与工作区工具");
    // A page without hits leaves the failure text empty.
    test::answer_body(web.duckduckgo, "<html>no results</html>", "text/html");
    EXPECT_EQ(search("q")["error"], "实时搜索暂不可用（未返回结果），若本机无外网请使用本地记忆与工作区工具");
    // With no network at all, the first request's connection error is named.
    web.duckduckgo.stop();
    auto offline = search("q")["error"].get<std::string>();
    EXPECT_TRUE(offline.starts_with("实时搜索暂不可用（DuckDuckGo: connection failed")) << offline;
}

TEST(WebSearch, JinaTextIsRedactedAndCut) {
    test::WebServiceStandins web;
    for (auto* s : {&web.duckduckgo, &web.bing_intl, &web.bing_cn, &web.so360}) test::answer_status(*s, 502);
    std::string text = "Authorization: Bearer abcdefghijklmnopqrstuvwxyz123456\n";
    for (int i = 0; i < 7000; ++i) text += "字";
    test::answer_body(web.jina_search, text, "text/plain; charset=utf-8");
    auto r = search("q");
    ASSERT_EQ(r["engine"], "jina_search");
    auto snippet = r["results"][0]["snippet"].get<std::string>();
    EXPECT_EQ(util::char_count(snippet), 6000u);
    EXPECT_EQ(snippet.find("abcdefghijklmnop"), std::string::npos);
    EXPECT_NE(snippet.find("[REDACTED]"), std::string::npos);
}

TEST(WebSearch, AStalledEngineCostsItsTimeOutOnly) {
    test::WebServiceStandins web;
    test::answer_stall(web.duckduckgo);
    auto r = search("rust");
    EXPECT_EQ(r["engine"], "bing_rss");
}
