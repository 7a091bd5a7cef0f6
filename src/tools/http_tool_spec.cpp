#include "tools/http_tool_spec.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/native_secret_commands.hpp"
#include "core/store_files.hpp"
#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/outbound_guard.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tq::tools {

namespace {

constexpr size_t kMaxNameChars = 48;
constexpr size_t kMaxDescriptionChars = 400;
constexpr size_t kMinDescriptionChars = 6;
constexpr size_t kMaxHeaders = 12;
constexpr size_t kMaxParams = 20;
constexpr size_t kMaxHeaderNameBytes = 64;
constexpr size_t kMaxParamNameBytes = 48;
constexpr size_t kMaxLiteralValueChars = 512;
constexpr size_t kMaxEnvKeyChars = 64;
constexpr size_t kEnvKeyDigestChars = 12;

constexpr std::string_view kPlainSecretHeaderText =
    "请求头「{}」的值疑似明文密钥！请改为填写 AES-256-GCM 密钥变量名（如 API_TOKEN）并通过加密库保存。";
constexpr std::string_view kPlainSecretQueryText =
    "接口地址的查询参数「{}」疑似明文密钥！请改为 AES-256-GCM 密钥变量请求头。";

bool ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_of_bytes(std::string_view s, std::string_view extra) {
    for (char c : s)
        if (!ascii_alnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos)
            return false;
    return true;
}

std::string spec_upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string strip_brackets(std::string_view host) {
    if (host.starts_with('[')) host.remove_prefix(1);
    if (host.ends_with(']')) host.remove_suffix(1);
    return std::string(host);
}

Result<std::string> normalize_name(std::string_view raw) {
    std::string s = util::to_lower_ascii(util::trim(raw));
    if (s.starts_with("http_")) s.erase(0, 5);
    std::string mapped;
    for (size_t i = 0; i < s.size();) {
        auto step = util::decode_utf8(s, i);
        mapped.push_back(step.valid && ascii_alnum(step.code_point) ? static_cast<char>(step.code_point) : '_');
        i += step.length ? step.length : 1;
    }
    size_t begin = mapped.find_first_not_of('_');
    if (begin == std::string::npos) return fail("工具名只能包含字母、数字与下划线，且不能为空");
    size_t end = mapped.find_last_not_of('_');
    mapped = mapped.substr(begin, end - begin + 1).substr(0, kMaxNameChars);
    return "http_" + mapped;
}

constexpr std::string_view kHeaderLineBreakText = "请求头 {} 的值不能包含换行符或空字符";

// CR, LF or NUL would end the header line early or split the request: such
// a header could never be sent, so it is refused when saved.
bool breaks_header_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

Status validate_header(HttpToolHeader& h) {
    h.name = util::trim(h.name);
    if (h.name.empty() || h.name.size() > kMaxHeaderNameBytes || !all_of_bytes(h.name, "-"))
        return fail(fmt::format("请求头名格式非法：{}", h.name));
    if (breaks_header_line(h.prefix)) return fail(fmt::format(fmt::runtime(kHeaderLineBreakText), h.name));
    if (h.env_key) {
        std::string key = spec_upper_ascii(util::trim(*h.env_key));
        if (key.empty()) {
            h.env_key.reset();
        } else {
            if (!core::is_valid_env_key(key))
                return fail(fmt::format("密钥变量名「{}」必须为大写字母与下划线（如 YUQUE_TOKEN）", key));
            h.env_key = std::move(key);
            h.value.reset();
            return ok();
        }
    }
    std::string value = h.value.value_or("");
    if (breaks_header_line(value)) return fail(fmt::format(fmt::runtime(kHeaderLineBreakText), h.name));
    // A cookie or proxy credential is a secret whatever it looks like.
    const auto lower = util::to_lower_ascii(h.name);
    const bool credential_name = (lower == "cookie" || lower == "proxy-authorization") && !util::trim(value).empty();
    if (credential_name || looks_like_plain_secret(value))
        return fail(fmt::format(fmt::runtime(kPlainSecretHeaderText), h.name));
    h.value = util::take_chars(value, kMaxLiteralValueChars);
    return ok();
}

Status validate_param(HttpToolParam& p, std::string_view url) {
    p.name = util::trim(p.name);
    if (p.name.empty() || p.name.size() > kMaxParamNameBytes || !all_of_bytes(p.name, "_"))
        return fail(fmt::format("参数名格式非法：{}", p.name));
    p.location = util::to_lower_ascii(util::trim(p.location));
    if (p.location != "query" && p.location != "body" && p.location != "path")
        return fail("参数位置仅支持 query / body / path");
    if (p.location == "path" && url.find("{" + p.name + "}") == std::string_view::npos)
        return fail(fmt::format("path 参数「{0}」在 URL 中缺少 {{{0}}} 占位符", p.name));
    return ok();
}

// The key of the first query pair of a stored URL whose value looks like a
// credential: a token in the address would sit in the file in clear.
std::optional<std::string> secret_query_key(std::string_view url) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    auto query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& piece : util::split(query, "&")) {
        auto eq = piece.find('=');
        if (eq == std::string::npos) continue;
        if (looks_like_plain_secret(util::percent_decode(std::string_view(piece).substr(eq + 1))))
            return piece.substr(0, eq);
    }
    return std::nullopt;
}

const util::Regex& auth_scheme_value_re() {
    static const util::Regex re = util::Regex::must(R"((?i)^(Bearer|Basic|Token)\s+\S{12,})", "auth scheme value");
    return re;
}

const util::Regex& provider_key_re() {
    static const util::Regex re = util::Regex::must(
        R"(^(?:sk[-_]|pk[-_]|ghp_|gho_|xox[abprs]-|AKIA|AIza)[A-Za-z0-9_-]{12,})", "provider key prefix");
    return re;
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
    char* v = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &v, flags);
    std::optional<std::string> out;
    if (rc == CURLUE_OK && v) out = std::string(v);
    curl_free(v);  // also set on some failures
    return out;
}

}  // namespace

const json::Record<HttpToolHeader>& json_record(const HttpToolHeader*) {
    static const json::Record<HttpToolHeader> r("HttpToolHeader", {
        json::required("name", &HttpToolHeader::name),
        json::defaulted("envKey", &HttpToolHeader::env_key),
        json::defaulted("prefix", &HttpToolHeader::prefix),
        json::defaulted("optional", &HttpToolHeader::optional),
        json::defaulted("value", &HttpToolHeader::value),
    });
    return r;
}

const json::Record<HttpToolParam>& json_record(const HttpToolParam*) {
    static const json::Record<HttpToolParam> r("HttpToolParam", {
        json::required("name", &HttpToolParam::name),
        json::defaulted("location", &HttpToolParam::location, std::string("query")),
        json::defaulted("description", &HttpToolParam::description),
        json::defaulted("required", &HttpToolParam::required),
    });
    return r;
}

const json::Record<HttpToolSpec>& json_record(const HttpToolSpec*) {
    static const json::Record<HttpToolSpec> r(
        "HttpToolSpec", {
                            json::defaulted("id", &HttpToolSpec::id),
                            json::required("name", &HttpToolSpec::name),
                            json::required("description", &HttpToolSpec::description),
                            json::defaulted("method", &HttpToolSpec::method, std::string("GET")),
                            json::required("url", &HttpToolSpec::url),
                            json::defaulted("headers", &HttpToolSpec::headers),
                            json::defaulted("params", &HttpToolSpec::params),
                            json::defaulted("consequence", &HttpToolSpec::consequence),
                            json::defaulted("enabled", &HttpToolSpec::enabled, true),
                            json::defaulted("createdAt", &HttpToolSpec::created_at),
                            json::defaulted("pathPrefix", &HttpToolSpec::path_prefix),
                        });
    return r;
}

std::string http_secret_key(std::string_view env_key) { return fmt::format("http_secret:{}", env_key); }

Result<HttpToolSpec> read_http_tool_spec(const json::Json& value) { return json::read_value<HttpToolSpec>(value); }
Result<HttpToolList> read_http_tool_list(const json::Json& value) { return json::read_value<HttpToolList>(value); }
Result<std::vector<HttpToolHeader>> read_http_tool_header(const json::Json& value) {
    return json::read_value<std::vector<HttpToolHeader>>(value);
}
Result<std::vector<HttpToolParam>> read_http_tool_param(const json::Json& value) {
    return json::read_value<std::vector<HttpToolParam>>(value);
}

json::Json serialize_http_tool_spec(const HttpToolSpec& spec) { return json::write_value(spec); }
json::Json serialize_http_tool_params(const std::vector<HttpToolParam>& params) { return json::write_value(params); }
json::Json serialize_http_tools(const HttpToolList& tools) { return json::write_value(tools); }

HttpToolList load_http_tools(const std::filesystem::path& data_dir) {
    return core::load_json_with_backup<HttpToolList>(data_dir / kHttpToolsFile);
}

Status save_http_tools(const std::filesystem::path& data_dir, const HttpToolList& tools) {
    return core::write_json_atomic(data_dir / kHttpToolsFile, serialize_http_tools(tools));
}

HttpToolList clone_http_tools(const HttpToolList& tools) { return HttpToolList(tools.begin(), tools.end()); }

Result<HttpToolSpec> validate_http_tool_spec(HttpToolSpec spec) {
    spec.name = TRY(normalize_name(spec.name));

    spec.description = util::take_chars(util::trim(spec.description), kMaxDescriptionChars);
    if (util::char_count(spec.description) < kMinDescriptionChars)
        return fail("接口说明至少 6 个字，模型需要依靠它判断何时调用该 API");

    spec.method = spec_upper_ascii(util::trim(spec.method));
    if (spec.method != "GET" && spec.method != "POST" && spec.method != "PUT" && spec.method != "PATCH" &&
        spec.method != "DELETE")
        return fail("请求方法仅支持 GET / POST / PUT / PATCH / DELETE");

    spec.url = util::trim(spec.url);
    TRY_VOID(validate_http_tool_url(spec.url));
    if (auto key = secret_query_key(spec.url)) return fail(fmt::format(fmt::runtime(kPlainSecretQueryText), *key));

    if (spec.headers.size() > kMaxHeaders) return fail("请求头最多支持 12 条");
    for (auto& h : spec.headers) TRY_VOID(validate_header(h));

    if (spec.params.size() > kMaxParams) return fail("参数数量最多支持 20 个");
    for (auto& p : spec.params) TRY_VOID(validate_param(p, spec.url));

    if (util::trim(spec.id).empty()) spec.id = util::make_id("ht_", 8);
    if (util::trim(spec.created_at).empty()) spec.created_at = util::now_rfc3339();
    return spec;
}

Result<EndpointUrl> parse_endpoint_url(std::string_view url) {
    const std::string text = util::trim(url);
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return fail("接口地址不是合法的绝对 URL（需 https:// 或本机 http://127.0.0.1）：out of memory");
    // Other schemes parse too, so they get the scheme message below.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return fail(fmt::format("接口地址不是合法的绝对 URL（需 https:// 或本机 http://127.0.0.1）：{}",
                                curl_url_strerror(rc)));
    EndpointUrl out;
    out.scheme = util::to_lower_ascii(url_part(u.get(), CURLUPART_SCHEME, 0).value_or(""));
    if (out.scheme != "https" && out.scheme != "http")
        return fail("接口地址必须以 https://（或本机 http://127.0.0.1）开头");
    auto host = url_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host) host = url_part(u.get(), CURLUPART_HOST, 0);  // a build without IDN support
    out.host = util::to_lower_ascii(util::trim(host.value_or("")));
    if (out.host.empty() || out.host == "[]") return fail("接口地址缺少合法主机名");
    if (out.host.starts_with('[')) {
        auto inner = strip_brackets(out.host);
        inner = inner.substr(0, inner.find('%'));
        in6_addr a{};
        char buf[INET6_ADDRSTRLEN] = {0};
        if (::inet_pton(AF_INET6, inner.c_str(), &a) == 1 && ::inet_ntop(AF_INET6, &a, buf, sizeof buf))
            out.host = fmt::format("[{}]", buf);
    }
    out.has_credentials = !url_part(u.get(), CURLUPART_USER, 0).value_or("").empty() ||
                          !url_part(u.get(), CURLUPART_PASSWORD, 0).value_or("").empty();
    return out;
}

Status validate_http_tool_url(std::string_view url) {
    if (util::trim(url).empty() || url.size() > kMaxHttpToolUrlBytes)
        return fail("接口地址不能为空且不超过 2000 字符");
    auto endpoint = TRY(parse_endpoint_url(url));
    if (endpoint.has_credentials) return fail("接口地址不能包含用户名或密码，请改用 AES-256-GCM 密钥变量请求头");
    const bool loopback = is_loopback_host(endpoint.host);
    if (endpoint.scheme == "http" && !loopback)
        return fail("安全红线：仅支持 https://（连接本机调试服务允许 http://127.0.0.1 或 http://localhost）");
    if (loopback) return ok();
    const std::string bare = strip_brackets(endpoint.host);
    auto literal = util::parse_ip_literal(bare);
    if (bare.ends_with(".local") || bare.ends_with(".internal") || bare == "metadata.google.internal" ||
        (literal && util::is_private_ip(*literal)))
        return fail(fmt::format("SSRF 防护拦截：禁止自定义 HTTP 工具指向内网或云元数据地址 ({})", endpoint.host));
    return ok();
}

bool is_loopback_host(std::string_view host) {
    const std::string h = strip_brackets(util::to_lower_ascii(util::trim(host)));
    return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool looks_like_plain_secret(std::string_view value) {
    const std::string t = util::trim(value);
    if (t.size() < 16) return false;
    const std::string lower = util::to_lower_ascii(t);
    if (lower.starts_with("application/") || lower.starts_with("text/") || lower.starts_with("multipart/"))
        return false;
    if (auth_scheme_value_re().test(t) || provider_key_re().test(t)) return true;
    if (t.size() < 24) return false;
    bool letter = false, digit = false;
    for (size_t i = 0; i < t.size();) {
        auto step = util::decode_utf8(t, i);
        if (util::is_white_space(step.code_point)) return false;
        letter |= (step.code_point >= 'a' && step.code_point <= 'z') || (step.code_point >= 'A' && step.code_point <= 'Z');
        digit |= step.code_point >= '0' && step.code_point <= '9';
        i += step.length ? step.length : 1;
    }
    return letter && digit;
}

std::string per_host_env_key(std::string_view base, std::string_view host) {
    const std::string exact = util::to_lower_ascii(host);
    std::string key = fmt::format("{}_{}", base, spec_upper_ascii(exact));
    for (size_t i = base.size(); i < key.size(); ++i)
        if (!((key[i] >= 'A' && key[i] <= 'Z') || (key[i] >= '0' && key[i] <= '9'))) key[i] = '_';
    // Letters, digits and single dots between labels fold without loss: each
    // "_" of the name is a "." of the host. Anything else ("-", ports, paths,
    // IPv6 brackets, a name over 64) ends in "__" and a digest of the exact
    // host instead, which no folded name can end in.
    const bool lossless = !exact.empty() && key.size() <= kMaxEnvKeyChars &&
                          !exact.starts_with('.') && !exact.ends_with('.') &&
                          exact.find("..") == std::string::npos &&
                          std::all_of(exact.begin(), exact.end(), [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
                          });
    if (lossless) return key;
    const std::string digest =
        spec_upper_ascii(util::sha256_hex(exact).substr(0, kEnvKeyDigestChars));
    key.resize(std::min(key.size(), kMaxEnvKeyChars - 2 - kEnvKeyDigestChars));
    while (key.size() > base.size() && key.back() == '_') key.pop_back();
    return fmt::format("{}__{}", key, digest);
}

}  // namespace tq::tools
