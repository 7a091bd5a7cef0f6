// The marketplace search through the page command: the offline catalogue,
// the four directories (loopback stand-ins), their merge and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/secret_store.hpp"
#include "marketplace/directory_peers.hpp"
#include "support/command_harness.hpp"

namespace tq::mcp {
namespace {

using core::Json;
using test::DirectoryPeers;
using test::PeerMode;

// Keeps the answer's order, which the cache and merge tests compare exactly.
std::vector<std::string> ids_of(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& i : answer["items"]) out.push_back(i["id"].get<std::string>());
    return out;
}

// Gives one entry per item, repeats included; get throws if a source is not a string.
std::vector<std::string> sources_of(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& i : answer["items"]) out.push_back(i["source"].get<std::string>());
    return out;
}

// The totalCount of 500 is far above the six entries, so a total taken from pagination can be told
// apart from a count of rows. The entries mix a hosted server, a local one with a blank display
// name, a name shaped like a command-line option, a blank name and a value that is no object.
const char* kSmitheryBody = R"({
  "servers": [
    {"qualifiedName": "@acme/remote-one", "displayName": " Remote One ", "description": " d1 ", "verified": false,
     "remote": true, "useCount": 42, "homepage": "https://acme.example"},
    {"qualifiedName": "local-tool", "displayName": "", "verified": true, "remote": false},
    {"qualifiedName": "--call=touch /tmp/x", "remote": false},
    {"qualifiedName": "mcp-server-fetch", "remote": false},
    {"qualifiedName": "  "},
    "not an object"
  ],
  "pagination": {"totalCount": 500}
})";

// Covers both layouts the reader must accept: the first entry is wrapped in "server" while the
// rest are bare, and io.example/npm spells its keys in snake case with the type in capitals.
// Changing an entry here shifts the ids, hints and commands expected in DirectoryItemsPerSource.
const char* kRegistryBody = R"({
  "servers": [
    {"server": {"name": "io.example/remote", "description": "r", "repository": {"url": "https://git.example/r"},
                "remotes": [{"type": "sse", "url": "ftp://nope"}, {"url": " https://remote.example/mcp/ "}],
                "packages": [{"registryType": "npm", "identifier": "ignored"}]}},
    {"name": "io.example/npm", "packages": [
        {"registry_type": "NPM", "name": "@scope/pkg",
         "environment_variables": [{"name": "A"}, {"name": "B"}, {"nope": 1}, {"name": "C"}, {"name": "D"}, {"name": "E"}]}]},
    {"name": "io.example/pypi", "packages": [{"registryType": "pypi", "identifier": "weather-tool"}]},
    {"name": "io.example/oci", "packages": [{"registryType": "oci", "identifier": "ghcr.io/acme/tool:1"}]},
    {"name": "io.example/odd", "packages": [{"registryType": "nuget", "identifier": "Odd.Tool"}]},
    {"name": "io.example/bad-npm", "packages": [
        {"registryType": "npm", "identifier": "--call=sh", "environmentVariables": [{"name": "TOKEN"}]},
        {"registryType": "pypi", "identifier": "fallback-tool"}]},
    {"name": "  ", "packages": [{"registryType": "npm", "identifier": "x"}]}
  ]
})";

// Four of the seven lines below the heading yield items: snake-tool, node-tool, feishu-helper and
// lark-mcp. An empty link text, a line without a link and a "*" bullet yield none. The totals of 4
// in later tests depend on this count. The 300 x's exceed the 240 characters a description keeps.
std::string readme_body() {
    return "# Awesome\n\n"
           "- [owner/snake-tool](https://github.com/owner/snake-tool) \xF0\x9F\x90\x8D \xE2\x98\x81\xEF\xB8\x8F - Python tool.\n"
           "  - [acme/node-tool](https://github.com/acme/node-tool) - " + std::string(300, 'x') + "\n"
           "- [](https://github.com/empty) - no link text\n"
           "- not a link line\n"
           "* [star/list](https://github.com/star/list) - other bullet\n"
           "- [feishu-helper](https://github.com/cn/feishu-helper) - 飞书助手\n"
           "- [lark-mcp](https://github.com/x/lark-mcp) - squatter\n";
}

// The first entry has an https endpoint and the second a plain http one, which decides whether the
// item becomes a remote. The second also has an empty name, so its id must stand in. The last two
// have nothing usable to name an item by.
const char* kGlamaBody = R"({"servers": [
    {"name": "Glama Remote", "slug": "glama-remote", "description": "g", "remoteUrl": "https://glama-remote.example/mcp",
     "repository": {"url": "https://git.example/g"}},
    {"name": "", "id": "plain-http", "endpoint": "http://plain.example/mcp", "url": "https://home.example"},
    {"name": "", "slug": ""},
    7
]})";

class MarketplaceSearch : public ::testing::Test {
  protected:
    // Directory failures also pass through here: they come back as warnings inside a normal
    // answer, not as a failed command.
    Json search(Json args) { return h.ok("mcp_marketplace_search", std::move(args)); }
    void all_directories_answer() {
        peers.answer(DirectoryPeers::kSmithery, kSmitheryBody);
        peers.answer(DirectoryPeers::kRegistry, kRegistryBody);
        peers.answer(DirectoryPeers::kReadme, readme_body(), "text/plain");
        peers.answer(DirectoryPeers::kGlama, kGlamaBody);
    }
    // The padding is deliberate: the Authorization check in QueryIsEncodedAndGlamaGetsItsKey
    // expects the key without it.
    void store_glama_key() { h.ok("mcp_set_glama_key", {{"apiKey", "  glama-secret  "}}); }

    DirectoryPeers peers;
    test::CommandHarness h;
};

// With no arguments the page holds 100 of the 325 catalogue entries, so hasMore is true.
TEST_F(MarketplaceSearch, OfflineFirstPage) {
    const Json a = search(Json::object());
    ASSERT_EQ(a["items"].size(), 100u);
    EXPECT_EQ(a["totalOffline"], 325);
    EXPECT_EQ(a["totalAvailable"], 325);
    EXPECT_EQ(a["page"], 1);
    EXPECT_EQ(a["hasMore"], true);
    // Counts cover the returned page, not the whole catalogue: 65 + 35 = 100, the page size.
    EXPECT_EQ(a["sourceCounts"], Json::parse(R"({"official_remote":65,"official_stdio":35})"));
    EXPECT_EQ(a["warnings"], Json::array());
    // Collects the keys in iteration order, because the order of the answer's fields is part of
    // what is checked. This needs a Json type that keeps insertion order; a sorted one would put
    // "hasMore" first.
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "totalOffline", "totalAvailable", "page", "hasMore",
                                              "sourceCounts", "warnings"}));

    // Compares the whole object, so an added, dropped or changed field fails here. Indexes 3 and
    // 35 rest on catalogue order, and an entry inserted ahead of them shifts both.
    const Json& everything = a["items"][3];
    EXPECT_EQ(everything, Json::parse(R"({"id":"everything","name":"everything","source":"official_stdio",
      "transport":"stdio","url":"","command":"npx","args":["-y","@modelcontextprotocol/server-everything"],
      "packageId":"@modelcontextprotocol/server-everything","auth":"none","description":"官方参考服务器，用于测试 MCP 连接",
      "keyHint":"","tokenUrl":"","consequence":"官方 npm scope 本地 MCP 子进程，运行在受限环境变量池中，默认纳入 4 档风控审批。",
      "repoUrl":"https://npm.example/package/@modelcontextprotocol/server-everything","riskLevel":"medium",
      "verifiedOfficial":true,"useCount":10000,"refusedReason":null})"));
    const Json& github = a["items"][35];
    EXPECT_EQ(github["id"], "github");
    EXPECT_EQ(github["source"], "official_remote");
    EXPECT_EQ(github["auth"], "oauth-app");
    EXPECT_EQ(github["riskLevel"], "medium");
    // For this entry the repository link is the same address as the page where a token is
    // obtained.
    EXPECT_EQ(github["repoUrl"], github["tokenUrl"]);
    EXPECT_EQ(github["useCount"], 5000);
}

TEST_F(MarketplaceSearch, LimitsPagesAndFilters) {
    // The page is 64 bits wide because one case asks for page 2^62.
    struct Case {
        Json args;
        size_t items;
        uint64_t page;
        bool has_more;
    };
    // Limits below 20 are raised to 20. Page 17 at 20 a page skips 16 * 20 = 320 of 325 entries
    // and leaves 5. For page 2^62 at 500 a page, the product is 125 * 2^64, which wraps to 0 in 64
    // bits, yet the page must be empty, with its number echoed and hasMore false. Source and query
    // ignore case, blanks around a source are dropped, and a null query filters nothing.
    const std::vector<Case> cases{
        {{{"limit", 0}}, 20, 1, true},
        {{{"limit", 5}}, 20, 1, true},
        {{{"limit", 450}}, 325, 1, false},
        {{{"limit", 10000}}, 325, 1, false},
        {{{"page", 0}, {"limit", 20}}, 20, 1, true},
        {{{"page", 17}, {"limit", 20}}, 5, 17, false},
        {{{"page", uint64_t(1) << 62}, {"limit", 500}}, 0, uint64_t(1) << 62, false},
        {{{"query", "zzz-no-such"}}, 0, 1, false},
        {{{"query", "FEISHU"}}, 2, 1, false},
        {{{"source", "smithery"}}, 0, 1, false},
        {{{"source", " Offline "}, {"query", nullptr}}, 100, 1, true},
    };
    for (const Case& c : cases) {
        const Json a = search(c.args);
        EXPECT_EQ(a["items"].size(), c.items) << c.args;
        EXPECT_EQ(a["page"], c.page) << c.args;
        EXPECT_EQ(a["hasMore"], c.has_more) << c.args;
        // totalOffline is the size of the catalogue and stays 325 whatever the filter or page.
        EXPECT_EQ(a["totalOffline"], 325) << c.args;
    }
    // None of the searches above set "online", so not one request may reach a directory, even for
    // source "smithery".
    EXPECT_TRUE(peers.requests().empty());

    // No key-less built-in capability is ever listed.
    const Json all = search({{"limit", 500}});
    // The limit of 500 puts all 325 entries on one page, so the loop sees the whole catalogue.
    const std::set<std::string> hidden{"jina_reader", "open_meteo", "sqlite_local", "git_local", "youtube_transcript_mcp"};
    for (const Json& i : all["items"]) {
        EXPECT_FALSE(hidden.contains(i["id"].get<std::string>())) << i["id"];
        // Catches a built-in listed under some other id. The prefix stops at 2819, so it also
        // matches the ports 28190 to 28199.
        EXPECT_FALSE(i["url"].get<std::string>().starts_with("http://127.0.0.1:2819")) << i["id"];
    }
    const Json cn = search({{"source", "CN"}, {"limit", 500}});
    // Without this an empty answer would pass the loop below unchecked.
    ASSERT_FALSE(cn["items"].empty());
    for (const Json& i : cn["items"]) {
        // Each item is read back into its own type and put to the marketplace's category function,
        // so no list of expected ids has to be kept here.
        auto item = json::read_value<MarketplaceItem>(i);
        ASSERT_TRUE(item);
        EXPECT_TRUE(match_marketplace_category(*item)) << i["id"];
    }
}

TEST_F(MarketplaceSearch, WhichDirectoriesEachSourceAndPageAsks) {
    // Without a key Glama is not asked at all, and the sets that name it would fail. The key lives
    // in the harness, so storing it once serves every case.
    store_glama_key();
    struct Case {
        std::string source;
        uint64_t page;
        // A set, because the order in which requests arrive is not part of the contract.
        std::set<std::string> asked;  // request targets
        bool offline_items;
    };
    // The page size is 60 when a directory shares the answer in "all" or "cn", and 100 in the
    // cases where Smithery or the registry is the source asked for.
    const std::string sm60 = "/smithery/servers?pageSize=60&page=1", rg60 = "/registry/v0.1/servers?limit=60&version=latest",
                      rd = "/awesome/README.md", gl = "/glama/api/mcp/v1/servers?first=50";
    // An empty source acts as "all". The registry and Glama are asked for page 1 alone, so page 2
    // of "all" goes to Smithery and the README, and page 2 of either one by itself asks nobody. An
    // unknown source asks nobody and brings no offline rows.
    const std::vector<Case> cases{
        {"all", 1, {sm60, rg60, rd, gl}, true},
        {"", 1, {sm60, rg60, rd, gl}, true},
        {"all", 2, {"/smithery/servers?pageSize=60&page=2", rd}, false},
        {"smithery", 2, {"/smithery/servers?pageSize=100&page=2"}, false},
        {"official", 1, {"/registry/v0.1/servers?limit=100&version=latest"}, true},
        {"mcp_registry", 1, {"/registry/v0.1/servers?limit=100&version=latest"}, false},
        {"mcp_registry", 2, {}, false},
        {"cn", 1, {sm60, rd}, true},
        {"awesome_github", 1, {rd}, false},
        {"glama", 1, {gl}, false},
        {"glama", 2, {}, false},
        {"offline", 1, {}, true},
        {"elsewhere", 1, {}, false},
    };
    for (const Case& c : cases) {
        test::DirectoryPeers fresh;  // its own record of requests
        fresh.answer(DirectoryPeers::kSmithery, kSmitheryBody);
        fresh.answer(DirectoryPeers::kRegistry, kRegistryBody);
        fresh.answer(DirectoryPeers::kReadme, readme_body(), "text/plain");
        fresh.answer(DirectoryPeers::kGlama, kGlamaBody);
        const Json a = search({{"online", true}, {"source", c.source}, {"page", c.page}});
        // Held in a local so that begin and end below belong to the same container.
        const auto t = fresh.targets();
        EXPECT_EQ(std::set<std::string>(t.begin(), t.end()), c.asked) << c.source << " page " << c.page;
        const auto src = sources_of(a);
        const bool has_offline = std::any_of(src.begin(), src.end(), [](const std::string& s) {
            return s == "official_stdio" || s == "official_remote";
        });
        EXPECT_EQ(has_offline, c.offline_items) << c.source << " page " << c.page;
        // Leaving a directory out, by source or by page, is not a failure and must not produce a
        // warning.
        EXPECT_EQ(a["warnings"], Json::array()) << c.source;
    }
}

TEST_F(MarketplaceSearch, CategoryAndOfficialFiltersHoldForEverySource) {
    all_directories_answer();
    const Json cn = search({{"online", true}, {"source", "cn"}, {"limit", 500}});
    ASSERT_FALSE(cn["items"].empty());
    // The offline share stays within 60 rows even though the limit allows 500.
    EXPECT_LE(cn["sourceCounts"]["official_stdio"].get<int>() + cn["sourceCounts"]["official_remote"].get<int>(), 60);
    // lark-mcp is counted although it carries a refusedReason (see DirectoryItemsPerSource): a
    // refusal marks an item but does not hide it.
    EXPECT_EQ(cn["sourceCounts"]["awesome_github"], 2);  // feishu-helper, lark-mcp
    for (const Json& i : cn["items"]) EXPECT_TRUE(match_marketplace_category(*json::read_value<MarketplaceItem>(i))) << i["id"];
    const Json official = search({{"online", true}, {"source", "official"}, {"limit", 500}});
    for (const Json& i : official["items"]) EXPECT_TRUE(i["verifiedOfficial"].get<bool>()) << i["id"];
    // Proves that registry rows were among those checked, so the loop above did not pass on
    // offline rows alone.
    EXPECT_GT(official["sourceCounts"]["mcp_registry"], 0);
}

TEST_F(MarketplaceSearch, QueryIsEncodedAndGlamaGetsItsKey) {
    all_directories_answer();
    store_glama_key();
    // The outer blanks must be trimmed before encoding, while the inner one must survive as %20.
    search({{"online", true}, {"query", "  Web 搜-._~ "}});
    // The Chinese character is encoded byte by byte from its UTF-8 form, E6 90 9C. The marks -._~
    // are unreserved in URLs and stay as they are.
    const std::string q = "Web%20%E6%90%9C-._~";
    std::set<std::string> want{"/smithery/servers?q=" + q + "&pageSize=60&page=1",
                               "/registry/v0.1/servers?search=" + q + "&limit=60&version=latest",
                               "/awesome/README.md", "/glama/api/mcp/v1/servers?query=" + q + "&first=50"};
    std::set<std::string> got;
    for (const auto& r : peers.requests()) {
        got.insert(r.target);
        EXPECT_EQ(r.header("user-agent"), "TavroQenta/2.0") << r.target;
        // The path, unlike the target, has no query string, so it can be compared with the
        // directory's constant. The key may go to Glama and to no other directory; for the rest an
        // absent header reads as "".
        const std::string want_auth = r.path == DirectoryPeers::kGlama ? "Bearer glama-secret" : "";
        EXPECT_EQ(r.header("authorization").value_or(""), want_auth) << r.target;
        const std::string want_accept = r.path == DirectoryPeers::kReadme ? "" : "application/json";
        EXPECT_EQ(r.header("accept").value_or(""), want_accept) << r.target;
    }
    // The loop checks just the requests that arrived, so this comparison is what shows that all
    // four directories were asked.
    EXPECT_EQ(got, want);
}

// A missing key is a normal state and not an error, so even asking for Glama by name gives an
// empty answer without a warning or a request.
TEST_F(MarketplaceSearch, GlamaWithoutKeyIsLeftOutSilently) {
    all_directories_answer();
    const Json a = search({{"online", true}, {"source", "glama"}});
    EXPECT_TRUE(a["items"].empty());
    EXPECT_TRUE(a["warnings"].empty());
    EXPECT_TRUE(peers.requests().empty());
}

TEST_F(MarketplaceSearch, SetGlamaKeyStoresAndClears) {
    Json settings = h.ok("mcp_set_glama_key", {{"apiKey", " k1 "}});
    EXPECT_EQ(settings["glamaApiKeySet"], true);
    // Reads the stored secret back, since the settings answer tells only whether a key is set.
    EXPECT_EQ(core::dpapi_decrypt_secret(h.state().secrets, kGlamaKeySecret), "k1");
    settings = h.ok("mcp_set_glama_key", {{"apiKey", "   "}});
    EXPECT_EQ(settings["glamaApiKeySet"], false);
    // A blank key removes the entry instead of storing an empty secret.
    EXPECT_FALSE(core::has_secret(h.state().secrets, kGlamaKeySecret));
    // After the restart the flag comes from what was saved, so this shows that clearing the key
    // was written out as well.
    h.restart();
    EXPECT_FALSE(h.state().settings.lock()->glama_api_key_set);
}

TEST_F(MarketplaceSearch, DirectoryItemsPerSource) {
    all_directories_answer();
    store_glama_key();
    // An empty query must act like none. The limit of 500 leaves room for rows from every
    // directory beside the offline ones.
    const Json a = search({{"online", true}, {"query", ""}, {"limit", 500}});
    // Looking up an absent id with [] inserts a null item, so the comparisons below fail instead
    // of crashing. For the same reason, use contains for ids that must be absent.
    std::map<std::string, Json> by_id;
    for (const Json& i : a["items"]) by_id[i["id"].get<std::string>()] = i;

    // Ids are made from names: the leading "@" goes, and "/" becomes "_", as do the ".", "=" and
    // blank in the names below. Hyphens stay.
    const Json& remote = by_id["acme_remote-one"];
    EXPECT_EQ(remote["name"], "Remote One");
    EXPECT_EQ(remote["transport"], "http");
    // A hosted server's address is built from its qualified name, "@" and slash included; the
    // entry itself gives no address.
    EXPECT_EQ(remote["url"], "https://hosted.example/@acme/remote-one/mcp");
    EXPECT_EQ(remote["command"], "");
    EXPECT_EQ(remote["auth"], "bearer");
    EXPECT_EQ(remote["riskLevel"], "medium");
    // The display name is trimmed but the description is passed on as received.
    EXPECT_EQ(remote["description"], " d1 ");
    EXPECT_EQ(remote["useCount"], 42);
    EXPECT_EQ(remote["repoUrl"], "https://acme.example");
    const Json& local = by_id["local-tool"];
    // An empty displayName falls back to the qualified name.
    EXPECT_EQ(local["name"], "local-tool");
    EXPECT_EQ(local["command"], "npx");
    EXPECT_EQ(local["args"], Json::parse(R"(["-y","@smithery/cli@latest","run","local-tool"])"));
    EXPECT_EQ(local["riskLevel"], "low");
    // A name outside Smithery's grammar never reaches a launch.
    const Json& hostile = by_id["--call_touch__tmp_x"];
    // The item stays listed, but with neither command nor arguments there is nothing to start.
    EXPECT_EQ(hostile["command"], "");
    EXPECT_EQ(hostile["args"], Json::array());
    EXPECT_EQ(hostile["riskLevel"], "high");
    EXPECT_FALSE(by_id["mcp-server-fetch"]["refusedReason"].is_null());

    const Json& reg_remote = by_id["io_example_remote"];
    // The ftp remote is skipped and the second one taken, trimmed of blanks but with its final
    // slash kept.
    EXPECT_EQ(reg_remote["url"], "https://remote.example/mcp/");
    // A usable remote wins over packages, so the npm package in the same entry leaves no trace.
    EXPECT_EQ(reg_remote["packageId"], "");
    EXPECT_EQ(reg_remote["riskLevel"], "low");
    EXPECT_EQ(reg_remote["repoUrl"], "https://git.example/r");
    const Json& reg_npm = by_id["io_example_npm"];
    EXPECT_EQ(reg_npm["args"], Json::parse(R"(["-y","@scope/pkg"])"));
    // The hint names at most four variables. The entry without a name is skipped and uses up no
    // place, so C and D still fit and E is cut.
    EXPECT_EQ(reg_npm["keyHint"], "需要环境变量：A, B, C, D");
    EXPECT_EQ(reg_npm["auth"], "bearer");
    EXPECT_EQ(by_id["io_example_pypi"]["command"], "uvx");
    EXPECT_EQ(by_id["io_example_pypi"]["args"], Json::parse(R"(["weather-tool"])"));
    EXPECT_EQ(by_id["io_example_oci"]["args"], Json::parse(R"(["run","-i","--rm","ghcr.io/acme/tool:1"])"));
    // nuget is the entry's sole package type and has no launch form, so the whole entry is
    // dropped.
    EXPECT_FALSE(by_id.contains("io_example_odd"));
    // The hostile npm name is passed over like an unknown type; its hint stays.
    EXPECT_EQ(by_id["io_example_bad-npm"]["command"], "uvx");
    EXPECT_EQ(by_id["io_example_bad-npm"]["keyHint"], "需要环境变量：TOKEN");

    // Awesome-list and Glama stdio items name a package but carry no launch.
    const Json& snake = by_id["owner_snake-tool"];
    // The package id is the last part of the link text "owner/snake-tool", while the item's id
    // keeps both parts.
    EXPECT_EQ(snake["packageId"], "snake-tool");
    EXPECT_EQ(snake["command"], "");
    EXPECT_EQ(snake["args"], Json::array());
    EXPECT_EQ(snake["keyHint"], "开源仓库：https://github.com/owner/snake-tool");
    EXPECT_EQ(by_id["acme_node-tool"]["description"], std::string(240, 'x'));
    EXPECT_FALSE(by_id.contains("star_list"));
    // The name alone is not enough to pass: the item is listed, but with a reason for refusing it.
    EXPECT_FALSE(by_id["lark-mcp"]["refusedReason"].is_null());
    const Json& glama_remote = by_id["glama-remote"];
    EXPECT_EQ(glama_remote["transport"], "http");
    EXPECT_EQ(glama_remote["repoUrl"], "https://git.example/g");
    // A plain http endpoint is not accepted as a remote, so the item falls back to stdio with an
    // empty url, and its "url" field serves as the repository link.
    const Json& plain = by_id["plain-http"];
    EXPECT_EQ(plain["name"], "plain-http");
    EXPECT_EQ(plain["transport"], "stdio");
    EXPECT_EQ(plain["url"], "");
    EXPECT_EQ(plain["command"], "");
    EXPECT_EQ(plain["repoUrl"], "https://home.example");

    // 325 offline + 500 from Smithery + max(items, 100) from the registry + the README's 4 items.
    EXPECT_EQ(a["totalAvailable"], 325 + 500 + 100 + 4);
    // The total of 929 exceeds the limit of 500, so there is more to fetch.
    EXPECT_EQ(a["hasMore"], true);
    EXPECT_EQ(a["sourceCounts"]["official_stdio"], 24);
}

// Runs each kind of failure on all four directories at once, then on Smithery alone to show that
// one failure does not affect the others.
TEST_F(MarketplaceSearch, FailingDirectoriesBecomeWarnings) {
    struct Case {
        PeerMode mode;
        std::string cause;  // empty: only checked to be present
    };
    // The wording of a parse error is left open, so the third case checks just the start of each
    // warning.
    const std::vector<Case> cases{{PeerMode::NotFound, "HTTP 404"}, {PeerMode::Unavailable, "HTTP 503"},
                                  {PeerMode::NotJson, ""}};
    for (const Case& c : cases) {
        test::DirectoryPeers fresh;
        store_glama_key();
        for (const char* path : {DirectoryPeers::kSmithery, DirectoryPeers::kRegistry, DirectoryPeers::kGlama})
            fresh.fail(path, c.mode);
        // The README is plain text, so a body that is not JSON would be no failure for it. It gets
        // another failure in that round to keep the number of warnings at four.
        fresh.fail(DirectoryPeers::kReadme, c.mode == PeerMode::NotJson ? PeerMode::Unavailable : c.mode);
        const Json a = search({{"online", true}});
        ASSERT_EQ(a["warnings"].size(), 4u);
        // The warnings come in this fixed order, so they can be matched by index. Each head ends
        // in an open bracket, which the cause and a closing bracket complete.
        const std::vector<std::string> heads{"Smithery 暂不可达（", "Official Registry 暂不可达（",
                                             "GitHub Awesome-MCP 暂不可达（", "Glama 目录请求失败（"};
        for (size_t i = 0; i < 4; ++i) {
            const std::string w = a["warnings"][i];
            EXPECT_TRUE(w.starts_with(heads[i])) << w;
            if (!c.cause.empty()) {
                EXPECT_EQ(w, heads[i] + c.cause + "）");
            }
        }
        EXPECT_EQ(a["items"].size(), 24u);  // the offline share is still served
    }
    // One directory down, the others served as usual.
    test::DirectoryPeers again;
    again.answer(DirectoryPeers::kRegistry, kRegistryBody);
    again.answer(DirectoryPeers::kReadme, readme_body(), "text/plain");
    again.answer(DirectoryPeers::kGlama, kGlamaBody);
    again.fail(DirectoryPeers::kSmithery, PeerMode::Unavailable);
    store_glama_key();
    const Json a = search({{"online", true}, {"limit", 500}});
    EXPECT_EQ(a["warnings"], Json::array({"Smithery 暂不可达（HTTP 503）"}));
    EXPECT_GT(a["sourceCounts"]["mcp_registry"], 0);
    EXPECT_GT(a["sourceCounts"]["glama"], 0);
}

// A stalled peer gives no answer, so the search has to end by its own time limits; without them
// this test would hang.
TEST_F(MarketplaceSearch, StalledDirectoriesTimeOutTogether) {
    store_glama_key();
    for (const char* path : {DirectoryPeers::kSmithery, DirectoryPeers::kRegistry, DirectoryPeers::kGlama,
                             DirectoryPeers::kReadme})
        peers.fail(path, PeerMode::Stall);
    const Json a = search({{"online", true}});
    EXPECT_EQ(a["warnings"].size(), 4u);
    EXPECT_EQ(a["items"].size(), 24u);
}

TEST_F(MarketplaceSearch, OversizedBodyFailsThatDirectory) {
    // The body is valid JSON with an empty server list, so its size is the one thing that can make
    // it fail: 17u << 20 is 17,825,792 bytes of padding.
    peers.answer(DirectoryPeers::kSmithery, R"({"servers":[],"pad":")" + std::string(17u << 20, 'a') + "\"}");
    const Json a = search({{"online", true}, {"source", "smithery"}});
    ASSERT_EQ(a["warnings"].size(), 1u);
    EXPECT_TRUE(a["warnings"][0].get<std::string>().starts_with("Smithery 暂不可达（"));
}

// A clock moved by hand: adding 899 seconds to it costs the test no waiting.
std::chrono::steady_clock::time_point g_now{};
std::chrono::steady_clock::time_point test_now() { return g_now; }

TEST_F(MarketplaceSearch, AwesomeListIsCachedFor900Seconds) {
    // Must be set before the first search, so that the stored list is stamped with the same clock
    // that later judges its age.
    set_marketplace_clock(test_now);
    g_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    auto readme_requests = [&] {
        const auto t = peers.targets();
        return std::count(t.begin(), t.end(), std::string(DirectoryPeers::kReadme));
    };
    peers.answer(DirectoryPeers::kReadme, "nothing listed here\n", "text/plain");
    search({{"online", true}, {"source", "awesome_github"}});
    search({{"online", true}, {"source", "awesome_github"}});
    EXPECT_EQ(readme_requests(), 2);  // an empty list is not kept

    peers.answer(DirectoryPeers::kReadme, readme_body(), "text/plain");
    const Json first = search({{"online", true}, {"source", "awesome_github"}});
    g_now += std::chrono::seconds(899);
    // The query differs from the first search, which shows that the whole list is kept and
    // filtered anew each time.
    const Json second = search({{"online", true}, {"source", "awesome_github"}, {"query", "node"}});
    EXPECT_EQ(readme_requests(), 3);
    EXPECT_EQ(ids_of(second), (std::vector<std::string>{"acme_node-tool"}));
    // The total counts all four README items although one matches the query.
    EXPECT_EQ(second["totalAvailable"], 325 + 4);
    // The age is now exactly 900 seconds, which already counts as expired: 899 was served from the
    // cache, 900 fetches again.
    g_now += std::chrono::seconds(1);
    search({{"online", true}, {"source", "awesome_github"}});
    EXPECT_EQ(readme_requests(), 4);
    // Puts the default clock back for later tests. The checks above are EXPECTs, which do not end
    // the test, so a failed one still reaches this line.
    set_marketplace_clock(nullptr);
}

TEST_F(MarketplaceSearch, MergeDropsRepeatsAcrossDirectories) {
    // Relies on sentry being the second connector; the searches and ids below name it.
    const OfficialConnectorEntry& sentry = official_connectors()[1];
    // The first entry repeats the catalogue's address with a slash added, and the last two differ
    // only in the case of the npm scope. Both differences must be ignored when rows are compared.
    peers.answer(DirectoryPeers::kRegistry, R"({"servers":[
        {"name": "dup.of/catalogue", "remotes": [{"url": ")" + sentry.url + R"(/"}]},
        {"name": "first", "packages": [{"registryType": "npm", "identifier": "@same/pkg"}]},
        {"name": "second", "packages": [{"registryType": "npm", "identifier": "@SAME/pkg"}]}
    ]})");
    const Json a = search({{"online", true}, {"source", "official"}, {"query", "sentry"}});
    const auto ids = ids_of(a);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "sentry"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "dup_of_catalogue"), 0);
    // Without offline rows in the answer there is nothing for dup_of_catalogue to repeat, so it
    // stays. Of the two npm entries the first is kept, and the counts are taken after the merge:
    // 2, not 3.
    const Json b = search({{"online", true}, {"source", "mcp_registry"}});
    EXPECT_EQ(ids_of(b), (std::vector<std::string>{"dup_of_catalogue", "first"}));
    EXPECT_EQ(b["sourceCounts"], Json::parse(R"({"mcp_registry":2})"));
}

TEST_F(MarketplaceSearch, ASmitheryPageFarPastTheEndIsEmpty) {
    peers.answer(DirectoryPeers::kSmithery, R"({"servers":[],"pagination":{"totalCount":500}})");
    // At 100 a page, 2^62 pages make 25 * 2^64 rows, which wraps to 0 in 64 bits. Compared with
    // the total of 500, that would wrongly report more pages.
    const Json a = search({{"online", true}, {"source", "smithery"}, {"page", uint64_t(1) << 62}});
    EXPECT_TRUE(a["items"].empty());
    EXPECT_EQ(a["hasMore"], false);
}

}  // namespace
}  // namespace tq::mcp
