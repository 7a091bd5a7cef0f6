#pragma once
// Loopback stand-ins for the public services the built-in tools ask, each in
// its documented answer form, and the failures the tools must survive.
//
//   tq::test::WebServiceStandins web;   // the tools now ask these
//   tq::test::answer_status(web.duckduckgo, 503);
//   tq::test::answer_stall(web.baidu);
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/public_loopback.hpp"
#include "tools/builtin_common.hpp"

namespace tq::test {

struct WebServiceStandins {
    PublicLoopback public_loopback;  // the services are public ones
    HttpTestServer duckduckgo, bing_intl, bing_cn, so360, jina_search, jina_reader;
    HttpTestServer open_meteo, wikipedia, arxiv;
    HttpTestServer github, huggingface, npm;
    HttpTestServer baidu, weibo, bilibili;

    // Healthy answers everywhere; points the tools at these servers.
    WebServiceStandins();
    // Points the tools back at the real services' table.
    ~WebServiceStandins();
    tools::BuiltinServiceHosts hosts() const;
};

// Every path of the server answers this way from now on.
void answer_status(HttpTestServer& server, int status, std::string body = "{\"message\":\"Server Error\"}");
void answer_body(HttpTestServer& server, std::string body,
                 std::string content_type = "application/json; charset=utf-8");
// Says nothing until the client gives up.
void answer_stall(HttpTestServer& server);

// Answer forms, for tests that shape their own.
struct SearchResult {
    std::string title, url, snippet;
};
// DuckDuckGo's HTML page: title anchors and snippet anchors, links through
// its "//duckduckgo.com/l/?uddg=" redirect.
std::string duckduckgo_page(const std::vector<SearchResult>& titles,
                            const std::vector<SearchResult>& snippets);
std::string duckduckgo_page(const std::vector<SearchResult>& results);
std::string bing_rss(const std::vector<SearchResult>& items);
// Result pages of Bing and 360 Search: <h2><a href=...>title</a></h2>.
std::string heading_page(const std::vector<SearchResult>& results);
std::string arxiv_feed(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tq::test
