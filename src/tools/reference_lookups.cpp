// weather.current, wiki.summary and arxiv.search.
#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "tools/builtin_common.hpp"
#include "tools/lookup_tools.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::tools {

namespace {

struct City {
    std::string_view name;
    double latitude, longitude;
};

// The first row whose name occurs in the asked text wins; 北京 is also the fallback.
constexpr std::array<City, 23> kWeatherCities = {{
    {"北京", 39.9042, 116.4074}, {"上海", 31.2304, 121.4737}, {"广州", 23.1291, 113.2644},
    {"深圳", 22.5431, 114.0579}, {"杭州", 30.2741, 120.1551}, {"成都", 30.5728, 104.0668},
    {"武汉", 30.5928, 114.3055}, {"南京", 32.0603, 118.7969}, {"西安", 34.3416, 108.9398},
    {"重庆", 29.563, 106.5516},  {"苏州", 31.2989, 120.5853}, {"天津", 39.0842, 117.2009},
    {"长沙", 28.2282, 112.9388}, {"郑州", 34.7466, 113.6253}, {"厦门", 24.4798, 118.0894},
    {"青岛", 36.0671, 120.3826}, {"大连", 38.914, 121.6147},  {"沈阳", 41.8057, 123.4315},
    {"哈尔滨", 45.8038, 126.535}, {"昆明", 24.8801, 102.8329}, {"福州", 26.0745, 119.2965},
    {"济南", 36.6512, 117.1201}, {"合肥", 31.8206, 117.2272},
}};

constexpr auto kWeatherTimeout = std::chrono::seconds(8);
constexpr auto kWikiTimeout = std::chrono::seconds(8);
constexpr auto kArxivTimeout = std::chrono::seconds(10);
// Applied after white space is collapsed, so line breaks and indentation from the feed do not use
// up the allowance.
constexpr size_t kArxivSummaryChars = 400;

// Searches for the table's names inside the text, so "上海市浦东" finds 上海. Table order decides, not
// word order: "上海到北京" gives 北京, whose row comes first. An unlisted place also ends at 北京, and the
// reply's "city" names the row that was used. The result refers to the constant table and stays
// valid after the asked text is gone.
const City& pick_city(std::string_view asked) {
    for (const auto& city : kWeatherCities)
        if (asked.find(city.name) != std::string_view::npos) return city;
    return kWeatherCities.front();
}

}  // namespace

// Ranges are inclusive and the gaps between them fall through to the general wording: 63 gives
// 小到中雨, while 66 gives 常规天气.
std::string_view weather_code_name(int64_t code) {
    if (code == 0) return "晴朗少云";
    if (code >= 1 && code <= 3) return "多云间阴";
    if (code == 45 || code == 48) return "有雾或轻雾";
    if (code >= 51 && code <= 55) return "毛毛雨";
    if (code >= 61 && code <= 65) return "小到中雨";
    if (code >= 71 && code <= 77) return "降雪";
    if (code >= 80 && code <= 82) return "阵雨";
    if (code >= 95 && code <= 99) return "雷暴";
    return "常规天气";
}

// Picks coordinates from the city table, asks for the current conditions and renames the service's
// fields for the reply. A transport error and an HTTP error status are reported separately, so the
// caller can tell an unreachable service from one that refused.
Json run_weather_current(const util::HttpClient& http, const Json& args) {
    const City& city = pick_city(text_arg(args, "city").value_or("北京"));
    auto url = fmt::format(
        "{}/v1/forecast?latitude={}&longitude={}"
        "&current=temperature_2m,relative_humidity_2m,weather_code,wind_speed_10m&timezone=auto",
        builtin_service_hosts().open_meteo, city.latitude, city.longitude);
    auto got = fetch(http, url, {kWeatherTimeout, {}});
    if (!got) return tool_failure(fmt::format("天气查询失败: {}", got.error()));
    if (!got->success()) return tool_failure(fmt::format("Open-Meteo HTTP {}", got->status));
    Json body = got->json_or_null();
    Json current = member_or_null(body, "current");
    // A "current" of another type is replaced by null, so the reads below do not run against an
    // array or a text.
    if (!current.is_object()) current = Json();
    int64_t code = 0;
    if (Json c = member_or_null(current, "weather_code"); c.is_number_integer()) {
        // The JSON parser stores non-negative integers as unsigned, so ordinary codes take this
        // branch. A value above the signed maximum would turn negative when converted, so it is
        // ignored and code stays 0.
        if (c.is_number_unsigned()) {
            if (c.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) code = c.get<int64_t>();
        } else {
            code = c.get<int64_t>();
        }
    }
    Json r = Json::object();
    r["city"] = city.name;
    r["condition"] = weather_code_name(code);
    r["humidityPct"] = member_or_null(current, "relative_humidity_2m");
    r["temperatureC"] = member_or_null(current, "temperature_2m");
    r["windKmh"] = member_or_null(current, "wind_speed_10m");
    return tool_success(std::move(r));
}

// Refuses an empty term before building the URL, since the term is the last path segment and the
// request would otherwise name no article. The product user agent goes along because Wikimedia
// asks clients to identify themselves.
Json run_wiki_summary(const util::HttpClient& http, const Json& args) {
    auto term = text_arg_or_empty(args, "term");
    if (term.empty()) return tool_failure("词条名称不能为空");
    auto url = fmt::format("{}/api/rest_v1/page/summary/{}", builtin_service_hosts().wikipedia,
                           util::url_query_encode(term));
    auto got = fetch(http, url, {kWikiTimeout, kProductUserAgent});
    if (!got) return tool_failure(fmt::format("维基查询失败: {}", got.error()));
    if (!got->success()) return tool_failure(fmt::format("维基百科 HTTP {}", got->status));
    Json body = got->json_or_null();
    Json r = Json::object();
    // These names are the same in the service's answer and in the reply; the rest of the answer is
    // dropped.
    for (auto key : {"title", "description", "extract"}) r[key] = member_or_null(body, key);
    return tool_success(std::move(r));
}

// Reads the Atom feed with patterns instead of an XML parser: each entry is cut out first, then
// its title and summary are looked up inside it. The feed has a title of its own outside the
// entries, which this order keeps out of the results.
Json run_arxiv_search(const util::HttpClient& http, const Json& args) {
    // Static, so the patterns are compiled on the first call and reused. "(?s)" lets the dot cross
    // line breaks, and the lazy ".*?" stops at the nearest closing tag; a greedy match would
    // swallow all entries as one.
    static const util::Regex entry = util::Regex::must("(?s)<entry>(.*?)</entry>", "atom entry", kPatternMatchLimit);
    static const util::Regex title = util::Regex::must("(?s)<title>(.*?)</title>", "atom title", kPatternMatchLimit);
    static const util::Regex summary =
        util::Regex::must("(?s)<summary>(.*?)</summary>", "atom summary", kPatternMatchLimit);
    auto query = text_arg_or_empty(args, "query");
    size_t count = count_arg(args, "maxResults");
    if (query.empty()) return tool_failure("论文关键词不能为空");
    auto url = fmt::format("{}/api/query?search_query=all:{}&start=0&max_results={}",
                           builtin_service_hosts().arxiv, util::url_query_encode(query), count);
    auto got = fetch(http, url, {kArxivTimeout, {}});
    if (!got) return tool_failure(fmt::format("ArXiv 检索失败: {}", got.error()));
    if (!got->success()) return tool_failure(fmt::format("ArXiv HTTP {}", got->status));
    auto feed = got->text();
    Json papers = Json::array();
    each_match(entry, feed, std::string_view::npos, [&](const util::RegexMatch& m) {
        auto inner = m.group(1);
        auto first = [&](const util::Regex& re) {
            // Feed text is wrapped over several lines, so its white space is collapsed. A missing
            // element gives an empty text rather than an error.
            auto hit = re.find(inner);
            return hit ? collapse_white_space(hit->group(1)) : std::string();
        };
        auto paper_title = first(title);
        // An entry without a title is left out, so "papers" can hold fewer items than were asked
        // for, or none at all, and the call still succeeds.
        if (!paper_title.empty()) {
            Json paper = Json::object();
            paper["summary"] = util::take_chars(first(summary), kArxivSummaryChars);
            paper["title"] = std::move(paper_title);
            papers.push_back(std::move(paper));
        }
        return true;
    });
    Json r = Json::object();
    r["papers"] = std::move(papers);
    r["query"] = query;
    return tool_success(std::move(r));
}

}  // namespace tq::tools
