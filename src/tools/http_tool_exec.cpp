#include "tools/http_tool_exec.hpp"

#include <fmt/format.h>

#include "backup/held_records.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "util/outbound_guard.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace tq::tools {

namespace {

using json::Json;

constexpr size_t kMinMaskedSecretBytes = 6;
constexpr std::string_view kSecretMask = "<REDACTED_HTTP_SECRET>";
constexpr std::string_view kDotSegmentPathText =
    "HTTP 工具地址的路径不能含 .. 段（含 %2e、%2f、%5c 等编码形式）";
constexpr std::string_view kPrefixedPathText =
    "带路径前缀的 HTTP 工具，路径各段不能含 ;、空格、\\ 等字符，也不能含表示 . / \\ ; % 或空字符的 % "
    "编码";

const util::Regex& unfilled_placeholder_re() {
    static const util::Regex re = util::Regex::must(R"(\{[A-Za-z_][A-Za-z0-9_]*\})", "placeholder pattern");
    return re;
}

bool has_header(const util::HttpRequest& req, std::string_view name) {
    for (const auto& [n, v] : req.headers)
        if (util::to_lower_ascii(n) == name) return true;
    return false;
}

// The secrets read for one call, masked wherever the call's texts go.
struct Masker {
    std::vector<std::string> secrets;
    std::string operator()(std::string_view text) const {
        std::string out = core::redact_secrets(text);
        for (const auto& s : secrets)
            if (s.size() >= kMinMaskedSecretBytes) out = util::replace_all(out, s, kSecretMask);
        return out;
    }
};

HttpCallOutcome refused(const std::string& url, std::string error) {
    HttpCallOutcome out;
    out.url_redacted = core::redact_secrets(url);
    out.error = std::move(error);
    return out;
}

// Masks and cuts the body. A very long body is masked only in the part that
// is kept (plus a margin, so no secret straddles the cut): masking megabytes
// would only be cut away, and the redaction gives up on text that large.
std::string masked_body(const std::string& text, const Masker& mask) {
    constexpr size_t kMargin = 4096;
    const size_t chars = util::char_count(text);
    const bool huge = chars > kHttpToolBodyChars + kMargin;
    std::string masked = mask(huge ? util::take_chars(text, kHttpToolBodyChars + kMargin) : text);
    const size_t total = huge ? chars : util::char_count(masked);
    if (total <= kHttpToolBodyChars) return masked;
    return fmt::format("{}\n…（响应过长，已安全截断，原长 {} 字符）", util::take_chars(masked, kHttpToolBodyChars), total);
}

// The path of a URL template: from the first '/' after the authority up to
// '?' or '#'.
std::string_view template_path(std::string_view url) {
    const auto scheme = url.find("://");
    const auto start = url.find_first_of("/?#", scheme == std::string_view::npos ? 0 : scheme + 3);
    if (start == std::string_view::npos || url[start] != '/') return {};
    return url.substr(start, url.find_first_of("?#", start) - start);
}

// A filled segment that a server decoding it once reads as no step or a step
// up: "." or "..", or ".." beside a slash or backslash, plain or encoded.
// Front ends that decode %2F before resolving dot segments climb on those.
enum class DotSegment { none, whole, climbs };
DotSegment dot_segment(std::string_view segment) {
    std::string decoded = util::percent_decode(segment);
    if (decoded == "." || decoded == "..") return DotSegment::whole;
    std::string lowered = util::to_lower_ascii(decoded);
    for (std::string_view separator : {"%2f", "%5c", "\\"})
        lowered = util::replace_all(lowered, separator, "/");
    for (const auto& piece : util::split(lowered, "/"))
        if (piece == "..") return DotSegment::climbs;
    return DotSegment::none;
}

// Each template segment that takes a value, filled as the URL was, is judged
// alone; the template's own segments go out as the tool's author wrote them.
std::optional<std::string> climbing_path_value(
    std::string_view url_template, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& segment : util::split(template_path(url_template), "/")) {
        std::string filled = segment;
        std::vector<std::string> names;
        for (const auto& [placeholder, encoded] : values) {
            if (segment.find(placeholder) == std::string::npos) continue;
            filled = util::replace_all(filled, placeholder, encoded);
            names.push_back(placeholder.substr(1, placeholder.size() - 2));
        }
        if (names.empty()) continue;
        switch (dot_segment(filled)) {
            case DotSegment::whole:
                return fmt::format("路径参数 {} 不能为 . 或 ..", util::join(names, "、"));
            case DotSegment::climbs:
                return fmt::format("路径参数 {} 不能含与 .. 相邻的 / 或 \\（编码形式亦然）",
                                   util::join(names, "、"));
            case DotSegment::none:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace

const json::Record<HttpCallOutcome>& json_record(const HttpCallOutcome*) {
    static const json::Record<HttpCallOutcome> r("HttpCallOutcome", {
        json::defaulted("ok", &HttpCallOutcome::ok),
        json::defaulted("status", &HttpCallOutcome::status),
        json::defaulted("urlRedacted", &HttpCallOutcome::url_redacted),
        json::defaulted("body", &HttpCallOutcome::body),
        json::defaulted("error", &HttpCallOutcome::error),
    });
    return r;
}

std::optional<std::string> http_tool_refusal(const std::filesystem::path& data_dir,
                                             const HttpToolSpec& spec, bool user_test) {
    if (auto held = backup::held_refusal(data_dir, "httpTool", spec.id)) return held;
    if (!spec.enabled && !user_test) return fmt::format("HTTP 工具「{}」已停用，请先启用", spec.name);
    return std::nullopt;
}

HttpCallOutcome execute_http_tool(const HttpToolSpec& spec, const Json& args, core::SecretStore* secrets,
                                  const util::HttpClient& shared, std::optional<util::CancelHandle> cancel) {
    std::string url = spec.url;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> path_values;  // placeholder, encoded value
    Json body = Json::object();
    for (const auto& p : spec.params) {
        if (!args.is_object() || !args.contains(p.name)) {
            if (p.required) return refused(url, fmt::format("缺少必填参数：{}", p.name));
            continue;
        }
        const Json& value = args[p.name];
        std::string text = value.is_string() ? value.get<std::string>() : json::write_compact(value);
        if (p.location == "query") {
            query.emplace_back(p.name, std::move(text));
        } else if (p.location == "path") {
            // Encoded whole, so a value cannot add path segments.
            std::string encoded = util::url_query_encode(text);
            url = util::replace_all(url, "{" + p.name + "}", encoded);
            path_values.emplace_back("{" + p.name + "}", std::move(encoded));
        } else {
            body[p.name] = value;
        }
    }
    if (auto why = climbing_path_value(spec.url, path_values)) return refused(url, std::move(*why));
    if (auto m = unfilled_placeholder_re().find(url))
        return refused(url, fmt::format("URL 中占位符 {} 未提供对应参数", m->group(0)));
    if (!query.empty()) {
        std::vector<std::string> pairs;
        for (const auto& [k, v] : query)
            pairs.push_back(fmt::format("{}={}", util::url_query_encode(k), util::url_query_encode(v)));
        url += (url.find('?') == std::string::npos ? "?" : "&") + util::join(pairs, "&");
    }
    if (auto policy = validate_http_tool_url(url); !policy) return refused(url, policy.error());
    auto endpoint = parse_endpoint_url(url);
    if (!endpoint) return refused(url, endpoint.error());
    // Sent as written, a climbing path is resolved by the server elsewhere
    // than the address its secrets were stored for.
    auto parsed = util::parse_url(url);
    if (!parsed || util::has_parent_segment(parsed->path))
        return refused(url, std::string(kDotSegmentPathText));
    // Under a prefix the secrets belong to that path alone: only a path no
    // server can read as leaving it goes out with them.
    if (!util::trim(spec.path_prefix).empty() && !util::is_plain_path(parsed->path))
        return refused(url, std::string(kPrefixedPathText));

    util::HttpRequest req;
    req.method = spec.method;
    // Raw UTF-8 (an imported path's own words) goes out escaped, as a URL holds it.
    req.url = util::percent_encode_non_ascii(url);
    req.total_timeout = kHttpToolTimeout;
    req.follow_redirects = false;
    req.proxy = util::ProxyChoice::direct();
    req.cancel = std::move(cancel);

    // The loopback names skip the guard (it refuses them by design); every
    // other host is resolved, checked and pinned before anything is sent.
    std::optional<util::GuardedTarget> target;
    if (!is_loopback_host(endpoint->host)) {
        auto checked = util::check_web_watch_ssrf(url);
        if (!checked) return refused(url, checked.error());
        target = std::move(*checked);
    }

    // Variables are read for the address the request really goes to.
    HttpToolSpec sent_to;
    sent_to.url = url;
    sent_to.path_prefix = spec.path_prefix;
    Masker mask;
    for (const auto& h : spec.headers) {
        if (h.env_key) {
            std::optional<std::string> secret;
            if (secrets)
                secret = core::read_key(*secrets, core::http_var_slot(sent_to, *h.env_key));
            std::string value = secret ? util::trim(*secret) : std::string();
            if (value.empty()) {
                if (h.optional) continue;
                return refused(url, fmt::format("AES-256-GCM 密钥变量 {} 尚未配置，请先在自定义 API 密钥区存入该凭据",
                                                *h.env_key));
            }
            mask.secrets.push_back(value);
            req.headers.emplace_back(h.name, h.prefix.empty() || value.starts_with(h.prefix) ? value : h.prefix + value);
        } else if (h.value) {
            req.headers.emplace_back(h.name, *h.value);
        }
    }
    if (!body.empty() && spec.method != "GET" && spec.method != "DELETE") {
        req.body = json::write_compact(json::sorted(std::move(body)));
        if (!has_header(req, "content-type")) req.headers.emplace_back("Content-Type", "application/json");
    }

    std::string bytes;
    // A redirect's body is never read; any other body up to 16 MiB.
    req.on_headers = [](int status, const util::HttpHeaders&) { return status < 300 || status > 399; };
    req.on_body = [&bytes](std::string_view chunk) {
        size_t room = kHttpToolMaxBodyBytes - bytes.size();
        bytes.append(chunk.substr(0, room));
        return chunk.size() < room;
    };
    if (!target) req.reach = util::Reach::UserConfigured;  // the tool's own loopback address
    auto res = target ? util::send_guarded(shared, std::move(req), *target) : shared.send(req);

    HttpCallOutcome out;
    out.url_redacted = mask(url);
    if (!res) {
        out.error = mask(res.error().message);
        return out;
    }
    out.status = static_cast<uint16_t>(res->status);
    if (res->status >= 300 && res->status <= 399) {
        out.error = fmt::format("SSRF 防护拦截：禁止自定义 HTTP 工具跟随 HTTP {} 重定向", res->status);
        return out;
    }
    out.body = masked_body(util::sanitize_utf8(bytes), mask);
    out.ok = res->status >= 200 && res->status <= 299;
    if (!out.ok) out.error = fmt::format("HTTP {}", res->status);
    return out;
}

}  // namespace tq::tools
