/*
 * Answers a search by trying sources in a fixed order and returning the first that yields hits.
 * run_web_search asks DuckDuckGo, two Bing RSS feeds, the HTML pages of Bing and 360, and last a
 * Jina text search. Each page goes to the parser for its format, the parsers fill WebSearchHit
 * values, and engine_answer wraps them with the name of the source. Apart from Jina's plain text,
 * the answers are read with regular expressions, each compiled once on first use and run under a
 * match limit.
 */
#include <fmt/format.h>

#include "core/log.hpp"
#include "tools/builtin_common.hpp"
#include "tools/web_tools.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace tq::tools {

namespace {

constexpr size_t kMaxHits = 8;
constexpr size_t kJinaSearchChars = 6000;
// Compared with the trimmed text, so 80 bytes or fewer count as no answer.
constexpr size_t kJinaMinBytes = 81;
// Counted in bytes, not characters: "abc" is too short, while two Chinese characters, six bytes in
// UTF-8, pass.
constexpr size_t kMinTitleBytes = 4;
constexpr auto kEngineTimeout = std::chrono::seconds(10);
constexpr auto kJinaTimeout = std::chrono::seconds(12);
// Links that lead back into the engines themselves.
constexpr std::string_view kBingDomain = "bing.com/";
constexpr std::string_view kSo360Redirect = "so.com/link";

util::Regex pattern(std::string_view source, std::string_view what) {
    return util::Regex::must(source, what, kPatternMatchLimit);
}

// Group 1 is the link and group 2 the inner HTML, here and in the snippet and heading patterns.
// The class attribute has to come before href for an anchor to match.
const util::Regex& ddg_title() {
    static const util::Regex re = pattern(R"re((?si)<a[^>]*class="result__a"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re",
                                    "title anchor");
    return re;
}
const util::Regex& ddg_snippet() {
    static const util::Regex re = pattern(
        R"re((?si)<a[^>]*class="result__snippet[^"]*"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re", "snippet anchor");
    return re;
}
const util::Regex& rss_item() {
    static const util::Regex re = pattern(R"((?si)<item>(.*?)</item>)", "rss item");
    return re;
}
const util::Regex& rss_title() {
    static const util::Regex re = pattern(R"((?si)<title>(.*?)</title>)", "rss title");
    return re;
}
const util::Regex& rss_link() {
    static const util::Regex re = pattern(R"((?si)<link>(.*?)</link>)", "rss link");
    return re;
}
const util::Regex& rss_description() {
    static const util::Regex re = pattern(R"((?si)<description>(.*?)</description>)", "rss description");
    return re;
}
const util::Regex& heading_link() {
    // The reference is bound to the returned temporary, which extends that object's life to that
    // of the static reference, so handing it out does not dangle.
    static const auto& re =
        pattern(R"re((?si)<h[23][^>]*>\s*<a[^>]*href="(https?://[^"]+)"[^>]*>(.*?)</a>)re", "heading link");
    return re;
}

// Decoding comes last, so angle brackets that were escaped in the page stay in the text instead of
// being stripped as tags.
std::string anchor_text(std::string_view html) {
    return decode_html_entities(util::trim(strip_tags(html)));
}

// The -1 lets percent_decode tell a bad digit from the value 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" as a blank, "%XX" (or "%+X") as that byte, any other "%" as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size()) {
            // A blank-like "+" as the first digit counts as 0, so "%+9" gives byte 9.
            int hi = s[i + 1] == '+' ? 0 : hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Together with the loop's own step this passes all three characters. "a%2Fb"
                // reads 2 and 15, pushes 2 * 16 + 15 = 47, which is "/", and goes on at "b".
                i += 2;
            } else {
                out.push_back(c);
            }
        } else {
            out.push_back(c);
        }
    }
    // The escapes can spell any bytes, so the result is made valid UTF-8 before it is used as
    // text.
    return util::sanitize_utf8(out);
}

std::optional<WebSearchHit> html_link_result(const util::RegexMatch& m) {
    WebSearchHit hit;
    hit.url = decode_html_entities(m.group(1));
    // Tested on the decoded link, so entity-encoded characters cannot hide a match.
    if (hit.url.find(kBingDomain) != std::string::npos ||
        hit.url.find(kSo360Redirect) != std::string::npos)
        return std::nullopt;
    hit.title = anchor_text(m.group(2));
    if (hit.title.size() < kMinTitleBytes) return std::nullopt;
    // A heading link carries no description, so the title doubles as the snippet.
    hit.snippet = hit.title;
    return hit;
}

Json hits_json(const std::vector<WebSearchHit>& hits) {
    Json list = Json::array();
    for (const auto& h : hits) {
        Json item = Json::object();
        item["snippet"] = h.snippet;
        item["title"] = h.title;
        item["url"] = h.url;
        list.push_back(std::move(item));
    }
    return list;
}

Json engine_answer(std::string_view engine, const std::string& query,
                   const std::vector<WebSearchHit>& hits) {
    Json r = Json::object();
    r["engine"] = engine;
    r["query"] = query;
    r["results"] = hits_json(hits);
    return tool_success(std::move(r));
}

// The body of a 2xx answer; nothing on a failed request or another status.
std::optional<std::string> page_text(const util::HttpClient& http, std::string url,
                                     const FetchProfile& profile) {
    auto got = fetch(http, std::move(url), profile);
    // The reason is dropped here; callers only need to know that they should move on to the next
    // source.
    if (!got || !got->success()) return std::nullopt;
    return got->text();
}

}  // namespace

std::string resolve_result_href(std::string_view href) {
    // Entities are decoded first so that an escaped ampersand after the target is a plain "&" and
    // ends the value below.
    auto decoded = decode_html_entities(util::trim(href));
    if (auto at = decoded.find("uddg="); at != std::string::npos) {
        auto value = std::string_view(decoded).substr(at + 5);
        // Without an "&" find gives npos and the rest is kept whole. A tail of "uddg=x%2Fy&rut=1"
        // is cut to "x%2Fy" and then decoded to "x/y".
        value = value.substr(0, value.find('&'));
        auto target = percent_decode(value);
        // A target with another scheme is not returned; the link as a whole falls through to the
        // lines below.
        if (target.starts_with("http://") || target.starts_with("https://")) return target;
    }
    if (decoded.starts_with("//")) return "https:" + decoded;
    return decoded;
}

std::vector<WebSearchHit> parse_duckduckgo_html(std::string_view body) {
    std::vector<std::string> titles;
    each_match(ddg_title(), body, kMaxHits, [&](const util::RegexMatch& m) {
        // Empty titles are stored too, since a title's position is what links it to its snippet.
        titles.push_back(anchor_text(m.group(2)));
        return true;
    });
    std::vector<WebSearchHit> hits;
    size_t k = 0;
    each_match(ddg_snippet(), body, kMaxHits, [&](const util::RegexMatch& m) {
        WebSearchHit hit;
        hit.url = resolve_result_href(m.group(1));
        hit.snippet = anchor_text(m.group(2));
        // Falls back on the link when there is no title at this position or it is empty.
        hit.title = k < titles.size() && !titles[k].empty() ? titles[k] : hit.url;
        // Advances even when the hit is dropped for an empty snippet, so that later snippets keep
        // their own titles.
        ++k;
        if (!hit.snippet.empty()) hits.push_back(std::move(hit));
        return true;
    });
    return hits;
}

std::vector<WebSearchHit> parse_search_rss(std::string_view body) {
    std::vector<WebSearchHit> hits;
    each_match(rss_item(), body, kMaxHits, [&](const util::RegexMatch& item) {
        auto inner = item.group(1);
        // First match inside the item, trimmed and decoded, or an empty string when the element is
        // absent.
        auto first = [&](const util::Regex& re) {
            auto m = re.find(inner);
            return m ? decode_html_entities(util::trim(m->group(1))) : std::string();
        };
        // Positional: the order has to follow the members of WebSearchHit, which are title, url,
        // snippet.
        WebSearchHit hit{first(rss_title()), first(rss_link()), first(rss_description())};
        // A missing description is accepted; a missing title or link drops the item.
        if (!hit.title.empty() && !hit.url.empty()) hits.push_back(std::move(hit));
        return true;
    });
    return hits;
}

std::vector<WebSearchHit> parse_heading_links(std::string_view body) {
    std::vector<WebSearchHit> hits;
    // No limit on matches here, because many heading links may be rejected. The callback ends the
    // scan once 8 hits have been kept.
    each_match(heading_link(), body, std::string_view::npos, [&](const util::RegexMatch& m) {
        if (auto hit = html_link_result(m)) hits.push_back(std::move(*hit));
        return hits.size() < kMaxHits;
    });
    return hits;
}

Json run_web_search(const util::HttpClient& http, const Json& args) {
    auto query = text_arg_or_empty(args, "query");
    if (query.empty()) return tool_failure("检索关键词不能为空");
    const auto hosts = builtin_service_hosts();
    // Only the URLs use the encoded form; the answer repeats the query as the user gave it.
    const auto encoded = util::url_query_encode(query);
    const FetchProfile engine{kEngineTimeout, kBrowserUserAgent};

    // Only DuckDuckGo's failure is recorded. If it answers with a page that holds no hits, this
    // stays empty and the final message says that nothing was returned.
    std::string last_failure;
    auto ddg = fetch(http, fmt::format("{}/html/?q={}", hosts.duckduckgo, encoded), engine);
    if (!ddg) {
        last_failure = fmt::format("DuckDuckGo: {}", ddg.error());
    } else if (!ddg->success()) {
        last_failure = fmt::format("DuckDuckGo HTTP {}", ddg->status);
    } else if (auto hits = parse_duckduckgo_html(ddg->text()); !hits.empty()) {
        return engine_answer("duckduckgo", query, hits);
    }

    for (const auto& url : {fmt::format("{}/search?q={}&format=rss&setlang=zh-CN", hosts.bing_intl, encoded),
                            fmt::format("{}/search?q={}&format=rss", hosts.bing_cn, encoded)}) {
        if (auto body = page_text(http, url, engine))
            if (auto hits = parse_search_rss(*body); !hits.empty())
                return engine_answer("bing_rss", query, hits);
    }
    // Both pages go through the same heading parser, so only the name and the URL differ.
    const std::pair<std::string_view, std::string> pages[] = {
        {"bing_html", fmt::format("{}/search?q={}&setlang=zh-CN", hosts.bing_cn, encoded)},
        {"so360", fmt::format("{}/s?q={}", hosts.so360, encoded)},
    };
    for (const auto& [name, url] : pages) {
        if (auto body = page_text(http, url, engine))
            if (auto hits = parse_heading_links(*body); !hits.empty())
                return engine_answer(name, query, hits);
    }

    auto jina_url = fmt::format("{}/{}", hosts.jina_search, encoded);
    if (auto body = page_text(http, jina_url, {kJinaTimeout, kBrowserUserAgent, {{"Accept", "text/plain"}}})) {
        // Redacted before the cut, so that the limit cannot split a secret and hide it from the
        // redaction.
        auto kept = util::take_chars(core::redact_secrets(*body), kJinaSearchChars);
        // The answer is free text, so it becomes a single hit: the query as title, the request URL
        // as link and the whole text as snippet.
        if (util::trim(kept).size() >= kJinaMinBytes)
            return engine_answer("jina_search", query, {{query, jina_url, kept}});
    }
    return tool_failure(fmt::format("实时搜索暂不可用（{}），若本机无外网请使用本地记忆与工作区工具",
                                    last_failure.empty() ? "未返回结果" : last_failure));
}

}  // namespace tq::tools
