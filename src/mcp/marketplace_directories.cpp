// The four online directories of the marketplace: their requests, the
// reading of their answers into items, and the awesome list's cache.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "mcp/marketplace_search.hpp"
#include "util/guarded.hpp"
#include "util/json_lenient.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::mcp {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "TavroQenta/2.0";
constexpr auto kJsonTimeout = std::chrono::seconds(9);
constexpr auto kReadmeTimeout = std::chrono::seconds(10);
constexpr int kDirectoryMaxRedirects = 10;
// Fifteen minutes, measured on the steady clock, so changes to the system time do not affect it.
constexpr auto kAwesomeCacheLife = std::chrono::seconds(900);
constexpr size_t kAwesomeDescriptionChars = 240;
// Page size used when the list is asked for under a source other than "awesome_github", where the
// caller's limit does not apply.
constexpr uint64_t kAwesomePageSize = 40;
// Floor for the reported total: 30 items read give 100, 120 items give 120.
constexpr uint64_t kRegistryMinTotal = 100;
constexpr size_t kEnvHintNames = 4;
constexpr uint32_t kLineMatchLimit = 1'000'000;
// Every registry item gets this same count, as no usage figure is read from the answer.
constexpr uint64_t kRegistryUseCount = 1000;

constexpr std::string_view kSmitheryCli = "@smithery/cli@latest";
constexpr std::string_view kSmitheryRemoteHint = "安装时自动向 Smithery 解析官方远程端点；部分服务需配专属 Token";
constexpr std::string_view kSmitheryConsequence = "来自 Smithery 公开 MCP 市场（20,000+ 库）；所有调用默认受 4 档风控审批。";
constexpr std::string_view kRegistryConsequence = "来自 Official MCP Registry 官方目录；工具默认纳入 4 档人工审批。";
constexpr std::string_view kAwesomeConsequence =
    "来自 GitHub Awesome-MCP 开源清单（5,000+ 项目）；安装前建议查看仓库 README，默认需人工审批。";
constexpr std::string_view kGlamaConsequence = "来自 Glama 开源 MCP 目录；调用默认走 4 档人工审批。";

// An empty optional means the default endpoints. Being a function-local static, it is built on
// first use and does not depend on the initialisation order of other files.
Guarded<std::optional<MarketplaceEndpoints>>& endpoint_override() {
    static Guarded<std::optional<MarketplaceEndpoints>> g;
    return g;
}

std::atomic<MarketplaceNowFn>& clock_fn() {
    static std::atomic<MarketplaceNowFn> fn{nullptr};
    return fn;
}
// The pointer is loaded once into a local, so a concurrent reset to null cannot slip in between
// the test and the call.
Clock::time_point steady_now() {
    MarketplaceNowFn fn = clock_fn().load();
    return fn ? fn() : Clock::now();
}

// Holds the whole parsed list before any query or page is applied, so one download serves
// different searches.
struct AwesomeCache {
    Clock::time_point parsed_at;
    std::vector<MarketplaceItem> items;
};
Guarded<std::optional<AwesomeCache>>& awesome_list_cache() {
    static Guarded<std::optional<AwesomeCache>> g;
    return g;
}

// Groups are the link text, the address and the description. In "- [acme/files](...) 🐍 - Reads
// files" the badge is skipped and group 3 is "Reads files". The first hyphen after the link must
// be followed by a space, or the line does not match.
const util::Regex& awesome_line_regex() {
    static const util::Regex re = util::Regex::must(R"(^-\s+\[([^\]]+)\]\((https?://[^)\s]+)\)[^-]*?-\s+(.+)$)",
                                                    "awesome list line", kLineMatchLimit);
    return re;
}

// Answers null for a missing key and for a value that is not an object, so lookups can be chained
// on unchecked input. The pointer refers into obj and lives no longer than it.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
std::string text_of(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}
std::string trimmed_of(const Json& obj, std::string_view key) { return util::trim(text_of(obj, key)); }
// The first key that is present; the second only when the first is missing.
std::string trimmed_either(const Json& obj, std::string_view first, std::string_view second) {
    // An empty, blank or non-string value counts as missing too, so the second key is then used.
    std::string v = trimmed_of(obj, first);
    return v.empty() ? trimmed_of(obj, second) : v;
}
bool bool_of(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_boolean() && v->get<bool>();
}
// A negative, fractional or textual count reads as 0.
uint64_t unsigned_of(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}
// Expects an object with a "url" member; a repository given as a plain string yields an empty
// text.
std::string repository_url(const Json& obj) {
    const Json* repo = member(obj, "repository");
    return repo ? text_of(*repo, "url") : std::string();
}
const Json* list_of(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_array() ? v : nullptr;
}

// The request paths begin with "/", so a base ending in one would otherwise produce a double
// slash.
std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// A wrapped product could come out small and point back into the list. UINT64_MAX instead lies
// past any end, so such a page is empty and has no successor.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

MarketplaceItem with_source(std::string source, std::string_view consequence) {
    MarketplaceItem item;
    item.source = std::move(source);
    item.consequence = std::string(consequence);
    return item;
}

// The more specific name goes first, since its reason wins when both are listed.
std::optional<std::string> first_refusal(std::string_view a, std::string_view b) {
    if (auto why = refused_reason(a)) return why;
    return refused_reason(b);
}

// The launch of one registry package, when its type is known and its name
// passes that registry's grammar.
std::optional<StdioLaunch> registry_package_launch(std::string_view type, const std::string& identifier) {
    // The type picks both the grammar and the launcher, so a name is tested by the rules of the
    // registry it will be fetched from.
    if (type == "npm" && is_npm_package_name(identifier)) return build_stdio_launch(identifier);
    if (type == "pypi" && is_pypi_package_name(identifier)) return StdioLaunch{"uvx", {identifier}};
    // "-i" keeps standard input open, which a stdio server needs for its messages, and "--rm"
    // removes the container when it exits.
    if ((type == "oci" || type == "docker") && is_oci_reference(identifier))
        return StdioLaunch{"docker", {"run", "-i", "--rm", identifier}};
    // An unknown type or a rejected name is no error; the caller moves on to the next package.
    return std::nullopt;
}

// One directory GET: redirects followed like MCP requests, the body capped;
// a status outside 2xx is "HTTP {status}" without reading the body.
Result<std::string> get_body(const util::HttpClient& http, const std::string& url,
                             std::vector<std::pair<std::string, std::string>> headers, std::chrono::seconds timeout) {
    util::HttpRequest req;
    req.url = url;
    req.headers = std::move(headers);
    // Limits the whole exchange, not each read.
    req.total_timeout = timeout;
    req.max_body_bytes = kMarketplaceMaxBody;
    req.follow_redirects = true;
    req.max_redirects = kDirectoryMaxRedirects;
    auto got = http.send(req);
    if (!got) return fail(got.error().message);
    if (got->status < 200 || got->status > 299) return fail(fmt::format("HTTP {}", got->status));
    return std::move(got->body);
}

}  // namespace

// Returns a copy, so the lock is held only for this expression and callers can use the addresses
// during slow requests.
MarketplaceEndpoints marketplace_endpoints() { return endpoint_override().lock()->value_or(MarketplaceEndpoints{}); }

// Passing an empty optional brings the defaults back.
void set_marketplace_endpoints(std::optional<MarketplaceEndpoints> endpoints) {
    *endpoint_override().lock() = std::move(endpoints);
}

// A null function returns to the real steady clock.
void set_marketplace_clock(MarketplaceNowFn fn) { clock_fn().store(fn); }

// The next awesome fetch then downloads the list again, whatever its age was.
void clear_awesome_list_cache() { awesome_list_cache().lock()->reset(); }

Result<Json> fetch_marketplace_json(const util::HttpClient& http, const std::string& url,
                                    const std::optional<std::string>& token) {
    std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"},
                                                             {"User-Agent", std::string(kUserAgent)}};
    // A blank token sends no Authorization header at all, so a caller may pass an unset key
    // straight through.
    if (token && !util::trim(*token).empty()) headers.emplace_back("Authorization", "Bearer " + util::trim(*token));
    const std::string body = TRY(get_body(http, url, std::move(headers), kJsonTimeout));
    return json::read_lenient(body);
}

// Reads each server object into an item and skips entries it cannot name. A body without a
// "servers" array gives an empty list, not an error.
std::vector<MarketplaceItem> smithery_items_from(const Json& body, const MarketplaceEndpoints& ep) {
    std::vector<MarketplaceItem> out;
    const Json* servers = list_of(body, "servers");
    if (!servers) return out;
    for (const Json& s : *servers) {
        if (!s.is_object()) continue;
        const std::string qualified = trimmed_of(s, "qualifiedName");
        // The qualified name feeds the id, the address, the launch and the refusal check, so an
        // entry without it is of no use.
        if (qualified.empty()) continue;
        const std::string display = trimmed_of(s, "displayName");
        const bool verified = bool_of(s, "verified"), remote = bool_of(s, "remote");
        const std::string homepage = text_of(s, "homepage");

        MarketplaceItem item = with_source("smithery", kSmitheryConsequence);
        item.id = marketplace_slug(qualified);
        item.name = display.empty() ? qualified : display;
        item.transport = remote ? "http" : "stdio";
        if (remote) {
            // With qualified name "acme/files" the address is the server base followed by
            // "/acme/files/mcp".
            item.url = fmt::format("{}/{}/mcp", strip_trailing_slashes(ep.smithery_server_base), qualified);
            item.key_hint = std::string(kSmitheryRemoteHint);
        } else if (is_smithery_name(qualified)) {
            StdioLaunch launch = build_stdio_launch(kSmitheryCli);
            // The full launch is npx with "-y", the CLI package, "run" and the qualified name. A
            // name that fails the grammar leaves the command empty, and install_cmd refuses a
            // stdio item without one.
            launch.args.insert(launch.args.end(), {"run", qualified});
            item.command = std::move(launch.command);
            item.args = std::move(launch.args);
        }
        item.package_id = qualified;
        item.auth = remote ? "bearer" : "none";
        item.description = text_of(s, "description");
        item.token_url = homepage;
        item.repo_url = homepage;
        // Verification outranks the transport: a verified local server is "low", an unverified
        // remote one "medium", and an unverified local one "high".
        item.risk_level = verified ? "low" : remote ? "medium" : "high";
        item.verified_official = verified;
        item.use_count = unsigned_of(s, "useCount");
        item.refused_reason = refused_reason(qualified);
        out.push_back(std::move(item));
    }
    return out;
}

// Prefers a remote endpoint, then the first package that can be launched, and drops a server that
// offers neither.
std::vector<MarketplaceItem> registry_items_from(const Json& body) {
    std::vector<MarketplaceItem> out;
    const Json* servers = list_of(body, "servers");
    if (!servers) return out;
    for (const Json& element : *servers) {
        if (!element.is_object()) continue;
        const Json* wrapped = member(element, "server");
        // The answer may wrap each server in a "server" member or give it bare; both shapes are
        // read from here on through s.
        const Json& s = wrapped ? *wrapped : element;
        const std::string name = trimmed_of(s, "name");
        if (name.empty()) continue;

        MarketplaceItem item = with_source("mcp_registry", kRegistryConsequence);
        bool usable = false;
        if (const Json* remotes = list_of(s, "remotes"))
            for (const Json& r : *remotes) {
                const std::string url = trimmed_of(r, "url");
                // Plain http is accepted at this stage for listing; install_cmd later narrows it
                // to the local machine. The first address that fits ends the scan.
                if (url.starts_with("https://") || url.starts_with("http://")) {
                    item.transport = "http";
                    item.url = url;
                    item.risk_level = "low";
                    usable = true;
                    break;
                }
            }
        if (!usable)
            if (const Json* packages = list_of(s, "packages"))
                for (const Json& p : *packages) {
                    if (!p.is_object()) continue;
                    // Key names are looked up in camel case and then in snake case, and the type
                    // is lowered so that "NPM" still meets the comparison with "npm".
                    const std::string type = util::to_lower_ascii(trimmed_either(p, "registryType", "registry_type"));
                    const std::string identifier = trimmed_either(p, "identifier", "name");
                    if (identifier.empty()) continue;
                    const Json* vars = list_of(p, "environmentVariables");
                    if (!vars) vars = list_of(p, "environment_variables");
                    std::vector<std::string> names;
                    if (vars)
                        for (const Json& v : *vars)
                            if (const Json* n = member(v, "name"); n && n->is_string() && names.size() < kEnvHintNames)
                                names.push_back(n->get<std::string>());
                    // With variables A, B, C, D and E the hint lists "A, B, C, D", because
                    // collection stops at kEnvHintNames.
                    if (!names.empty()) item.key_hint = fmt::format("需要环境变量：{}", util::join(names, ", "));
                    // The grammar check sits inside this call, so a package that fails it leaves
                    // command and arguments unset and the scan goes on.
                    if (auto launch = registry_package_launch(type, identifier)) {
                        item.transport = "stdio";
                        item.command = std::move(launch->command);
                        item.args = std::move(launch->args);
                        item.package_id = identifier;
                        item.risk_level = "medium";
                        usable = true;
                        break;
                    }
                }
        if (!usable) continue;
        item.id = marketplace_slug(name);
        item.name = name;
        // A hint comes only from a package's environment variables, so an item taken from a remote
        // address ends up with "none".
        item.auth = item.key_hint.empty() ? "none" : "bearer";
        item.description = text_of(s, "description");
        item.repo_url = repository_url(s);
        item.verified_official = true;
        item.use_count = kRegistryUseCount;
        // A remote item has no package id. The empty text matches no refusal, and the server name
        // decides.
        item.refused_reason = first_refusal(item.package_id, name);
        out.push_back(std::move(item));
    }
    return out;
}

// Scans the README line by line; headings, prose and entries of another shape are passed over
// without an error.
std::vector<MarketplaceItem> awesome_items_from(std::string_view readme) {
    std::vector<MarketplaceItem> out;
    for (const std::string& raw : util::split(readme, "\n")) {
        const std::string line = util::trim(raw);
        // A cheap prefix test that spares the regex the many lines that are not list entries.
        if (line.size() < 3 || !line.starts_with("- [")) continue;
        auto m = awesome_line_regex().find(line);
        if (!m) continue;
        const std::string link = util::trim(m->group(1)), url = util::trim(m->group(2)),
                          text = util::trim(m->group(3));
        if (link.empty() || url.empty()) continue;
        const size_t slash = link.rfind('/');
        // "acme/files" gives "files"; a link text without a slash is used whole.
        const std::string package = slash == std::string::npos ? link : link.substr(slash + 1);

        // A repository name is no package name: the item names its package
        // but carries no launch, so it cannot be installed as it stands.
        MarketplaceItem item = with_source("awesome_github", kAwesomeConsequence);
        item.id = marketplace_slug(link);
        item.name = link;
        item.transport = "stdio";
        item.package_id = package;
        item.auth = "none";
        // Cuts by characters instead of bytes, so a multi-byte character is not split.
        item.description = util::take_chars(text, kAwesomeDescriptionChars);
        item.key_hint = fmt::format("开源仓库：{}", url);
        item.token_url = url;
        item.repo_url = url;
        item.risk_level = "high";
        // Both the short name and the full link text are tested, since the refusal list compares
        // whole names and may hold either form.
        item.refused_reason = first_refusal(package, link);
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<MarketplaceItem> glama_items_from(const Json& body) {
    std::vector<MarketplaceItem> out;
    // The answer may be the array itself or an object holding it under "servers".
    const Json* servers = body.is_array() ? &body : list_of(body, "servers");
    if (!servers) return out;
    for (const Json& s : *servers) {
        if (!s.is_object()) continue;
        const std::string name = trimmed_of(s, "name"), slug = trimmed_either(s, "slug", "id");
        // Either one is enough, as the name falls back to the slug below.
        if (name.empty() && slug.empty()) continue;
        const std::string endpoint = trimmed_either(s, "remoteUrl", "endpoint");
        // Only an https endpoint makes the item remote; with any other value it is listed as stdio
        // and the address is not kept.
        const bool remote = endpoint.starts_with("https://");
        std::string repo = repository_url(s);
        // The entry's own "url" stands in when no repository address is given.
        if (repo.empty()) repo = text_of(s, "url");

        // A directory slug is no package name: stdio items carry no launch.
        MarketplaceItem item = with_source("glama", kGlamaConsequence);
        item.id = marketplace_slug(slug);
        item.name = name.empty() ? slug : name;
        item.transport = remote ? "http" : "stdio";
        if (remote) item.url = endpoint;
        item.package_id = slug;
        item.auth = "none";
        item.description = text_of(s, "description");
        item.repo_url = repo;
        item.risk_level = remote ? "medium" : "high";
        item.refused_reason = refused_reason(slug);
        out.push_back(std::move(item));
    }
    return out;
}

// The query goes into the address as it is, so the caller must have encoded it. Pages count from
// 1.
Result<DirectoryPage> fetch_smithery_items(const util::HttpClient& http, std::string_view encoded_query,
                                           uint64_t page_size, uint64_t page) {
    // One copy serves both the request and the item addresses, so an override set meanwhile cannot
    // mix two configurations.
    const MarketplaceEndpoints ep = marketplace_endpoints();
    const std::string base = strip_trailing_slashes(ep.smithery_base);
    const std::string url = encoded_query.empty()
                                ? fmt::format("{}/servers?pageSize={}&page={}", base, page_size, page)
                                : fmt::format("{}/servers?q={}&pageSize={}&page={}", base, encoded_query, page_size, page);
    const Json body = TRY(fetch_marketplace_json(http, url));
    DirectoryPage out;
    if (const Json* pagination = member(body, "pagination")) out.total = unsigned_of(*pagination, "totalCount");
    out.items = smithery_items_from(body, ep);
    // With 20 per page and a total of 45, page 2 has more (40 < 45) and page 3 does not (60 > 45).
    // An empty page also ends the paging, whatever the total claims.
    out.has_more = !out.items.empty() && saturating_mul(page_size, page) < out.total;
    return out;
}

// Takes no page number: it makes one request for up to limit servers and leaves has_more at its
// default.
Result<DirectoryPage> fetch_registry_items(const util::HttpClient& http, std::string_view encoded_query,
                                           uint64_t limit) {
    const std::string base = strip_trailing_slashes(marketplace_endpoints().registry_base);
    const std::string url = encoded_query.empty()
                                ? fmt::format("{}/v0.1/servers?limit={}&version=latest", base, limit)
                                : fmt::format("{}/v0.1/servers?search={}&limit={}&version=latest", base,
                                              encoded_query, limit);
    const Json body = TRY(fetch_marketplace_json(http, url));
    DirectoryPage out;
    out.items = registry_items_from(body);
    // The total is an estimate built from the items read, not a figure from the registry.
    out.total = std::max<uint64_t>(out.items.size(), kRegistryMinTotal);
    return out;
}

// Serves searches from the cached list while it is fresh, and filters and pages it locally. Pages
// count from 1.
Result<DirectoryPage> fetch_awesome_items(const util::HttpClient& http, std::string_view lowered_query,
                                          std::string_view source, uint64_t page, uint64_t limit) {
    std::vector<MarketplaceItem> all;
    bool cached = false;
    {
        auto cache = awesome_list_cache().lock();
        if (*cache && steady_now() - (*cache)->parsed_at < kAwesomeCacheLife) {
            // Copied rather than referenced, because the lock ends with this block and the items
            // are moved out of the copy below.
            all = (*cache)->items;
            cached = true;
        }
    }
    // The download runs without the lock, so a slow server does not block other readers. Two
    // callers may fetch at the same time, and the later result stays in the cache.
    if (!cached) {
        const std::string readme = TRY(get_body(http, marketplace_endpoints().awesome_readme_url,
                                                {{"User-Agent", std::string(kUserAgent)}}, kReadmeTimeout));
        all = awesome_items_from(util::sanitize_utf8(readme));
        // An empty result is not cached, so one unreadable answer does not blank the list for
        // fifteen minutes.
        if (!all.empty()) *awesome_list_cache().lock() = AwesomeCache{steady_now(), all};
    }
    DirectoryPage out;
    // Counts the whole list before the filter, whereas has_more below is based on the items that
    // matched.
    out.total = all.size();
    std::vector<MarketplaceItem> kept;
    for (MarketplaceItem& item : all)
        if (matches_marketplace_query(lowered_query, item) && (source != "cn" || match_marketplace_category(item)))
            kept.push_back(std::move(item));
    const uint64_t page_size = source == "awesome_github" ? limit : kAwesomePageSize;
    // With a page size of 40 and 95 matches, page 2 skips 40, returns items 40 to 79 and has more
    // (80 < 95); page 3 skips 80 and returns the last 15.
    const uint64_t skip = saturating_mul(page_size, page - 1);
    out.has_more = saturating_mul(page_size, page) < kept.size();
    // The test subtracts skip instead of adding the page size to it, which could overflow when
    // skip is saturated.
    for (uint64_t i = skip; i < kept.size() && i - skip < page_size; ++i) out.items.push_back(std::move(kept[i]));
    return out;
}

// Asks for a fixed first 50 entries and takes no page number; total and has_more keep their
// defaults. An empty key makes the request go out without authorization.
Result<DirectoryPage> fetch_glama_items(const util::HttpClient& http, std::string_view encoded_query,
                                        const std::string& key) {
    const std::string base = strip_trailing_slashes(marketplace_endpoints().glama_base);
    const std::string url = encoded_query.empty()
                                ? fmt::format("{}/api/mcp/v1/servers?first=50", base)
                                : fmt::format("{}/api/mcp/v1/servers?query={}&first=50", base, encoded_query);
    const Json body = TRY(fetch_marketplace_json(http, url, key));
    DirectoryPage out;
    out.items = glama_items_from(body);
    return out;
}

}  // namespace tq::mcp
