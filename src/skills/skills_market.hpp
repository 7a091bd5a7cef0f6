#pragma once
// The skills market: the curated rows and three online catalogues, each
// normalised into SkillMarketItem, filtered, merged without duplicate ids
// and cut into pages. A catalogue that cannot be reached is a warning.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::skills {

struct SkillMarketItem {
    std::string id;
    std::string name;
    std::string source;
    std::string category;
    std::string description;
    std::string risk;
    std::string raw_md_url;
    std::string repo_url;
    std::string content;
    bool verified_official = false;
};
const json::Record<SkillMarketItem>& json_record(const SkillMarketItem*);

inline constexpr std::string_view kCuratedSource = "curated_offline";
inline constexpr std::string_view kAntigravitySource = "antigravity_index";
inline constexpr std::string_view kVoltagentSource = "voltagent";
inline constexpr std::string_view kAnthropicsSource = "anthropics_official";
inline constexpr std::string_view kProductUserAgent = "TavroQenta/2.0";
// Catalogue bodies and skill downloads are read to this size; more fails.
inline constexpr size_t kMaxBodyBytes = 16u << 20;

// Where the catalogues and their files live; tests point these at stand-ins.
struct SkillCatalogEndpoints {
    std::string antigravity_index_url =
        "https://raw.githubusercontent.com/sickn33/antigravity-awesome-skills/main/skills_index.json";
    // The index repository's raw-content (main branch) and web addresses.
    std::string antigravity_raw_base = "https://raw.githubusercontent.com/sickn33/antigravity-awesome-skills/main";
    std::string antigravity_web_base = "https://github.com/sickn33/antigravity-awesome-skills";
    std::string voltagent_readme_url =
        "https://raw.githubusercontent.com/VoltAgent/awesome-agent-skills/main/README.md";
    std::string anthropics_listing_url = "https://api.github.com/repos/anthropics/skills/contents/skills";
    std::string web_host = "github.com";
    std::string raw_host = "raw.githubusercontent.com";
    std::string directory_host = "skills.sh";
};
SkillCatalogEndpoints skill_catalog_endpoints();
// Tests point the market at stand-ins; nothing restores the real services.
void set_skill_catalog_endpoints(std::optional<SkillCatalogEndpoints> endpoints);

// The monotonic clock of the catalogue caches (tests step it).
using SteadyNowFn = std::chrono::steady_clock::time_point (*)();
void set_skill_catalog_clock(SteadyNowFn fn);  // nullptr: the real clock
void clear_skill_catalog_caches();

// --- the pieces, exposed for their tests ---
bool skill_matches_query(std::string_view lowered_query, const SkillMarketItem& item);
std::vector<SkillMarketItem> curated_market_items();
std::vector<SkillMarketItem> normalize_antigravity_index(const json::Json& value, const SkillCatalogEndpoints& ep);
std::vector<SkillMarketItem> normalize_voltagent_readme(std::string_view text, const SkillCatalogEndpoints& ep);
std::vector<SkillMarketItem> normalize_anthropics_listing(const json::Json& value, const SkillCatalogEndpoints& ep);
std::string voltagent_raw_md_url(std::string_view link, const SkillCatalogEndpoints& ep);

struct CatalogRequest {
    bool antigravity = false;
    bool voltagent = false;
    bool anthropics = false;
};
// Per source: not requested (nullopt), its rows, or the failure text.
using CatalogAnswer = std::optional<Result<std::vector<SkillMarketItem>>>;
struct CatalogAnswers {
    CatalogAnswer antigravity, voltagent, anthropics;
};
CatalogAnswers fetch_skill_catalog(const util::HttpClient& http, CatalogRequest request);

struct SkillSearchInput {
    std::optional<std::string> query;
    std::optional<bool> online;
    std::optional<std::string> source;
    std::optional<uint64_t> page;
    std::optional<uint64_t> limit;
};
// Never fails; the answer object of the page command.
json::Json skills_marketplace_search(const util::HttpClient& http, const SkillSearchInput& input);

}  // namespace tq::skills
