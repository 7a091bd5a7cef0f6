#include "support/web_standins.hpp"

#include <fmt/format.h>

#include "util/url.hpp"

namespace tq::test {

namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";

// The handler keeps its own copy of the body, so it can answer long after this call has returned.
void json_route(HttpTestServer& server, std::string path, std::string body) {
    server.on(std::move(path), [body](HttpExchange& ex) { ex.respond(200, body, {{"Content-Type", std::string(kJson)}}); });
}

// The builders insert titles and snippets as they are, so these texts are already in markup form.
// The first result carries an entity, a tag pair and non-ASCII text, which a parser has to decode
// or strip.
std::vector<SearchResult> sample_results() {
    return {{"Rust 官方网站 &amp; 文档", "https://www.rust-lang.org/", "A language empowering <b>everyone</b>."},
            {"The Rust Book", "https://doc.rust-lang.org/book/", "Learn Rust step by step."},
            {"Rust on GitHub", "https://github.com/rust-lang/rust", "Empowering everyone to build reliable software."}};
}

// Inside a double-quoted attribute only these two characters need escaping; a '<' passes
// unchanged. For example a&b"c becomes a&amp;b&quot;c.
std::string html_escape_attr(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// Two layers of encoding: the target is percent-encoded into the uddg parameter, then the whole
// link is escaped for the attribute, so the separator before rut appears as &amp;. A reader has to
// undo them in the reverse order.
std::string ddg_href(const std::string& url) {
    return html_escape_attr(fmt::format("//duckduckgo.com/l/?uddg={}&rut=5f1c", util::url_query_encode(url)));
}

}  // namespace

// Titles and snippets are paired by position, and the lists may differ in length: three titles
// with one snippet give three result blocks, the last two without a snippet anchor. That lets a
// test check that a snippet is not attached to the wrong title.
std::string duckduckgo_page(const std::vector<SearchResult>& titles, const std::vector<SearchResult>& snippets) {
    // The script holds text that looks like a result anchor. A parser that searches the raw page
    // without skipping scripts would count it as a result.
    std::string page =
        "<!DOCTYPE html><html><head><title>rust at DuckDuckGo</title>"
        "<script>var x = '<a class=\"result__a\">';</script></head><body><div id=\"links\">\n";
    // The loop runs to the end of the longer list, so each access below checks its own list's
    // size.
    for (size_t i = 0; i < std::max(titles.size(), snippets.size()); ++i) {
        page += "<div class=\"result results_links web-result\"><div class=\"links_main result__body\">\n";
        if (i < titles.size())
            page += fmt::format("<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"{}\">{}</a></h2>\n",
                                ddg_href(titles[i].url), titles[i].title);
        if (i < snippets.size())
            page += fmt::format("<a class=\"result__snippet\" href=\"{}\">{}</a>\n", ddg_href(snippets[i].url),
                                snippets[i].snippet);
        page += "</div></div>\n";
    }
    return page + "</div></body></html>";
}

// With the same list on both sides every block has both a title and a snippet.
std::string duckduckgo_page(const std::vector<SearchResult>& results) { return duckduckgo_page(results, results); }

// Fields are inserted without escaping, so callers pass text that is already valid inside XML; a
// bare & in a link would break the feed. An empty list still gives a complete channel with no
// items.
std::string bing_rss(const std::vector<SearchResult>& items) {
    std::string feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><rss version=\"2.0\"><channel><title>Bing: rust</title>"
        "<link>http://www.bing.com/search?q=rust</link><description>Search results</description>";
    for (const auto& r : items)
        feed += fmt::format("<item><title>{}</title><link>{}</link><description>{}</description>"
                            "<pubDate>Mon, 14 Dec 2026 08:00:00 GMT</pubDate></item>",
                            r.title, r.url, r.snippet);
    return feed + "</channel></rss>";
}

// The constructor serves this one page for both Bing and 360 Search, so a change to the markup
// here affects the tests of both.
std::string heading_page(const std::vector<SearchResult>& results) {
    std::string page = "<html><body><ol id=\"b_results\">";
    for (const auto& r : results)
        page += fmt::format("<li class=\"b_algo\"><h2 class=\"t\"><a href=\"{}\" h=\"ID=SERP\">{}</a></h2><p>{}</p></li>",
                            r.url, r.title, r.snippet);
    return page + "</ol></body></html>";
}

// The feed has a title of its own ahead of the entries, so a reader must take titles from inside
// an entry. All entries share one id and author and differ just in title and summary.
std::string arxiv_feed(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string feed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
        "  <title type=\"html\">ArXiv Query: search_query=all:rust</title>\n";
    for (const auto& [title, summary] : entries)
        feed += fmt::format("  <entry>\n    <id>http://arxiv.org/abs/2401.00001v1</id>\n    <title>{}</title>\n"
                            "    <summary>{}</summary>\n    <author><name>A. Author</name></author>\n  </entry>\n",
                            title, summary);
    return feed + "</feed>\n";
}

// The old routes go first; a named path set by the constructor, such as /search, could otherwise
// keep giving its healthy answer.
void answer_status(HttpTestServer& server, int status, std::string body) {
    server.clear_routes();
    server.on_any([status, body](HttpExchange& ex) { ex.respond(status, body, {{"Content-Type", std::string(kJson)}}); });
}

// The status stays 200, so a tool can notice the trouble only from the body or its content type.
void answer_body(HttpTestServer& server, std::string body, std::string content_type) {
    server.clear_routes();
    server.on_any([body, content_type](HttpExchange& ex) { ex.respond(200, body, {{"Content-Type", content_type}}); });
}

void answer_stall(HttpTestServer& server) {
    server.clear_routes();
    server.on_any([](HttpExchange& ex) { ex.stall(); });
}

// The member servers exist before this body runs, so it only has to fill in their routes. The
// tools are pointed here in the last statement, when each server has its answers ready.
WebServiceStandins::WebServiceStandins() {
    duckduckgo.on("/html/", [](HttpExchange& ex) {
        ex.respond(200, duckduckgo_page(sample_results()), {{"Content-Type", "text/html; charset=UTF-8"}});
    });
    // Both texts are built once and copied into the handlers, which outlive these locals.
    auto rss = bing_rss(sample_results());
    auto headings = heading_page(sample_results());
    for (auto* bing : {&bing_intl, &bing_cn})
        bing->on("/search", [rss, headings](HttpExchange& ex) {
            // The feed and the HTML page share the path /search, and the query alone tells them
            // apart: /search?q=rust&format=rss gets the feed, /search?q=rust the page. The content
            // type below follows the same choice.
            bool feed = ex.request().target.find("format=rss") != std::string::npos;
            ex.respond(200, feed ? rss : headings,
                       {{"Content-Type", feed ? "text/xml; charset=utf-8" : "text/html; charset=utf-8"}});
        });
    so360.on("/s", [headings](HttpExchange& ex) {
        ex.respond(200, headings, {{"Content-Type", "text/html; charset=utf-8"}});
    });
    jina_search.on_any([](HttpExchange& ex) {
        ex.respond(200,
                   "[1] Title: The Rust Programming Language\n[1] URL Source: https://www.rust-lang.org/\n"
                   "[1] Description: A language empowering everyone to build reliable and efficient software.\n",
                   {{"Content-Type", "text/plain; charset=utf-8"}});
    });
    jina_reader.on_any([](HttpExchange& ex) {
        ex.respond(200,
                   "Title: Example Domain\n\nURL Source: " + ex.request().target.substr(1) +
                       "\n\nMarkdown Content:\nThis domain is for use in illustrative examples.\n",
                   {{"Content-Type", "text/plain; charset=utf-8"}});
    });
    json_route(open_meteo, "/v1/forecast",
               R"({"latitude":39.9,"longitude":116.4,"timezone":"Asia/Shanghai","current_units":{"temperature_2m":"°C"},)"
               R"("current":{"time":"2026-12-14T16:00","interval":900,"temperature_2m":-1.5,"relative_humidity_2m":31,)"
               R"("weather_code":2,"wind_speed_10m":12.9}})");
    // The content type carries a quoted profile parameter, so a check that compares the whole
    // header with application/json would not match.
    wikipedia.on_any([](HttpExchange& ex) {
        ex.respond(200,
                   R"({"type":"standard","title":"Rust","description":"编程语言","extract":"Rust 是一门注重安全与性能的编程语言。","lang":"zh"})",
                   {{"Content-Type", "application/json; charset=utf-8; profile=\"https://www.mediawiki.org/wiki/Specs/Summary/1.5.0\""}});
    });
    // Line breaks and runs of blanks inside the titles and summaries are deliberate test data: a
    // tool that prints one line must fold "Safe Systems\n  Programming in Rust" into single
    // blanks.
    arxiv.on("/api/query", [](HttpExchange& ex) {
        ex.respond(200, arxiv_feed({{"Safe Systems\n  Programming in Rust", "Rust is a new   systems language."},
                                    {"Ownership Types", "Ownership types\n  explained."}}),
                   {{"Content-Type", "application/atom+xml; charset=utf-8"}});
    });
    // The catch-all answers repository look-ups of whatever name, while the search path below has
    // its own list form. This relies on the server preferring a named path to the catch-all; npm
    // is set up the same way.
    github.on_any([](HttpExchange& ex) {
        ex.respond(200,
                   R"({"id":1,"full_name":"rust-lang/rust","description":"Empowering everyone","stargazers_count":100000,)"
                   R"("language":"Rust","default_branch":"master","html_url":"https://github.com/rust-lang/rust"})",
                   {{"Content-Type", std::string(kJson)}});
    });
    json_route(github, "/search/repositories",
               R"({"total_count":2,"incomplete_results":false,"items":[)"
               R"({"full_name":"rust-lang/rust","stargazers_count":100000,"language":"Rust","description":"Empowering everyone","html_url":"https://github.com/rust-lang/rust"},)"
               R"({"full_name":"tokio-rs/tokio","stargazers_count":30000,"language":"Rust","description":"Async runtime","html_url":"https://github.com/tokio-rs/tokio"}]})");
    // The two models rank differently by downloads (50000000 before 20000000) and by likes (2000
    // against 3000), so a test can tell which order a tool used.
    json_route(huggingface, "/api/models",
               R"([{"_id":"a","id":"bert-base-uncased","likes":2000,"downloads":50000000,"pipeline_tag":"fill-mask"},)"
               R"({"_id":"b","id":"gpt2","likes":3000,"downloads":20000000,"pipeline_tag":"text-generation"}])");
    json_route(huggingface, "/api/datasets", R"([{"_id":"c","id":"squad","likes":300,"downloads":100000}])");
    npm.on_any([](HttpExchange& ex) {
        ex.respond(200,
                   R"({"name":"left-pad","version":"1.3.0","license":"WTFPL","description":"String left pad","homepage":"https://github.com/stevemao/left-pad#readme"})",
                   {{"Content-Type", std::string(kJson)}});
    });
    // Only the first package has a score, so a reader must cope with its absence.
    json_route(npm, "/-/v1/search",
               R"({"objects":[{"package":{"name":"react","version":"19.0.0","description":"React"},"score":{"final":1}},)"
               R"({"package":{"name":"react-dom","version":"19.0.0","description":"React DOM"}}],"total":2})");
    // hotScore is a string, not a number, and the second entry has none.
    json_route(baidu, "/api/board",
               R"({"success":true,"data":{"cards":[{"component":"hotList","content":[)"
               R"({"word":"冬至习俗","desc":"各地冬至吃什么","hotScore":"4999999"},{"word":"新能源车","desc":"销量创新高"}]}]}})");
    // The second entry has a note but no word, so a reader that looks at word alone would lose it.
    json_route(weibo, "/ajax/side/hotSearch",
               R"({"ok":1,"data":{"realtime":[{"word":"寒潮来了","note":"寒潮来了","category":"社会"},)"
               R"({"note":"跨年晚会","category":"综艺"}]}})");
    json_route(bilibili, "/x/web-interface/view",
               R"({"code":0,"message":"0","ttl":1,"data":{"bvid":"BV1GJ411x7h7","title":"【官方 MV】Never Gonna Give You Up",)"
               R"("tname":"音乐综合","owner":{"mid":486906719,"name":"索尼音乐中国"},"stat":{"view":81000000,"like":1},"desc":"Rick Astley"}})");
    tools::set_builtin_service_hosts(hosts());
}

// The member servers are destroyed after this body, so the tools let go of the URLs while the
// servers are still there.
WebServiceStandins::~WebServiceStandins() { tools::set_builtin_service_hosts(std::nullopt); }

// A server added to the struct needs a line here as well; without it the tools are never told its
// address and the field keeps its default.
tools::BuiltinServiceHosts WebServiceStandins::hosts() const {
    tools::BuiltinServiceHosts h;
    h.duckduckgo = duckduckgo.url("");
    h.bing_intl = bing_intl.url("");
    h.bing_cn = bing_cn.url("");
    h.so360 = so360.url("");
    h.jina_search = jina_search.url("");
    h.jina_reader = jina_reader.url("");
    h.open_meteo = open_meteo.url("");
    h.wikipedia = wikipedia.url("");
    h.arxiv = arxiv.url("");
    h.github = github.url("");
    h.huggingface = huggingface.url("");
    h.npm = npm.url("");
    h.baidu = baidu.url("");
    h.weibo = weibo.url("");
    h.bilibili = bilibili.url("");
    return h;
}

}  // namespace tq::test
