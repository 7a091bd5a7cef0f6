#pragma once
// What every built-in network tool shares: reading its arguments, shaping its
// result object, the service base URLs, one fetch through the shared client
// and the text helpers of the parsers.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/regex.hpp"

namespace tq::tools {

using Json = json::Json;

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0.0.0 Safari/537.36";
inline constexpr std::string_view kProductUserAgent = "TavroQenta/2.0";
inline constexpr std::string_view kMozillaProductUserAgent = "Mozilla/5.0 TavroQenta/2.0";

// A body is read to this size and the rest is left unread, so an endless or
// huge answer cannot exhaust memory.
inline constexpr size_t kMaxBodyBytes = 16u << 20;
inline constexpr int kMaxRedirects = 10;
// Patterns over outside text stop here; a pattern that hits it finds no more.
inline constexpr uint32_t kPatternMatchLimit = 10'000'000;

// Base URLs of the services, without a trailing "/".
struct BuiltinServiceHosts {
    std::string duckduckgo = "https://html.duckduckgo.com";
    std::string bing_intl = "https://www.bing.com";
    std::string bing_cn = "https://cn.bing.com";
    std::string so360 = "https://www.so.com";
    std::string jina_search = "https://s.jina.ai";
    std::string jina_reader = "https://r.jina.ai";
    std::string open_meteo = "https://api.open-meteo.com";
    std::string wikipedia = "https://zh.wikipedia.org";
    std::string arxiv = "https://export.arxiv.org";
    std::string github = "https://api.github.com";
    std::string huggingface = "https://huggingface.co";
    std::string npm = "https://registry.npmjs.org";
    std::string baidu = "https://top.baidu.com";
    std::string weibo = "https://weibo.com";
    std::string bilibili = "https://api.bilibili.com";
};
BuiltinServiceHosts builtin_service_hosts();
// Tests point the tools at stand-ins; nothing restores the real services.
void set_builtin_service_hosts(std::optional<BuiltinServiceHosts> hosts);

// --- arguments ---
// A JSON string, trimmed; nothing for any other type or a missing key.
std::optional<std::string> text_arg(const Json& args, std::string_view key);
// Trimmed text, empty when absent.
std::string text_arg_or_empty(const Json& args, std::string_view key);
// A non-negative integer: 0 as 1, 10 and more as 10; anything else 5.
size_t count_arg(const Json& args, std::string_view key);
// The raw JSON string (untrimmed) or nothing.
std::optional<std::string> raw_text_arg(const Json& args, std::string_view key);

// --- results ---
Json tool_failure(std::string_view message);
// {"ok": true, ...members}, keys sorted.
Json tool_success(Json members);
// The member as received, null when the value is no object or lacks it.
Json member_or_null(const Json& value, std::string_view key);
Json pointer_or_null(const Json& value, std::string_view pointer);

// --- requests ---
struct FetchProfile {
    std::chrono::seconds timeout;
    std::string_view user_agent;  // empty: none
    std::vector<std::pair<std::string, std::string>> headers = {};
};
struct Fetched {
    int status = 0;
    std::string bytes;
    std::string content_type;
    bool success() const { return status >= 200 && status <= 299; }
    // The body as UTF-8 by its charset.
    std::string text() const;
    // The body read leniently as JSON; null when it is not JSON.
    Json json_or_null() const;
};
// A GET through `http`, redirects followed as a default client does; the
// error is the client's text.
Result<Fetched> fetch(const util::HttpClient& http, std::string url, const FetchProfile& profile);
// The same request prepared for a caller that sends it itself (the guarded
// page fetch); the body lands in `sink`, at most kMaxBodyBytes.
util::HttpRequest capped_request(std::string url, const FetchProfile& profile, std::string* sink);
Fetched fetched_from(const util::HttpResponse& response, std::string bytes);

// --- text ---
// &amp; first, then &lt; &gt; &quot; &#39; &nbsp;, each over the whole text.
std::string decode_html_entities(std::string_view text);
// Removes every tag (no blank in its place).
std::string strip_tags(std::string_view text);
// Runs of white space as one blank, ends trimmed.
std::string collapse_white_space(std::string_view text);
// Calls f for the first `limit` matches in order; stops early when f answers
// false or the pattern hits its match limit.
template <class F>
void each_match(const util::Regex& re, std::string_view subject, size_t limit, F&& f) {
    size_t pos = 0, seen = 0;
    while (seen < limit && pos <= subject.size()) {
        auto m = re.search(subject, pos);
        if (!m || !*m) return;
        ++seen;
        size_t s = (*m)->start(), e = (*m)->end();
        if (!f(**m)) return;
        pos = e > s ? e : e + 1;
    }
}

}  // namespace tq::tools
