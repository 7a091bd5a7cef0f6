// hot.trends (Baidu's board, then Weibo's list) and bilibili.summary.
#include <fmt/format.h>

#include "tools/builtin_common.hpp"
#include "util/json_lenient.hpp"
#include "tools/lookup_tools.hpp"
#include "util/text.hpp"

namespace tq::tools {

namespace {

constexpr auto kTrendTimeout = std::chrono::seconds(6);
constexpr auto kBilibiliTimeout = std::chrono::seconds(8);
// An upper limit: a shorter list is taken whole.
constexpr size_t kTrendItems = 10;

// `word` when the entry has it (whatever its value), else `fallback`.
Json trend_items(const Json& list, const char* fallback, const char* extra) {
    Json items = Json::array();
    for (size_t i = 0; i < list.size() && i < kTrendItems; ++i) {
        const Json& e = list[i];
        Json item = Json::object();
        // The extra field keeps its source name as the key ("desc" or "category"), so the items of
        // the two boards differ in that key but share "title".
        item[extra] = member_or_null(e, extra);
        item["title"] = e.is_object() && e.contains("word") ? e["word"] : member_or_null(e, fallback);
        items.push_back(std::move(item));
    }
    return items;
}

// The shaped list of a 2xx JSON answer with a non-empty array at `pointer`.
std::optional<Json> board(const util::HttpClient& http, const std::string& url, std::string_view pointer,
                          const char* fallback, const char* extra) {
    auto got = fetch(http, url, {kTrendTimeout, kMozillaProductUserAgent});
    // A failed request, a bad status, unreadable JSON and an empty list all end as nullopt, so the
    // caller can simply go on to the next board.
    if (!got || !got->success()) return std::nullopt;
    auto body = json::parse_lenient(got->text());
    if (!body) return std::nullopt;
    Json list = pointer_or_null(*body, pointer);
    if (!list.is_array() || list.empty()) return std::nullopt;
    return trend_items(list, fallback, extra);
}

Json trends_answer(std::string_view source, Json items) {
    Json r = Json::object();
    r["items"] = std::move(items);
    r["source"] = source;
    return tool_success(std::move(r));
}

// Checks the prefix and the character set, not the length. The id goes into the query string
// unescaped, so letters and digits only means it cannot add a parameter or end the URL early.
bool is_bv_id(std::string_view id) {
    // The prefix is both upper or both lower case; "Bv" is refused.
    if (id.size() < 2 || !(id.starts_with("BV") || id.starts_with("bv"))) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

Json run_hot_trends(const util::HttpClient& http, const Json& args) {
    // Lower-cased but not trimmed: " weibo" asks Baidu first.
    auto platform = util::to_lower_ascii(raw_text_arg(args, "platform").value_or("all"));
    const auto hosts = builtin_service_hosts();
    // Only "weibo" skips Baidu. Any other value, "baidu" and unknown names included, tries Baidu
    // first and falls through to Weibo when that board gives nothing.
    if (platform != "weibo")
        if (auto items = board(http, hosts.baidu + "/api/board?platform=wise&tab=realtime",
                               "/data/cards/0/content", "query", "desc"))
            return trends_answer("baidu", std::move(*items));
    if (auto items = board(http, hosts.weibo + "/ajax/side/hotSearch", "/data/realtime", "note", "category"))
        return trends_answer("weibo", std::move(*items));
    // Reached when no board that was tried gave a list; the reasons were dropped in board, so the
    // message is a general one.
    return tool_failure("热搜接口暂不可达（可能处于离线或频控状态）");
}

Json run_bilibili_summary(const util::HttpClient& http, const Json& args) {
    auto bvid = text_arg_or_empty(args, "bvid");
    // Checked before the request, so a malformed id costs no network call.
    if (!is_bv_id(bvid)) return tool_failure("请输入合法的 BV 号（如 BV1GJ411x7h7）");
    auto url = fmt::format("{}/x/web-interface/view?bvid={}", builtin_service_hosts().bilibili, bvid);
    auto got = fetch(http, url, {kBilibiliTimeout, kMozillaProductUserAgent});
    if (!got) return tool_failure(fmt::format("B 站查询失败: {}", got.error()));
    // The transport error, the HTTP status and the service's own code are reported as three
    // different failures.
    if (!got->success()) return tool_failure(fmt::format("B 站接口 HTTP {}", got->status));
    auto body = json::parse_lenient(got->text());
    // An unreadable body leaves code null, which fails the integer test below and ends in the last
    // return.
    Json code = body ? member_or_null(*body, "code") : Json();
    // Only the integer 0 is success; 0.0 is a different answer.
    if (code.is_number_integer() && code.get<int64_t>() == 0) {
        Json data = member_or_null(*body, "data");
        Json r = Json::object();
        r["bvid"] = member_or_null(data, "bvid");
        r["category"] = member_or_null(data, "tname");
        r["desc"] = member_or_null(data, "desc");
        r["owner"] = pointer_or_null(data, "/owner/name");
        r["title"] = member_or_null(data, "title");
        r["views"] = pointer_or_null(data, "/stat/view");
        return tool_success(std::move(r));
    }
    // "-1" stands for "no code at all": the body did not parse, is not an object or lacks the key.
    // A code that is present is printed as it came, so -404 reads "code=-404" and an explicit null
    // reads "code=null".
    return tool_failure(fmt::format("B 站返回异常 code={}", code.is_null() && !(body && body->is_object() && body->contains("code"))
                                                                ? std::string("-1")
                                                                : json::write_compact(code)));
}

}  // namespace tq::tools
