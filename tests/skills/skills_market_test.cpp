// The skills market: slugs, matching, the three catalogue readers, and the
// search command against loopback stand-ins of the catalogues.
#include "skills/skills_market.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "skills/installed_skills.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/public_loopback.hpp"

namespace tq::skills {
namespace {

using core::Json;

// Only the bases and hosts are set, because the normalisers build links without fetching anything.
// The raw base ends in a slash and the web base does not, which matches how paths are joined to
// each in the expected URLs below.
SkillCatalogEndpoints test_endpoints() {
    SkillCatalogEndpoints ep;
    ep.antigravity_raw_base = "https://raw.example/ag/main/";
    ep.antigravity_web_base = "https://web.example/ag";
    ep.web_host = "web.example";
    ep.raw_host = "raw.example";
    ep.directory_host = "dir.example";
    return ep;
}

// Letters are lowered, underscores stay, and a run of other characters becomes one hyphen that
// never stands at either end, so "Hello World!" gives "hello-world" without a trailing hyphen. The
// result is cut at 60 characters, and text that leaves nothing, such as "!!!", becomes
// "custom-skill".
TEST(SkillsMarket, SlugRule) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Hello World!", "hello-world"}, {"anthropics/docx", "anthropics-docx"}, {"代码审查", "custom-skill"},
        {" --Ab_c-- ", "ab_c"},          {std::string(100, 'Q'), std::string(60, 'q')},
        {"!!!", "custom-skill"},         {"a—b", "a-b"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(skill_slug(text), want) << text;
}

TEST(SkillsMarket, QueryMatchesIdNameCategoryDescriptionButNotContent) {
    // The item is filled by position, so a new or moved field in SkillMarketItem shifts these
    // values. "secret-word" has to land in content for the negative cases below to mean anything.
    const SkillMarketItem item{"code-review", "代码审查", "curated_offline", "编程开发", "PR Review checklist",
                               "safe",        "",         "",                "secret-word", true};
    // "pr review" finds "PR Review checklist" because the item's text is lowered before comparing.
    // An empty query matches.
    for (std::string q : {"", "review", "code-", "代码审查", "编程", "pr review", "checklist"})
        EXPECT_TRUE(skill_matches_query(q, item)) << q;
    // The query itself is not lowered here, so "Review" fails although "review" matches; the
    // search command has to lower it first. "curated" occurs only in the source, which is not
    // searched.
    for (std::string q : {"secret-word", "curated", "Review", "zzz"}) EXPECT_FALSE(skill_matches_query(q, item)) << q;
}

TEST(SkillsMarket, IndexRowsNormalise) {
    const auto ep = test_endpoints();
    // Only the first and last of the six rows survive. The others have a numeric id, no path, a
    // path that is blank once trimmed, or are not objects at all.
    const Json index = Json::parse(R"([
      {"id": " My Skill ", "name": " Shown ", "path": "//skills/my", "category": " Dev ", "risk": "high",
       "source": "official", "description": " d "},
      {"id": 5, "name": "ByName", "path": "p"},
      {"name": "No Path"},
      {"id": "x", "path": "  "},
      "not an object",
      {"name": "Defaults", "path": "/d"}
    ])");
    auto items = normalize_antigravity_index(index, ep);
    ASSERT_EQ(items.size(), 2u);
    const auto& a = items[0];
    EXPECT_EQ(a.id, "my-skill");
    EXPECT_EQ(a.name, "Shown");
    EXPECT_EQ(a.category, "Dev");
    EXPECT_EQ(a.risk, "high");
    EXPECT_EQ(a.description, "d");
    // Leading slashes of "//skills/my" are dropped before joining, otherwise the link would
    // contain "main///skills/my".
    EXPECT_EQ(a.raw_md_url, "https://raw.example/ag/main/skills/my/SKILL.md");
    EXPECT_EQ(a.repo_url, "https://web.example/ag/tree/main/skills/my");
    EXPECT_TRUE(a.verified_official);
    // A non-text id counts as empty rather than falling back to the name.
    const auto& d = items[1];
    // With no id key at all, the name supplies the slug, unlike the row whose id is the number 5.
    EXPECT_EQ(d.id, "defaults");
    EXPECT_EQ(d.name, "Defaults");
    EXPECT_EQ(d.category, "general");
    EXPECT_EQ(d.risk, "safe");
    EXPECT_FALSE(d.verified_official);
    // An index that is not an array gives no rows and does not throw.
    EXPECT_TRUE(normalize_antigravity_index(Json::object(), ep).empty());

    // A 300-character description is cut to 240.
    const Json long_desc = Json::array({{{"id", "l"}, {"path", "l"}, {"description", std::string(300, 'x')}}});
    EXPECT_EQ(normalize_antigravity_index(long_desc, ep)[0].description.size(), 240u);
}

TEST(SkillsMarket, ReadmeLinesNormalise) {
    const auto ep = test_endpoints();
    // Each bullet tries one variation: the separator after the link, the host, the depth of the
    // path, or a malformed link. Of the nine bullets, the one without bold, the one with an empty
    // name and the ftp one are dropped, which leaves six.
    const std::string readme =
        "# Title\n"
        "- **[vercel/next-skill](https://web.example/vercel/skills/tree/main/skills/next/)** - Next things\n"
        "### Tools  \r\n"
        "  - **[someone/tool](https://web.example/someone/tool/)** – en dash\n"
        "- **[a/b](https://web.example/a/b/c)** — em dash\n"
        "- **[c/d](https://dir.example/c/d/e/f)**: colon\n"
        "- **[e/f](https://elsewhere.example/e)** - other host\n"
        "- **[g/h](https://dir.example/g/h)** - too short\n"
        "- [plain](https://web.example/x/y) - not bold\n"
        "- **[](https://web.example/x/y)** - empty name\n"
        "## " + std::string(60, 'C') + "\n"
        "- **[anthropics/pdf](ftp://web.example/x)** - not http\n";
    auto items = normalize_voltagent_readme(readme, ep);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].id, "vercel-next-skill");
    // The category comes from the nearest second- or third-level heading above. "# Title" does not
    // count, so a row before any such heading is "general".
    EXPECT_EQ(items[0].category, "general");
    EXPECT_TRUE(items[0].verified_official);
    EXPECT_EQ(items[0].risk, "safe");
    // The folder after tree/main is carried into the raw link without its trailing slash, while
    // repo_url keeps the link exactly as written.
    EXPECT_EQ(items[0].raw_md_url, "https://raw.example/vercel/skills/main/skills/next/SKILL.md");
    EXPECT_EQ(items[0].repo_url, "https://web.example/vercel/skills/tree/main/skills/next/");
    EXPECT_EQ(items[0].description, "Next things");

    // The heading "### Tools  \r\n" loses its trailing spaces and carriage return, so files with
    // Windows line ends give the same category.
    EXPECT_EQ(items[1].category, "Tools");
    EXPECT_FALSE(items[1].verified_official);
    EXPECT_EQ(items[1].risk, "community");
    EXPECT_EQ(items[1].description, "en dash");
    // A link with just owner and repository is taken to hold its SKILL.md at the root of the main
    // branch.
    EXPECT_EQ(items[1].raw_md_url, "https://raw.example/someone/tool/main/SKILL.md");
    EXPECT_EQ(items[2].description, "em dash");
    EXPECT_EQ(items[2].raw_md_url, "");  // three parts without a tree
    EXPECT_EQ(items[3].description, "colon");
    EXPECT_TRUE(items[3].verified_official);  // on the directory site
    // On the directory host the third path part names the folder under skills, so /c/d/e/f gives
    // skills/e and the fourth part is ignored.
    EXPECT_EQ(items[3].raw_md_url, "https://raw.example/c/d/main/skills/e/SKILL.md");
    // A link to an unknown host keeps its row but gets no raw link, since the place of its
    // SKILL.md cannot be derived.
    EXPECT_EQ(items[4].raw_md_url, "");
    // /g/h has no third part to name a skill, so there is no raw link. The row is still official
    // because of its host.
    EXPECT_EQ(items[5].raw_md_url, "");
    EXPECT_TRUE(items[5].verified_official);
}

TEST(SkillsMarket, ListingKeepsDirectoriesOnly) {
    const auto ep = test_endpoints();
    // The type must be exactly "dir", so "Dir" is dropped along with the file, the empty name and
    // the bare number. " docx " is trimmed before it goes into the id and links.
    const Json listing = Json::parse(R"([
      {"type": "dir", "name": " docx "}, {"type": "file", "name": "README.md"}, {"type": "dir", "name": ""},
      {"type": "Dir", "name": "x"}, 7
    ])");
    auto items = normalize_anthropics_listing(listing, ep);
    ASSERT_EQ(items.size(), 1u);
    // Comparing the whole serialised text also pins the key names and their order, not just the
    // values.
    EXPECT_EQ(json::write_compact(json::write_value(items[0])),
              R"({"id":"anthropic-docx","name":"anthropics/docx","source":"anthropics_official",)"
              R"("category":"Anthropic Official","description":"Anthropic 官方标准技能仓库技能：docx","risk":"safe",)"
              R"("rawMdUrl":"https://raw.example/anthropics/skills/main/skills/docx/SKILL.md",)"
              R"("repoUrl":"https://web.example/anthropics/skills/tree/main/skills/docx","content":"",)"
              R"("verifiedOfficial":true})");
}

// The three catalogues on one loopback server; each answer can be replaced.
struct CatalogStandins {
    struct Answer {
        int status = 200;
        std::string body;
    };
    test::HttpTestServer server;
    // Guards the three answers, which request handlers read and set replaces.
    std::mutex mu;
    Answer index, readme, listing;

    CatalogStandins() {
        index.body = R"([{"id": "ag-one", "name": "AG One", "path": "a/one", "description": "index row"},
                         {"id": "ag-official", "name": "AG Official", "path": "a/two", "source": "official"}])";
        readme.body =
            "## Docs\n- **[vercel/web-design](https://github.com/vercel/skills/tree/main/web)** - design review\n"
            "- **[someone/debug](https://github.com/someone/debug)** - a community debug skill\n";
        listing.body = R"([{"type": "dir", "name": "pdf"}, {"type": "dir", "name": "xlsx"}])";
        // The pointer to member makes the handler look up the answer on each request, so a later
        // set takes effect without registering the route again. It also captures this, so the
        // object must stay where it was built.
        auto route = [this](Answer CatalogStandins::*which) {
            return [this, which](test::HttpExchange& ex) {
                // The answer is copied under the lock and sent after releasing it, so a slow
                // response does not block set or the other routes.
                Answer a;
                {
                    std::lock_guard g(mu);
                    a = this->*which;
                }
                ex.respond(a.status, a.body);
            };
        };
        server.on("/index.json", route(&CatalogStandins::index));
        server.on("/README.md", route(&CatalogStandins::readme));
        server.on("/repos/anthropics/skills/contents/skills", route(&CatalogStandins::listing));
    }
    void set(Answer CatalogStandins::*which, int status, std::string body) {
        std::lock_guard g(mu);
        this->*which = {status, std::move(body)};
    }
    // Counts over the server's whole life. Clearing the caches does not reset it, so tests compare
    // running totals or differences.
    size_t hits(std::string_view path) const {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == path;
        return n;
    }
    // Only the three fetch URLs point at the loopback server. The link bases and hosts keep their
    // defaults, which is why the canned readme uses github.com links.
    SkillCatalogEndpoints endpoints() const {
        SkillCatalogEndpoints ep;
        ep.antigravity_index_url = server.url("/index.json");
        ep.voltagent_readme_url = server.url("/README.md");
        ep.anthropics_listing_url = server.url("/repos/anthropics/skills/contents/skills");
        return ep;
    }
};

// The offset is global because test_clock takes no arguments. Time stands still until a test
// writes it; 899 makes the clock read 1,000,899 seconds.
std::atomic<int64_t> g_clock_seconds{0};
std::chrono::steady_clock::time_point test_clock() {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(1'000'000 + g_clock_seconds.load()));
}

class SkillsSearch : public ::testing::Test {
  protected:
    test::PublicLoopback public_loopback;  // the catalogues are public services
    void SetUp() override {
        g_clock_seconds = 0;
        set_skill_catalog_clock(&test_clock);
        clear_skill_catalog_caches();
        set_skill_catalog_endpoints(cat.endpoints());
    }
    // Runs before the members are destroyed, so the endpoints stop pointing at the loopback server
    // while it still exists.
    void TearDown() override {
        set_skill_catalog_endpoints(std::nullopt);
        set_skill_catalog_clock(nullptr);
        clear_skill_catalog_caches();
    }
    Json search(Json args) { return h.ok("skills_marketplace_search", std::move(args)); }
    static std::vector<std::string> ids(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& i : answer["items"]) out.push_back(i["id"]);
        return out;
    }

    // Declared before the harness, so it is destroyed after it and the server outlives the loaded
    // app state.
    CatalogStandins cat;
    test::CommandHarness h;
};

TEST_F(SkillsSearch, DefaultsAnswerTheFirstCuratedPage) {
    Json a = search(Json::object());
    // The default page holds 60 of the 66 curated rows, which is why hasMore is true.
    EXPECT_EQ(a["items"].size(), 60u);
    EXPECT_EQ(a["items"][0]["id"], "code-review");
    EXPECT_EQ(a["items"][0]["source"], "curated_offline");
    EXPECT_EQ(a["items"][0]["verifiedOfficial"], true);
    EXPECT_FALSE(a["items"][0]["content"].get<std::string>().empty());
    EXPECT_EQ(a["totalOffline"], 66);
    EXPECT_EQ(a["totalAvailable"], 66);
    EXPECT_EQ(a["page"], 1);
    EXPECT_EQ(a["hasMore"], true);
    EXPECT_EQ(a["sourceCounts"].dump(), R"({"curated_offline":66})");
    EXPECT_EQ(a["warnings"], Json::array());
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    // The names are not in alphabetical order, so this pins the order in which the reply is
    // written.
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "totalOffline", "totalAvailable", "page", "hasMore",
                                              "sourceCounts", "warnings"}));
    EXPECT_TRUE(cat.server.requests().empty());
}

TEST_F(SkillsSearch, PagingAndLimits) {
    struct Case {
        Json args;
        size_t items;
        uint64_t page;
        bool more;
    };
    // A limit of 5 is raised to 20 and page 0 becomes page 1. With 66 rows, page 4 of 20 starts at
    // row 60 and holds 6. A page past the end is empty but echoed back, and the largest page
    // number times 120 must not wrap round to a valid start. Null counts as not given.
    const Case cases[] = {
        {{{"limit", 5}}, 20, 1, true},
        {{{"limit", 500}}, 66, 1, false},
        {{{"page", 0}, {"limit", 20}}, 20, 1, true},
        {{{"page", 4}, {"limit", 20}}, 6, 4, false},
        {{{"page", 5}, {"limit", 20}}, 0, 5, false},
        {{{"page", std::numeric_limits<uint64_t>::max()}, {"limit", 120}}, 0, std::numeric_limits<uint64_t>::max(),
         false},
        {{{"page", nullptr}, {"limit", nullptr}, {"query", nullptr}, {"source", nullptr}, {"online", nullptr}}, 60, 1,
         true},
    };
    for (const auto& c : cases) {
        Json a = search(c.args);
        EXPECT_EQ(a["items"].size(), c.items) << c.args.dump();
        EXPECT_EQ(a["page"], c.page) << c.args.dump();
        EXPECT_EQ(a["hasMore"], c.more) << c.args.dump();
        EXPECT_EQ(a["totalAvailable"], 66) << c.args.dump();
    }
    // Unlike page 0 or null, a negative page or a text for online is refused as an error.
    EXPECT_FALSE(h.call("skills_marketplace_search", {{"page", -1}}).ok);
    EXPECT_FALSE(h.call("skills_marketplace_search", {{"online", "yes"}}).ok);
}

TEST_F(SkillsSearch, SourcesDecideWhatIsAsked) {
    struct Case {
        std::string source;
        bool online;
        size_t requests;
        size_t curated;
    };
    // The source is trimmed and compared without case, and an empty one means "all". "Offline"
    // asks nothing even when online is true, and an unknown source gives no rows and no requests.
    const Case cases[] = {
        {"Offline", true, 0, 66},      {"antigravity_index", false, 0, 0}, {"nonsense", true, 0, 0},
        {"ANTIGRAVITY_INDEX", true, 1, 0}, {" voltagent ", true, 1, 0},      {"anthropics_official", true, 1, 0},
        {"official", true, 2, 66},    {"all", true, 3, 66},                {"", true, 3, 66},
    };
    for (const auto& c : cases) {
        // Without this a catalogue read by an earlier case would answer from the cache and the
        // request count would fall short.
        clear_skill_catalog_caches();
        const size_t before = cat.server.requests().size();
        Json a = search({{"source", c.source}, {"online", c.online}, {"limit", 120}});
        EXPECT_EQ(cat.server.requests().size() - before, c.requests) << c.source;
        EXPECT_EQ(a["sourceCounts"].value("curated_offline", 0u), c.curated) << c.source;
    }
    // "official" never asks the index and keeps only official online rows.
    clear_skill_catalog_caches();
    Json a = search({{"source", "official"}, {"online", true}, {"limit", 120}});
    // One hit each came from "ANTIGRAVITY_INDEX", "all" and the empty source.
    EXPECT_EQ(cat.hits("/index.json"), 3u);  // from the rows above only
    for (const auto& item : a["items"]) EXPECT_EQ(item["verifiedOfficial"], true) << item["id"];
    // Of the two voltagent rows only vercel/web-design is official; someone/debug is filtered out.
    // All 69 rows fit within the limit of 120, so the loop above checked each of them.
    EXPECT_EQ(a["sourceCounts"].dump(), R"({"anthropics_official":2,"curated_offline":66,"voltagent":1})");
}

TEST_F(SkillsSearch, QueriesAndDuplicates) {
    // The command trims and lowers the query before matching.
    EXPECT_EQ(ids(search({{"query", "  REVIEW "}})).front(), "code-review");
    EXPECT_EQ(ids(search({{"query", "代码审查"}})), std::vector<std::string>{"code-review"});

    // "someone/debug" and the curated "debug" differ; the voltagent row named
    // like a curated id collides and only the curated row stays.
    cat.set(&CatalogStandins::readme, 200, "- **[Debug](https://github.com/x/debug)** - debug again\n");
    Json a = search({{"query", "debug"}, {"online", true}, {"source", "voltagent"}});
    EXPECT_EQ(ids(a), std::vector<std::string>{"debug"});
    EXPECT_EQ(a["items"][0]["source"], "voltagent");  // the curated rows are not asked for this source
    // The query filters before duplicates are removed. The curated "debug" does not contain "debug
    // again", so it cannot push out the voltagent row with the same id.
    a = search({{"query", "debug again"}, {"online", true}});
    EXPECT_EQ(ids(a), std::vector<std::string>{"debug"});
    EXPECT_EQ(a["items"][0]["source"], "voltagent");
    a = search({{"query", "debug"}, {"online", true}});
    EXPECT_EQ(a["items"][0]["source"], "curated_offline");
    // totalAvailable still counts the dropped duplicate, hence one more than the items, while
    // sourceCounts below is taken after it is gone.
    EXPECT_EQ(a["totalAvailable"].get<uint64_t>(), a["items"].size() + 1);
    EXPECT_EQ(a["sourceCounts"].value("voltagent", 0u), 0u);
}

TEST_F(SkillsSearch, UnreachableCataloguesBecomeWarningsInMergeOrder) {
    cat.set(&CatalogStandins::index, 503, "busy");
    cat.set(&CatalogStandins::readme, 404, "nope");
    // Broken JSON under status 200 is a failure too. Its warning is checked only up to the
    // bracket, because the rest is not a fixed HTTP status text.
    cat.set(&CatalogStandins::listing, 200, "{not json");
    Json a = search({{"online", true}});
    ASSERT_EQ(a["warnings"].size(), 3u);
    EXPECT_TRUE(a["warnings"][0].get<std::string>().starts_with("Anthropic Official Skills 暂不可达（"));
    EXPECT_EQ(a["warnings"][1], "VoltAgent Awesome Skills 暂不可达（HTTP 404）");
    EXPECT_EQ(a["warnings"][2], "Antigravity Awesome Skills (3k+) 暂不可达（HTTP 503）");
    EXPECT_EQ(a["totalOffline"], 66);
    EXPECT_EQ(a["sourceCounts"].dump(), R"({"curated_offline":66})");

    // Another shape is an empty contribution, not a warning.
    cat.set(&CatalogStandins::listing, 200, R"({"message": "rate limited"})");
    cat.set(&CatalogStandins::readme, 200, "nothing that matches\n");
    cat.set(&CatalogStandins::index, 200, "[1, 2]");
    a = search({{"online", true}});
    EXPECT_EQ(a["warnings"], Json::array());

    // A catalogue past the body cap fails with its warning.
    cat.set(&CatalogStandins::readme, 200, std::string(kMaxBodyBytes + 1, 'x'));
    a = search({{"online", true}, {"source", "voltagent"}});
    ASSERT_EQ(a["warnings"].size(), 1u);
    EXPECT_TRUE(a["warnings"][0].get<std::string>().starts_with("VoltAgent Awesome Skills 暂不可达（"));

    // Nothing listens: the client's own error.
    SkillCatalogEndpoints ep = cat.endpoints();
    ep.anthropics_listing_url = "http://127.0.0.1:1/x";
    set_skill_catalog_endpoints(ep);
    a = search({{"online", true}, {"source", "anthropics_official"}});
    ASSERT_EQ(a["warnings"].size(), 1u);
}

TEST_F(SkillsSearch, CachesKeepRowsFor900Seconds) {
    // A readme without rows shows the difference between the caches: two searches ask for it twice
    // but ask the other catalogues once.
    cat.set(&CatalogStandins::readme, 200, "no rows\n");
    search({{"online", true}});
    search({{"online", true}, {"page", 2}});
    EXPECT_EQ(cat.hits("/index.json"), 1u);
    EXPECT_EQ(cat.hits("/repos/anthropics/skills/contents/skills"), 1u);
    EXPECT_EQ(cat.hits("/README.md"), 2u);  // an empty list is asked again

    // A failure leaves the old rows, unused once they are too old.
    g_clock_seconds = 899;
    // The index now fails, so the two rows at 899 seconds can only come from the cache.
    cat.set(&CatalogStandins::index, 503, "");
    EXPECT_EQ(search({{"online", true}, {"source", "antigravity_index"}})["items"].size(), 2u);
    // At exactly 900 seconds the rows have expired. The catalogue is asked again, fails, and the
    // old rows are not used in its place.
    g_clock_seconds = 900;
    Json a = search({{"online", true}, {"source", "antigravity_index"}});
    EXPECT_EQ(cat.hits("/index.json"), 2u);
    EXPECT_TRUE(a["items"].empty());
    EXPECT_EQ(a["warnings"].size(), 1u);
    // The failure was not remembered, so the next search asks at once without the clock moving.
    // That is the third hit, and the search after it is served from the cache.
    cat.set(&CatalogStandins::index, 200, R"([{"id": "fresh", "path": "f"}])");
    EXPECT_EQ(ids(search({{"online", true}, {"source", "antigravity_index"}})), std::vector<std::string>{"fresh"});
    search({{"online", true}, {"source", "antigravity_index"}});
    EXPECT_EQ(cat.hits("/index.json"), 3u);

    for (const auto& r : cat.server.requests()) EXPECT_EQ(r.header("user-agent").value_or(""), "TavroQenta/2.0");
}

}  // namespace
}  // namespace tq::skills
