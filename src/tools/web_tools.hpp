#pragma once
// web.search (a chain of six key-less sources) and web.read_url (a reader
// service, then the page itself through the outbound URL guard).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::tools {

struct WebSearchHit {
    std::string title, url, snippet;
};

// Title and snippet anchors of the DuckDuckGo HTML page, paired by position.
std::vector<WebSearchHit> parse_duckduckgo_html(std::string_view body);
// A result link as usable URL: DuckDuckGo's "uddg=" redirect decoded,
// a scheme-relative link given https.
std::string resolve_result_href(std::string_view href);
// The first 8 items of an RSS feed with a title and a link.
std::vector<WebSearchHit> parse_search_rss(std::string_view body);
// Heading links of a result page (h2/h3 > a), links back into the engines dropped.
std::vector<WebSearchHit> parse_heading_links(std::string_view body);

json::Json run_web_search(const util::HttpClient& http, const json::Json& args);

// Scripts, styles and tags out, entities decoded, white space collapsed.
std::string html_to_text(std::string_view html);

json::Json run_web_read_url(const util::HttpClient& http, const json::Json& args);

}  // namespace tq::tools
