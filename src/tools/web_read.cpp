/*
 * Fetches a page for a tool call and returns its text, redacted and cut to a fixed length.
 * run_web_read_url first puts the URL through the outbound check, then asks a reader service, and
 * only if that gives nothing usable requests the page itself with the checked target. html_to_text
 * is used on the direct path alone, since the reader's answer is kept as it comes.
 */
#include <fmt/format.h>

#include "core/log.hpp"
#include "tools/builtin_common.hpp"
#include "tools/web_tools.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"

namespace tq::tools {

namespace {

constexpr size_t kPageChars = 12000;
constexpr auto kReadTimeout = std::chrono::seconds(12);

Json page_answer(const std::string& url, std::string_view source, std::string text) {
    Json r = Json::object();
    r["markdown"] = std::move(text);
    r["source"] = source;
    r["url"] = url;
    return tool_success(std::move(r));
}

}  // namespace

std::string html_to_text(std::string_view html) {
    // The noise blocks must go before the tags: stripping tags first would leave script and style
    // source behind as page text.
    static const util::Regex noise = util::Regex::must(
        R"((?si)<(script|style|noscript)[^>]*>.*?</(script|style|noscript)>)", "noise blocks",
        kPatternMatchLimit);
    static const util::Regex tag = util::Regex::must("<[^>]+>", "tags", kPatternMatchLimit);
    std::string text(html);
    // A page that drives the noise pattern into its match limit keeps its
    // blocks; the tag step still takes their tags out.
    if (auto quiet = noise.replace_all(text, " ")) text = std::move(*quiet);
    if (auto bare = tag.replace_all(text, " ")) text = std::move(*bare);
    // Entities are decoded after the tags are removed, so an escaped angle bracket in the prose
    // survives as text and is not taken for a tag.
    return collapse_white_space(decode_html_entities(text));
}

Json run_web_read_url(const util::HttpClient& http, const Json& args) {
    const auto url = text_arg_or_empty(args, "url");
    // Runs before either request, so a refused URL is not handed to the reader service either.
    auto target = util::check_web_watch_ssrf(url);
    if (!target) return tool_failure(target.error());

    const auto hosts = builtin_service_hosts();
    const FetchProfile reader{kReadTimeout, kBrowserUserAgent, {{"X-No-Cache", "true"}}};
    if (auto got = fetch(http, fmt::format("{}/{}", hosts.jina_reader, url), reader);
        got && got->success()) {
        // Redaction comes before the cut; the other way round, a secret split at the limit might
        // no longer be recognised.
        auto kept = util::take_chars(core::redact_secrets(got->text()), kPageChars);
        if (!util::trim(kept).empty()) return page_answer(url, "jina", std::move(kept));
    }

    // Filled through the pointer given to capped_request, so it has to outlive the send.
    std::string body;
    auto res = util::send_guarded(
        http, capped_request(url, {kReadTimeout, kBrowserUserAgent}, &body), *target);
    if (!res) return tool_failure(fmt::format("网页抓取失败（请检查网络连接）: {}", res.error().message));
    // The check above covered only the URL that was asked for, so a redirect is refused rather
    // than followed to an unchecked place.
    if (res->status >= 300 && res->status <= 399)
        return tool_failure(fmt::format("SSRF 防护：拒绝网页重定向 HTTP {}", res->status));
    auto page = fetched_from(*res, std::move(body));
    if (!page.success()) return tool_failure(fmt::format("网页返回 HTTP {}", res->status));
    auto text = util::take_chars(core::redact_secrets(html_to_text(page.text())), kPageChars);
    return page_answer(url, "direct", std::move(text));
}

}  // namespace tq::tools
