// web.read_url: the guard before anything, the reader service first, then the
// page itself through the guarded request; html_to_text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include "support/web_standins.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/web_tools.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"

using namespace tq;
using json::Json;

namespace {

Json read_url(std::string_view url) {
    return tools::dispatch_builtin_tool("web.read_url", Json{{"url", url}}, ".", util::HttpClient(), nullptr);
}

// "page.test" names the page stand-in on loopback, marked public for the test.
struct PageFixture {
    test::WebServiceStandins web;
    test::HttpTestServer page;
    PageFixture() {
        util::set_guard_resolver([](const std::string& host, uint16_t) -> Result<std::vector<util::IpAddress>> {
            if (host == "page.test") return std::vector<util::IpAddress>{*util::parse_ip_literal("127.0.0.1")};
            if (host == "inner.test") return std::vector<util::IpAddress>{*util::parse_ip_literal("10.1.1.1")};
            return fail("Name or service not known");
        });
        util::set_guard_public_addresses({"127.0.0.1"});
        test::answer_status(web.jina_reader, 451);
    }
    ~PageFixture() {
        util::set_guard_resolver(nullptr);
        util::set_guard_public_addresses({});
    }
    std::string url(std::string_view path) const { return fmt::format("http://page.test:{}{}", page.port(), path); }
};

std::string to_gbk(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(utf8.size() * 2 + 8, '\0');
    int32_t n = ucnv_convert("GBK", "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                             static_cast<int32_t>(utf8.size()), &status);
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

TEST(HtmlToText, StripsNoiseTagsAndEntities) {
    const std::pair<const char*, const char*> cases[] = {
        {"<html><head><style>p{}</style><SCRIPT type=x>var a='<b>';</script></head>"
         "<body><p>Hello&nbsp;<b>world</b></p>\n\n<noscript>enable js</noscript><p>a &amp;nbsp;b</p></body></html>",
         "Hello world a b"},
        {"Tom &amp;lt;3 &quot;x&quot; &#39;y&#39;", "Tom <3 \"x\" 'y'"},
        {"  <div>\t中文\u3000 段落 </div>  ", "中文 段落"},
        {"", ""},
    };
    for (const auto& [html, text] : cases) EXPECT_EQ(tools::html_to_text(html), text) << html;
    // A noise pattern driven into its match limit is skipped; tags still go.
    std::string unclosed;
    for (int i = 0; i < 4000; ++i) unclosed += "<script>x ";
    unclosed += "<p>kept</p>";
    auto text = tools::html_to_text(unclosed);
    EXPECT_TRUE(text.ends_with("kept")) << text.substr(0, 80);
}

TEST(WebReadUrl, ReaderAnswerComesFirst) {
    test::WebServiceStandins web;
    util::set_guard_public_addresses({"127.0.0.1"});
    auto r = read_url(" http://127.0.0.1:9/doc?a=1 ");
    util::set_guard_public_addresses({});
    EXPECT_EQ(r["source"], "jina");
    EXPECT_EQ(r["url"], "http://127.0.0.1:9/doc?a=1");
    EXPECT_TRUE(r["markdown"].get<std::string>().starts_with("Title: Example Domain"));
    auto sent = web.jina_reader.requests().at(0);
    EXPECT_EQ(sent.target, "/http://127.0.0.1:9/doc?a=1");
    EXPECT_EQ(sent.header("x-no-cache"), "true");
    EXPECT_EQ(sent.header("user-agent"), tools::kBrowserUserAgent);
}

TEST(WebReadUrl, GuardRefusesBeforeAnyRequest) {
    PageFixture f;
    EXPECT_EQ(read_url("http://inner.test/")["error"],
              "SSRF DNS Rebinding 防护拦截：域名 inner.test 解析到受限内网/元数据 IP (10.1.1.1)");
    EXPECT_EQ(read_url("http://localhost:8080/")["error"], "SSRF 防护拦截：禁止监控本地或内网域名 (localhost)");
    EXPECT_EQ(read_url("file:///etc/passwd")["error"], "web_watch 目标必须为 http:// 或 https:// URL");
    EXPECT_EQ(tools::dispatch_builtin_tool("web.read_url", Json::object(), ".", util::HttpClient(), nullptr)["error"],
              "web_watch 目标必须为 http:// 或 https:// URL");
    EXPECT_TRUE(f.web.jina_reader.requests().empty());
    EXPECT_TRUE(f.page.requests().empty());
}

TEST(WebReadUrl, DirectFetchAfterAnEmptyReaderAnswer) {
    PageFixture f;
    test::answer_body(f.web.jina_reader, " \n\t\n", "text/plain");
    f.page.on("/article", [](test::HttpExchange& ex) {
        ex.respond(200, "<html><script>evil()</script><h1>标题</h1><p>api_key=sk-abcdefghijklmnopqrstuvwxyz0123</p></html>",
                   {{"Content-Type", "text/html; charset=utf-8"}});
    });
    auto r = read_url(f.url("/article"));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["source"], "direct");
    auto text = r["markdown"].get<std::string>();
    EXPECT_TRUE(text.starts_with("标题 ")) << text;
    EXPECT_EQ(text.find("sk-abcdefghijklmnop"), std::string::npos) << text;
    EXPECT_EQ(f.page.requests().at(0).header("host"), fmt::format("page.test:{}", f.page.port()));
}

TEST(WebReadUrl, DirectFetchStatusesAndFailures) {
    PageFixture f;
    f.page.on("/moved", [](test::HttpExchange& ex) { ex.respond(301, "", {{"Location", "/elsewhere"}}); });
    f.page.on("/gone", [](test::HttpExchange& ex) { ex.respond(404, "<p>missing</p>"); });
    f.page.on("/empty", [](test::HttpExchange& ex) { ex.respond(200, "<script>only()</script>"); });
    EXPECT_EQ(read_url(f.url("/moved"))["error"], "SSRF 防护：拒绝网页重定向 HTTP 301");
    EXPECT_EQ(read_url(f.url("/gone"))["error"], "网页返回 HTTP 404");
    auto empty = read_url(f.url("/empty"));
    EXPECT_EQ(empty["ok"], true);
    EXPECT_EQ(empty["markdown"], "");
    EXPECT_EQ(f.page.requests().size(), 3u);  // the 301 was not followed

    f.page.stop();
    auto down = read_url(f.url("/x"))["error"].get<std::string>();
    EXPECT_TRUE(down.starts_with("网页抓取失败（请检查网络连接）: connection failed")) << down;
}

TEST(WebReadUrl, PageTextIsCutDecodedAndCapped) {
    PageFixture f;
    f.page.on("/long", [](test::HttpExchange& ex) {
        std::string body = "<div>";
        for (int i = 0; i < 30000; ++i) body += "文";
        ex.respond(200, body + "</div>", {{"Content-Type", "text/html"}});
    });
    f.page.on("/gbk", [](test::HttpExchange& ex) {
        ex.respond(200, to_gbk("<p>你好，世界</p>"), {{"Content-Type", "text/html; charset=GBK"}});
    });
    f.page.on("/endless", [](test::HttpExchange& ex) {
        ex.begin_chunked(200, {{"Content-Type", "text/html"}});
        std::string piece;
        while (piece.size() < 64 * 1024) piece += "<p>endless words</p>";
        while (!ex.client_gone()) ex.chunk(piece);
    });
    auto long_text = read_url(f.url("/long"))["markdown"].get<std::string>();
    EXPECT_EQ(util::char_count(long_text), 12000u);
    EXPECT_EQ(read_url(f.url("/gbk"))["markdown"], "你好，世界");
    // An endless body is read to the cap and then left; the text is cut after.
    auto endless = read_url(f.url("/endless"));
    ASSERT_EQ(endless["ok"], true) << endless.dump().substr(0, 200);
    EXPECT_EQ(util::char_count(endless["markdown"].get<std::string>()), 12000u);
}
