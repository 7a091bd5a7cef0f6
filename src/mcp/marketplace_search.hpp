#pragma once
// The marketplace search: the offline catalogue items, the four online
// directories, their merge and the counters of the answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/marketplace_catalog.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::mcp {

// Where the directories live; tests point these at stand-ins. Never read
// from settings or the environment.
struct MarketplaceEndpoints {
    std::string registry_base = "https://registry.modelcontextprotocol.io";
    std::string smithery_base = "https://registry.smithery.ai";
    std::string glama_base = "https://glama.ai";
    std::string awesome_readme_url = "https://raw.githubusercontent.com/punkpeye/awesome-mcp-servers/main/README.md";
    // Hosted Smithery endpoints are "{host}/{qualifiedName}/mcp".
    std::string smithery_server_base = "https://server.smithery.ai";
    std::string npm_package_base = "https://www.npmjs.com/package/";
};
MarketplaceEndpoints marketplace_endpoints();
void set_marketplace_endpoints(std::optional<MarketplaceEndpoints> endpoints);

// The monotonic clock of the awesome list's cache (tests step it).
using MarketplaceNowFn = std::chrono::steady_clock::time_point (*)();
void set_marketplace_clock(MarketplaceNowFn fn);  // nullptr: the real clock
void clear_awesome_list_cache();

inline constexpr std::string_view kGlamaKeySecret = "marketplace:glama_api_key";
inline constexpr size_t kMarketplaceMaxBody = 16u << 20;

// GET with Accept JSON and the product's User-Agent, 9 s; "HTTP {status}"
// outside 2xx; the lenient reader's message for a body that is not JSON.
Result<json::Json> fetch_marketplace_json(const util::HttpClient& http, const std::string& url,
                                          const std::optional<std::string>& token = std::nullopt);

bool matches_marketplace_query(std::string_view lowered_query, const MarketplaceItem& item);

struct MarketplaceMergeState {
    std::vector<MarketplaceItem> items;
    std::set<std::string> keys;
    std::map<std::string, uint64_t> source_counts;
    std::string source;  // the normalised source filter
};
// The key set is seeded from the items already in the list.
void seed_marketplace_keys(MarketplaceMergeState& state);
void merge_marketplace_items(std::vector<MarketplaceItem> items, MarketplaceMergeState& state);

// What a directory adds to the answer.
struct DirectoryPage {
    std::vector<MarketplaceItem> items;
    uint64_t total = 0;
    bool has_more = false;
};
Result<DirectoryPage> fetch_smithery_items(const util::HttpClient& http, std::string_view encoded_query,
                                           uint64_t page_size, uint64_t page);
Result<DirectoryPage> fetch_registry_items(const util::HttpClient& http, std::string_view encoded_query,
                                           uint64_t limit);
Result<DirectoryPage> fetch_awesome_items(const util::HttpClient& http, std::string_view lowered_query,
                                          std::string_view source, uint64_t page, uint64_t limit);
Result<DirectoryPage> fetch_glama_items(const util::HttpClient& http, std::string_view encoded_query,
                                        const std::string& key);

// The items of one directory body (exposed for their tests).
std::vector<MarketplaceItem> smithery_items_from(const json::Json& body, const MarketplaceEndpoints& ep);
std::vector<MarketplaceItem> registry_items_from(const json::Json& body);
std::vector<MarketplaceItem> awesome_items_from(std::string_view readme);
std::vector<MarketplaceItem> glama_items_from(const json::Json& body);

struct MarketplaceSearchInput {
    std::optional<std::string> query;
    std::optional<bool> online;
    std::optional<std::string> source;
    std::optional<uint64_t> page;
    std::optional<uint64_t> limit;
};
// Never fails; `glama_key` is asked only when Glama would be.
json::Json mcp_marketplace_search(const util::HttpClient& http, const MarketplaceSearchInput& input,
                                  const std::function<std::optional<std::string>()>& glama_key);

}  // namespace tq::mcp
