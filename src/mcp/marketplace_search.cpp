/*
 * Builds one marketplace answer from an embedded offline catalogue and up to four online
 * directories. Catalogue rows are turned into items, filtered and paged first. The directories are
 * then fetched in parallel, but their pages are merged one after another in a fixed order, so an
 * entry found twice keeps the copy merged first. The merge state carries the accepted items, their
 * keys and the counts per source. A directory that fails adds a warning and leaves the rest of the
 * answer intact.
 */
#include "mcp/marketplace_search.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::mcp {
namespace {

using json::Json;

constexpr uint64_t kMinLimit = 20, kMaxLimit = 500, kDefaultLimit = 100;
// How many catalogue rows lead page 1 of an online search; the "cn" filter gets the larger share.
constexpr size_t kOnlineOfflineItems = 24, kOnlineOfflineItemsCn = 60;
constexpr uint64_t kBuiltinUseCount = 10000, kConnectorUseCount = 5000;
// Compared with starts_with, so it covers every path behind it and also longer ports that begin
// with these digits, such as 28190.
constexpr std::string_view kSkippedLoopbackPrefix = "http://127.0.0.1:2819";
constexpr std::string_view kBuiltinConsequence =
    "官方 npm scope 本地 MCP 子进程，运行在受限环境变量池中，默认纳入 4 档风控审批。";

// The slug comes from the display name, while the raw row id stays the package id, picks the
// launch command and completes the package URL.
MarketplaceItem builtin_item(const BuiltinStdioEntry& row, const MarketplaceEndpoints& ep) {
    MarketplaceItem item;
    item.id = marketplace_slug(row.name);
    item.name = row.name;
    item.source = "official_stdio";
    item.transport = "stdio";
    StdioLaunch launch = build_stdio_launch(row.id);
    item.command = std::move(launch.command);
    item.args = std::move(launch.args);
    item.package_id = row.id;
    item.auth = row.needs_key ? "bearer" : "none";
    item.description = row.desc;
    item.key_hint = row.key_hint;
    item.consequence = std::string(kBuiltinConsequence);
    item.repo_url = ep.npm_package_base + row.id;
    item.risk_level = "medium";
    item.verified_official = true;
    item.use_count = kBuiltinUseCount;
    return item;
}

// Unlike the built-in rows, the slug is taken from the row id, and the repository link reuses the
// token page's URL.
MarketplaceItem connector_item(const OfficialConnectorEntry& row) {
    MarketplaceItem item;
    item.id = marketplace_slug(row.id);
    item.name = row.name;
    item.source = "official_remote";
    item.transport = row.transport.empty() ? "http" : row.transport;
    item.url = row.url;
    item.auth = row.auth.empty() ? "bearer" : row.auth;
    item.description = row.blurb;
    item.key_hint = row.token_hint;
    item.token_url = row.token_url;
    item.consequence = row.consequence;
    item.repo_url = row.token_url;
    const bool credentialed = row.auth == "bearer" || row.auth == "oauth" || row.auth == "oauth-app";
    item.risk_level = credentialed ? "medium" : "low";
    item.verified_official = true;
    item.use_count = kConnectorUseCount;
    return item;
}

std::vector<MarketplaceItem> offline_catalogue_items() {
    const MarketplaceEndpoints ep = marketplace_endpoints();
    std::vector<MarketplaceItem> out;
    for (const BuiltinStdioEntry& row : embedded_mcp_catalog().builtin_stdio) out.push_back(builtin_item(row, ep));
    for (const OfficialConnectorEntry& row : official_connectors())
        if (!row.builtin_zero_key && !row.url.starts_with(kSkippedLoopbackPrefix)) out.push_back(connector_item(row));
    return out;
}

std::string merge_key(const MarketplaceItem& item) {
    std::string_view key = item.url;
    while (!key.empty() && key.back() == '/') key.remove_suffix(1);
    if (item.url.empty()) key = item.package_id.empty() ? std::string_view(item.id) : std::string_view(item.package_id);
    return util::to_lower_ascii(key);
}

// The page number comes from the caller without an upper bound. A wrapped product would give a
// small offset and show an early page again, so overflow sticks at UINT64_MAX, which the caller
// then caps to the list's size.
uint64_t search_saturating_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

// `q` must already be lower case, because only the item's fields are lowered here. One field
// containing it as a substring is enough.
bool matches_marketplace_query(std::string_view q, const MarketplaceItem& item) {
    if (q.empty()) return true;
    for (const std::string* field : {&item.id, &item.name, &item.description, &item.package_id, &item.url})
        if (util::to_lower_ascii(*field).find(q) != std::string::npos) return true;
    return false;
}

// Has to run before the first merge: offline items are appended without recording their keys, so
// directory copies of them would otherwise be accepted.
void seed_marketplace_keys(MarketplaceMergeState& state) {
    for (const MarketplaceItem& item : state.items) state.keys.insert(merge_key(item));
}

void merge_marketplace_items(std::vector<MarketplaceItem> items, MarketplaceMergeState& state) {
    for (MarketplaceItem& item : items) {
        // Both filters run before the key is recorded, so a rejected item doesn't block a later,
        // acceptable one with the same key.
        if (state.source == "official" && !item.verified_official) continue;
        if (state.source == "cn" && !match_marketplace_category(item)) continue;
        if (!state.keys.insert(merge_key(item)).second) continue;
        // Counted before the move below, while the item still owns its source string.
        ++state.source_counts[item.source];
        state.items.push_back(std::move(item));
    }
}

Json mcp_marketplace_search(const util::HttpClient& http, const MarketplaceSearchInput& in,
                            const std::function<std::optional<std::string>()>& glama_key) {
    const std::string trimmed_query = util::trim(in.query.value_or(""));
    // The lowered form serves local matching; the encoded one keeps the user's capitals for the
    // directories' own search.
    const std::string query = util::to_lower_ascii(trimmed_query);
    const std::string encoded = util::url_query_encode(trimmed_query);
    const std::string source = util::to_lower_ascii(util::trim(in.source.value_or("all")));
    const bool online = in.online.value_or(false);
    const uint64_t page = std::max<uint64_t>(in.page.value_or(1), 1);
    // A limit of 5 becomes 20 and one of 9999 becomes 500; page 0 was likewise raised to 1.
    const uint64_t limit = std::clamp<uint64_t>(in.limit.value_or(kDefaultLimit), kMinLimit, kMaxLimit);
    const bool everything = source.empty() || source == "all";

    MarketplaceMergeState merged;
    merged.source = source;
    const std::vector<MarketplaceItem> offline = offline_catalogue_items();
    // Starts from the whole catalogue, before the query filter; each directory that answers adds
    // its own total, with overlaps not subtracted.
    uint64_t total_available = offline.size();
    bool has_more = false;

    // Offline searches page through the catalogue, whereas online ones show its rows on page 1
    // only, so later pages don't repeat them.
    if (one_of(source, {"", "all", "offline", "official", "cn"}) && (page == 1 || !online)) {
        // Pointers into `offline`, which is const and outlives them, so only the rows on the page
        // are copied.
        std::vector<const MarketplaceItem*> kept;
        for (const MarketplaceItem& item : offline)
            if (matches_marketplace_query(query, item) && (source != "cn" || match_marketplace_category(item)))
                kept.push_back(&item);
        size_t from = 0, count = 0;
        if (online) {
            count = source == "cn" ? kOnlineOfflineItemsCn : kOnlineOfflineItems;
        } else {
            // Bounded by what the filters left, so a narrow query offers no empty next page.
            from = std::min<uint64_t>(search_saturating_mul(limit, page - 1), kept.size());
            count = limit;
            has_more = search_saturating_mul(page, limit) < kept.size();
        }
        for (size_t i = from; i < kept.size() && i - from < count; ++i) {
            ++merged.source_counts[kept[i]->source];
            merged.items.push_back(*kept[i]);
        }
    }

    std::vector<std::string> warnings;
    if (online && source != "offline") {
        const bool ask_smithery = everything || source == "cn" || source == "smithery";
        // The registry and Glama fetches take no page number, so both are asked on page 1 only.
        const bool ask_registry = page == 1 && (everything || source == "official" || source == "mcp_registry");
        const bool ask_awesome = everything || source == "cn" || source == "awesome_github";
        std::optional<std::string> key;
        // Without a key Glama is skipped silently, with no warning.
        if (page == 1 && (everything || source == "glama")) key = glama_key();
        const uint64_t smithery_size = source == "smithery" ? 100 : 60;
        const uint64_t registry_limit = source == "mcp_registry" || source == "official" ? 100 : 60;

        using Pending = std::future<Result<DirectoryPage>>;
        // launch::async gives each fetch its own thread instead of deferring it to get(). An
        // unwanted fetch leaves an invalid future, which `take` skips.
        auto start = [](bool wanted, auto fn) {
            Pending f;
            if (wanted) f = std::async(std::launch::async, std::move(fn));
            return f;
        };
        // The lambdas hold references to locals of this function. Keep the futures declared after
        // those locals: a future from std::async waits for its task when destroyed, so the locals
        // outlive the threads. `http` may be used by four threads at once.
        Pending smithery = start(ask_smithery, [&] { return fetch_smithery_items(http, encoded, smithery_size, page); });
        Pending registry = start(ask_registry, [&] { return fetch_registry_items(http, encoded, registry_limit); });
        Pending awesome = start(ask_awesome, [&] { return fetch_awesome_items(http, query, source, page, limit); });
        Pending glama = start(key.has_value(), [&] { return fetch_glama_items(http, encoded, *key); });

        seed_marketplace_keys(merged);
        // Waits for one directory and folds it into the answer; a failure becomes a warning and
        // the remaining directories are still taken.
        auto take = [&](Pending& f, std::string_view warning) {
            if (!f.valid()) return;
            Result<DirectoryPage> got = f.get();
            if (!got) {
                warnings.push_back(fmt::format(fmt::runtime(warning), got.error()));
                return;
            }
            total_available += got->total;
            has_more = has_more || got->has_more;
            merge_marketplace_items(std::move(got->items), merged);
        };
        // This order, not the order of arrival, decides which duplicate survives: offline first,
        // then Smithery, the registry, the awesome list and Glama.
        take(smithery, "Smithery 暂不可达（{}）");
        take(registry, "Official Registry 暂不可达（{}）");
        take(awesome, "GitHub Awesome-MCP 暂不可达（{}）");
        take(glama, "Glama 目录请求失败（{}）");
    }

    // Cuts from the tail, so the sources merged last lose their items first.
    if (merged.items.size() > limit) merged.items.resize(limit);
    Json items = Json::array();
    for (const MarketplaceItem& item : merged.items) items.push_back(json::write_value(item));
    Json counts = Json::object();
    for (const auto& [k, n] : merged.source_counts) counts[k] = n;
    Json out = Json::object();
    out["items"] = std::move(items);
    out["totalOffline"] = offline.size();
    out["totalAvailable"] = total_available;
    out["page"] = page;
    out["hasMore"] = has_more;
    out["sourceCounts"] = std::move(counts);
    out["warnings"] = warnings;
    return out;
}

}  // namespace tq::mcp
