/*
 * Searches the skills market across the embedded catalogue and up to three online ones. Each
 * online catalogue has its own format, and a normalizer turns it into the common item type; the
 * results are cached per source for a limited time. A search collects the matching curated rows,
 * fetches the wanted sources in parallel, merges them in a fixed order, drops repeated ids and
 * cuts out one page. A source that fails adds a warning and leaves the other results standing. The
 * endpoints and the clock can be replaced at run time, and both are guarded because worker threads
 * read the clock.
 */
#include "skills/skills_market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "skills/curated_skills.hpp"
#include "skills/installed_skills.hpp"
#include "util/guarded.hpp"
#include "util/json_lenient.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::skills {

const json::Record<SkillMarketItem>& json_record(const SkillMarketItem*) {
    static const json::Record<SkillMarketItem> r("SkillMarketItem",
                                                 {
                                                     json::required("id", &SkillMarketItem::id),
                                                     json::required("name", &SkillMarketItem::name),
                                                     json::required("source", &SkillMarketItem::source),
                                                     json::defaulted("category", &SkillMarketItem::category),
                                                     json::defaulted("description", &SkillMarketItem::description),
                                                     json::defaulted("risk", &SkillMarketItem::risk),
                                                     json::defaulted("rawMdUrl", &SkillMarketItem::raw_md_url),
                                                     json::defaulted("repoUrl", &SkillMarketItem::repo_url),
                                                     json::defaulted("content", &SkillMarketItem::content),
                                                     json::defaulted("verifiedOfficial",
                                                                     &SkillMarketItem::verified_official),
                                                 });
    return r;
}

namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// Fifteen minutes, measured on the steady clock so that changes to the wall clock do not matter.
constexpr auto kCacheLife = std::chrono::seconds(900);
constexpr size_t kDescriptionChars = 240;
constexpr size_t kCategoryChars = 48;
// A request for 5 rows gets 20, one for 500 gets 120, and one that names no limit gets 60.
constexpr uint64_t kDefaultLimit = 60, kMinLimit = 20, kMaxLimit = 120;
constexpr uint32_t kLineMatchLimit = 1'000'000;
// The closing slash is part of the match: "vercel/x" counts, "vercel-labs/x" does not.
constexpr std::string_view kOfficialNamePrefixes[] = {"anthropics/", "microsoft/", "vercel/", "supabase/"};

struct SourceSpec {
    std::string_view id;
    std::string_view label;  // as warnings name it
    std::chrono::seconds timeout;
};
constexpr SourceSpec kAntigravity{kAntigravitySource, "Antigravity Awesome Skills (3k+)", std::chrono::seconds(12)};
constexpr SourceSpec kVoltagent{kVoltagentSource, "VoltAgent Awesome Skills", std::chrono::seconds(10)};
constexpr SourceSpec kAnthropics{kAnthropicsSource, "Anthropic Official Skills", std::chrono::seconds(9)};

Guarded<std::optional<SkillCatalogEndpoints>>& endpoint_override() {
    static Guarded<std::optional<SkillCatalogEndpoints>> g;
    return g;
}

// Null stands for the real clock. It is atomic because the fetching threads read it while another
// thread may set it.
std::atomic<SteadyNowFn>& clock_fn() {
    static std::atomic<SteadyNowFn> fn{nullptr};
    return fn;
}
Clock::time_point steady_now() {
    SteadyNowFn fn = clock_fn().load();
    return fn ? fn() : Clock::now();
}

struct CacheEntry {
    Clock::time_point fetched_at;
    std::vector<SkillMarketItem> items;
};
// One cache per online source, each behind its own lock.
Guarded<std::optional<CacheEntry>>& cache_of(std::string_view source) {
    static Guarded<std::optional<CacheEntry>> antigravity, voltagent, anthropics;
    if (source == kAntigravitySource) return antigravity;
    if (source == kVoltagentSource) return voltagent;
    // Any other name ends up here, so a further source needs its own cache and its own test above.
    return anthropics;
}

// A missing key and a value that is not a string both read as empty.
std::string trimmed_text(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? util::trim(it->get_ref<const std::string&>()) : std::string();
}
// True for a blank string too, which lets a caller tell a value given as blank from one not given.
bool has_text(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string();
}

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// Matches a list entry whose bold link is followed by a dash or colon: group 1 is the name, group
// 2 the address, group 3 the description. Compiled once, on first use.
const util::Regex& readme_line_pattern() {
    static const util::Regex re = util::Regex::must(
        R"(^-\s+\*\*\[([^\]]+)\]\((https?://[^)\s]+)\)\*\*\s*[-–—:]\s*(.+)$)", "skills README line", kLineMatchLimit);
    return re;
}

// One GET of a catalogue: the body, or the failure text of the warning.
Result<std::string> fetch_body(const util::HttpClient& http, const std::string& url, const SourceSpec& spec) {
    util::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", std::string(kProductUserAgent)}};
    req.total_timeout = spec.timeout;
    req.max_body_bytes = kMaxBodyBytes;
    req.follow_redirects = true;
    auto got = http.send(req);
    if (!got) return fail(got.error().message);
    // The text ends up inside the warning shown for the source, for example "HTTP 404".
    if (got->status < 200 || got->status > 299) return fail(fmt::format("HTTP {}", got->status));
    return util::sanitize_utf8(got->body);
}

Result<Json> read_json_body(const std::string& body) {
    if (auto v = json::parse_lenient(body)) return std::move(*v);
    // The strict reader names the fault; the lenient one only says no.
    auto strict = json::parse(body);
    // If the strict reader accepts the text after all, there is no fault to quote and a general
    // message is used.
    return fail(strict ? std::string("invalid JSON") : strict.error());
}

Result<std::vector<SkillMarketItem>> fetch_source(const util::HttpClient& http, const SourceSpec& spec,
                                                  const SkillCatalogEndpoints& ep) {
    auto& cache = cache_of(spec.id);
    {
        // The lock is held only for this look and is released before the download, so a slow
        // source does not block other readers. Two searches that both miss may both download, and
        // the later one's entry stays.
        auto entry = cache.lock();
        if (*entry && steady_now() - (*entry)->fetched_at < kCacheLife) return (*entry)->items;
    }
    std::vector<SkillMarketItem> items;
    if (spec.id == kVoltagentSource) {
        const std::string body = TRY(fetch_body(http, ep.voltagent_readme_url, spec));
        items = normalize_voltagent_readme(body, ep);
    } else {
        // Both remaining sources deliver JSON; this flag picks the address and the matching
        // normalizer.
        const bool index = spec.id == kAntigravitySource;
        const std::string body = TRY(fetch_body(http, index ? ep.antigravity_index_url : ep.anthropics_listing_url, spec));
        const Json value = TRY(read_json_body(body));
        items = index ? normalize_antigravity_index(value, ep) : normalize_anthropics_listing(value, ep);
    }
    // An empty result is not cached, so the next search asks again. A failed fetch has already
    // returned above and leaves the cache as it was. The age counts from the end of the download.
    if (!items.empty()) *cache.lock() = CacheEntry{steady_now(), items};
    return items;
}

// Saturating: a page far past the end starts at the end.
size_t page_start(uint64_t page, uint64_t limit, size_t n) {
    // Needs a page of at least 1 and a limit above 0. With 130 rows and a limit of 60, page 3
    // starts at 120 and page 4 at 130, the end. Testing by division first keeps the multiplication
    // below from overflowing for huge page numbers.
    if (page - 1 > n / limit) return n;
    return static_cast<size_t>(std::min<uint64_t>((page - 1) * limit, n));
}

}  // namespace

// Hands out a copy made under the lock, so a search works with one set of endpoints even if they
// are replaced meanwhile.
SkillCatalogEndpoints skill_catalog_endpoints() { return endpoint_override().lock()->value_or(SkillCatalogEndpoints{}); }

void set_skill_catalog_endpoints(std::optional<SkillCatalogEndpoints> endpoints) {
    *endpoint_override().lock() = std::move(endpoints);
}

void set_skill_catalog_clock(SteadyNowFn fn) { clock_fn().store(fn); }

void clear_skill_catalog_caches() {
    // The caches are locked one at a time, so a fetch running alongside can fill one again after
    // it was reset.
    for (auto source : {kAntigravitySource, kVoltagentSource, kAnthropicsSource}) cache_of(source).lock()->reset();
}

// The query must already be lower-cased by the caller, and it has to lie within a single field.
// Only ASCII case is ignored; other letters must match as written.
bool skill_matches_query(std::string_view lowered_query, const SkillMarketItem& item) {
    if (lowered_query.empty()) return true;
    for (const std::string* field : {&item.id, &item.name, &item.category, &item.description})
        if (util::to_lower_ascii(*field).find(lowered_query) != std::string::npos) return true;
    return false;
}

std::vector<SkillMarketItem> curated_market_items() {
    std::vector<SkillMarketItem> out;
    // The two empty strings are the download and repository addresses: these items bring their
    // text along. They are marked official, so they belong in an "official" search too.
    for (const CuratedSkillSeed& s : read_curated_skill_seeds())
        out.push_back({skill_slug(s.id), s.name, std::string(kCuratedSource), s.category, s.description, "safe", "", "",
                       s.content, true});
    return out;
}

std::vector<SkillMarketItem> normalize_antigravity_index(const Json& value, const SkillCatalogEndpoints& ep) {
    std::vector<SkillMarketItem> out;
    if (!value.is_array()) return out;
    for (const Json& el : value) {
        if (!el.is_object()) continue;
        // The name stands in only when there is no "id" key at all. An id that is blank or not a
        // string leaves this empty, and the row is skipped below.
        const std::string raw_id = el.contains("id") ? trimmed_text(el, "id") : trimmed_text(el, "name");
        // Leading slashes are removed so that joining with the base address gives exactly one:
        // "/skills/a" ends as base, "/skills/a" and "/SKILL.md".
        std::string path = trimmed_text(el, "path");
        while (path.starts_with('/')) path.erase(0, 1);
        if (raw_id.empty() || path.empty()) continue;
        const std::string category = trimmed_text(el, "category"), risk = trimmed_text(el, "risk");
        auto source = el.find("source");
        // The defaults "general" and "safe" apply only when the key is missing or not a string; a
        // value given as blank stays blank.
        out.push_back({
            skill_slug(raw_id),
            has_text(el, "name") ? trimmed_text(el, "name") : raw_id,
            std::string(kAntigravitySource),
            category.empty() && !has_text(el, "category") ? "general" : category,
            util::take_chars(trimmed_text(el, "description"), kDescriptionChars),
            risk.empty() && !has_text(el, "risk") ? "safe" : risk,
            fmt::format("{}/{}/SKILL.md", strip_trailing_slashes(ep.antigravity_raw_base), path),
            fmt::format("{}/tree/main/{}", strip_trailing_slashes(ep.antigravity_web_base), path),
            "",
            source != el.end() && source->is_string() && source->get_ref<const std::string&>() == "official",
        });
    }
    return out;
}

// Works out the raw file address from a README link by its shape alone, without any request. An
// empty answer means the shape is unknown, and an install then uses its fallback text.
std::string voltagent_raw_md_url(std::string_view link, const SkillCatalogEndpoints& ep) {
    const std::string web = fmt::format("https://{}/", ep.web_host);
    const std::string dir = fmt::format("https://{}/", ep.directory_host);
    if (link.starts_with(web)) {
        std::string_view rest = link.substr(web.size());
        // The part after "/tree/" already begins with the branch: "o/r/tree/main/skills/a/"
        // becomes "o/r/main/skills/a/SKILL.md" on the raw host.
        if (size_t tree = rest.find("/tree/"); tree != std::string_view::npos)
            return fmt::format("https://{}/{}/{}/SKILL.md", ep.raw_host, rest.substr(0, tree),
                               strip_trailing_slashes(rest.substr(tree + 6)));
        auto parts = util::split(strip_trailing_slashes(rest), "/");
        // A bare "o/r" names no branch, so "main" is assumed and the file is expected at the top.
        // Longer paths without "/tree/" give no address.
        if (parts.size() == 2) return fmt::format("https://{}/{}/{}/main/SKILL.md", ep.raw_host, parts[0], parts[1]);
        return {};
    }
    if (link.starts_with(dir)) {
        auto parts = util::split(strip_trailing_slashes(link.substr(dir.size())), "/");
        // Owner, repository and skill name are the first three parts; further parts are ignored.
        if (parts.size() >= 3)
            return fmt::format("https://{}/{}/{}/main/skills/{}/SKILL.md", ep.raw_host, parts[0], parts[1], parts[2]);
    }
    return {};
}

std::vector<SkillMarketItem> normalize_voltagent_readme(std::string_view text, const SkillCatalogEndpoints& ep) {
    std::vector<SkillMarketItem> out;
    // Holds the latest heading and applies to the entries below it until the next one; entries
    // before the first heading are "general".
    std::string category = "general";
    const std::string directory_mark = ep.directory_host + "/";
    for (const std::string& raw_line : util::split(text, "\n")) {
        const std::string line = util::trim(raw_line);
        if (line.starts_with("## ") || line.starts_with("### ")) {
            // The two tests cannot both hold, since the third character is a space in one and "#"
            // in the other; 3 or 4 is the length of the mark to cut off.
            category = util::take_chars(util::trim(std::string_view(line).substr(line.starts_with("## ") ? 3 : 4)),
                                        kCategoryChars);
            continue;
        }
        auto m = readme_line_pattern().search(line);
        // A search that gives no result and one that finds no match both skip the line, so
        // ordinary prose in the README does no harm.
        if (!m || !*m) continue;
        const std::string name = util::trim((*m)->group(1)), link = util::trim((*m)->group(2)),
                          description = util::trim((*m)->group(3));
        if (name.empty() || link.empty()) continue;
        // Either sign is enough: a link into the skills directory or a name under a listed owner.
        // The flag also decides the risk label below.
        const bool official =
            link.find(directory_mark) != std::string::npos ||
            std::any_of(std::begin(kOfficialNamePrefixes), std::end(kOfficialNamePrefixes),
                        [&](std::string_view p) { return name.starts_with(p); });
        out.push_back({skill_slug(name), name, std::string(kVoltagentSource), category,
                       util::take_chars(description, kDescriptionChars), official ? "safe" : "community",
                       voltagent_raw_md_url(link, ep), link, "", official});
    }
    return out;
}

std::vector<SkillMarketItem> normalize_anthropics_listing(const Json& value, const SkillCatalogEndpoints& ep) {
    std::vector<SkillMarketItem> out;
    if (!value.is_array()) return out;
    for (const Json& el : value) {
        if (!el.is_object()) continue;
        auto type = el.find("type");
        // The listing also holds plain files; a skill is a folder, so other entries are passed
        // over.
        if (type == el.end() || !type->is_string() || type->get_ref<const std::string&>() != "dir") continue;
        const std::string folder = trimmed_text(el, "name");
        if (folder.empty()) continue;
        // The folder "pdf" gets the id "anthropic-pdf", which keeps it from being dropped as a
        // duplicate of another source's "pdf".
        out.push_back({skill_slug("anthropic-" + folder), "anthropics/" + folder, std::string(kAnthropicsSource),
                       "Anthropic Official", fmt::format("Anthropic 官方标准技能仓库技能：{}", folder), "safe",
                       fmt::format("https://{}/anthropics/skills/main/skills/{}/SKILL.md", ep.raw_host, folder),
                       fmt::format("https://{}/anthropics/skills/tree/main/skills/{}", ep.web_host, folder), "",
                       true});
    }
    return out;
}

CatalogAnswers fetch_skill_catalog(const util::HttpClient& http, CatalogRequest request) {
    const SkillCatalogEndpoints ep = skill_catalog_endpoints();
    auto start = [&](bool wanted, const SourceSpec& spec) {
        std::future<Result<std::vector<SkillMarketItem>>> f;
        // The thread refers to the caller's objects and to `ep` without copying them. That holds
        // because a future from std::async waits for its thread at the latest when it is
        // destroyed, before `ep` goes away.
        if (wanted) f = std::async(std::launch::async, [&http, &spec, &ep] { return fetch_source(http, spec, ep); });
        return f;
    };
    auto a = start(request.antigravity, kAntigravity);
    auto v = start(request.voltagent, kVoltagent);
    auto o = start(request.anthropics, kAnthropics);
    auto take = [](auto& f) -> CatalogAnswer {
        // A future that was never started marks a source that was not asked for, as distinct from
        // one that failed.
        if (!f.valid()) return std::nullopt;
        return f.get();
    };
    // The results are awaited in turn, but the requests run side by side, so the wait is about
    // that of the slowest source and not the sum.
    return {take(a), take(v), take(o)};
}

Json skills_marketplace_search(const util::HttpClient& http, const SkillSearchInput& in) {
    const std::string query = util::to_lower_ascii(util::trim(in.query.value_or("")));
    const std::string source = util::to_lower_ascii(util::trim(in.source.value_or("all")));
    const bool online = in.online.value_or(false);
    // Page 0 becomes 1; page_start subtracts one from an unsigned number and would wrap around
    // otherwise.
    const uint64_t page = std::max<uint64_t>(in.page.value_or(1), 1);
    const uint64_t limit = std::clamp<uint64_t>(in.limit.value_or(kDefaultLimit), kMinLimit, kMaxLimit);

    std::vector<SkillMarketItem> found;
    uint64_t matched = 0;
    const std::vector<SkillMarketItem> curated = curated_market_items();
    // Naming a single online source leaves the curated rows out of the results.
    if (source.empty() || source == "all" || source == "offline" || source == "official")
        for (const SkillMarketItem& item : curated)
            if (skill_matches_query(query, item)) {
                found.push_back(item);
                ++matched;
            }

    std::vector<std::string> warnings;
    if (online && source != "offline") {
        // "official" asks two of the online catalogues and leaves out the antigravity index.
        const bool everything = source.empty() || source == "all", official = source == "official";
        CatalogRequest req{everything || source == kAntigravitySource,
                           everything || official || source == kVoltagentSource,
                           everything || official || source == kAnthropicsSource};
        CatalogAnswers got = fetch_skill_catalog(http, req);
        auto merge = [&](const CatalogAnswer& answer, const SourceSpec& spec) {
            if (!answer) return;
            // A failed source only adds its warning; the search goes on with what the others
            // delivered.
            if (!*answer) {
                warnings.push_back(fmt::format("{} 暂不可达（{}）", spec.label, answer->error()));
                return;
            }
            for (const SkillMarketItem& item : **answer)
                if (skill_matches_query(query, item) && (!official || item.verified_official)) {
                    found.push_back(item);
                    ++matched;
                }
        };
        // The order matters: of several items with the same id the first one found is kept, so
        // curated rows win, then these sources in the order they are merged.
        merge(got.anthropics, kAnthropics);
        merge(got.voltagent, kVoltagent);
        merge(got.antigravity, kAntigravity);
    }

    // Points into `found`, as do the views in `seen`, so `found` must not change from here on.
    std::vector<const SkillMarketItem*> kept;
    std::set<std::string_view> seen;
    std::map<std::string, uint64_t> counts;
    for (const SkillMarketItem& item : found)
        if (seen.insert(item.id).second) {
            kept.push_back(&item);
            ++counts[item.source];
        }
    const size_t n = kept.size();
    // With 130 rows, a limit of 60 and page 3 this covers rows 120 to 129, and "hasMore" is false.
    const size_t from = page_start(page, limit, n), to = std::min<size_t>(n, from + limit);
    Json items = Json::array();
    for (size_t i = from; i < to; ++i) items.push_back(json::write_value(*kept[i]));
    Json source_counts = Json::object();
    // Counts the whole list after duplicates are dropped, not just the rows of this page.
    for (const auto& [k, c] : counts) source_counts[k] = c;
    Json out = Json::object();
    out["items"] = std::move(items);
    // The size of the whole curated catalogue, whatever the query or source.
    out["totalOffline"] = curated.size();
    // `matched` counts hits before duplicates are dropped, so this can be larger than the number
    // of rows that paging reaches.
    out["totalAvailable"] = std::max<uint64_t>(matched, n);
    out["page"] = page;
    out["hasMore"] = to < n;
    out["sourceCounts"] = std::move(source_counts);
    out["warnings"] = warnings;
    return out;
}

}  // namespace tq::skills
