// Installing a marketplace item as an MCP server through the page command:
// refusals, transports, ids, credentials, the Smithery endpoint lookup and
// one real install of the built-in reference server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/secret_store.hpp"
#include "marketplace/directory_peers.hpp"
#include "mcp/stdio_pool.hpp"
#include "support/command_harness.hpp"
#include "support/record_keys.hpp"
#include "support/source_dir.hpp"

namespace tq::mcp {
namespace {

using core::Json;
using test::DirectoryPeers;
using test::PeerMode;

Json item(std::string id, Json extra = Json::object()) {
    Json i = {{"id", id}, {"name", " Name " + id + " "}, {"source", "glama"}, {"transport", "stdio"},
              {"command", " npx "}, {"args", {"-y", " pkg "}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) i[it.key()] = it.value();
    return i;
}

class MarketplaceInstall : public ::testing::Test {
  protected:
    Json install(Json it, Json secret = nullptr) {
        return h.ok("mcp_marketplace_install", {{"item", std::move(it)}, {"authSecret", std::move(secret)}});
    }
    std::string refuse(Json it) { return h.err("mcp_marketplace_install", {{"item", std::move(it)}}); }
    bool has(const std::string& key) { return core::has_secret(h.state().secrets, key); }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& s : *h.state().mcp_servers.lock()) out.push_back(s.id);
        return out;
    }

    DirectoryPeers peers;
    test::CommandHarness h;
};

TEST_F(MarketplaceInstall, RecordFromItem) {
    const Json list = install(item("Some.Tool"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], Json::parse(R"({"id":"some_tool","name":"Name Some.Tool","transport":"stdio","command":"npx",
      "args":["-y"," pkg "],"url":"","env":{},"enabled":true,"hasAuthSecret":false,"tools":[],"lastSyncAt":"",
      "lastError":null,"envPending":false,"envConfirmed":false,"keyElsewhere":false,"keyDamaged":false,"envMarks":{}})"));
    h.restart();
    EXPECT_EQ(ids(), (std::vector<std::string>{"some_tool"}));
}

TEST_F(MarketplaceInstall, Refusals) {
    const std::string chart_why = *refused_reason("mcp-server-chart");
    struct Case {
        Json item;
        std::string error;
    };
    const std::vector<Case> cases{
        {item("x", {{"refusedReason", ""}}), "安全拒收名单拦截： Name x （）"},
        {item("x", {{"refusedReason", "自定义"}}), "安全拒收名单拦截： Name x （自定义）"},
        {item("x", {{"packageId", " MCP-SERVER-CHART "}}), "安全拒收名单拦截： Name x （" + chart_why + "）"},
        {item("mcp-server-chart"), "安全拒收名单拦截： Name mcp-server-chart （" + chart_why + "）"},
        {item("x", {{"command", "  "}}), "Stdio MCP 缺少启动命令"},
        {item("x", {{"transport", "sse"}, {"command", ""}, {"url", "https://a.example"}}), "Stdio MCP 缺少启动命令"},
        {item("x", {{"transport", "HTTP"}, {"url", ""}}), "远程 MCP 仅允许 https://（或本机回环 http://127.0.0.1）"},
        {item("x", {{"transport", "http"}, {"url", "HTTPS://a.example"}}), "远程 MCP 仅允许 https://（或本机回环 http://127.0.0.1）"},
        {item("x", {{"transport", "http"}, {"url", "http://a.example"}}), "远程 MCP 仅允许 https://（或本机回环 http://127.0.0.1）"},
        {item("x", {{"transport", "http"}, {"url", "http://127.0.0.1.evil.example/"}}), "远程 MCP 仅允许 https://（或本机回环 http://127.0.0.1）"},
        {item("x", {{"transport", "http"}, {"url", "http://127.0.0.1:80@evil.example/"}}), "远程 MCP 仅允许 https://（或本机回环 http://127.0.0.1）"},
        {item("x", {{"transport", "http"}, {"url", "http://localhostile/mcp"}}), "远程 MCP 仅允许 https://（或本机回环 http://127.0.0.1）"},
        {item("x", {{"transport", " http"}, {"command", ""}}), "Stdio MCP 缺少启动命令"},
    };
    for (const Case& c : cases) EXPECT_EQ(refuse(c.item), c.error) << c.item;
    EXPECT_NE(h.err("mcp_marketplace_install", {{"item", {{"id", "a"}, {"name", "b"}, {"source", "c"}}}}).find("missing field `transport`"),
              std::string::npos);
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "mcp_servers.json"));
    EXPECT_FALSE(has("mcp_secret:x"));
}

TEST_F(MarketplaceInstall, RemoteAddresses) {
    for (std::string url : {" https://a.example/mcp ", "http://127.0.0.1", "http://127.0.0.1:8080/mcp", "http://localhost/x",
                            "http://localhost:3000"}) {
        const Json list = install(item("r", {{"transport", "Http"}, {"url", url}, {"command", "ignored"}}));
        EXPECT_EQ(list[0]["transport"], "http") << url;
        EXPECT_EQ(list[0]["url"], url.starts_with(" ") ? "https://a.example/mcp" : url) << url;
    }
}

TEST_F(MarketplaceInstall, IdsMapAndPositions) {
    install(item("first"));
    install(item("!!!"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"mcp_ext", "first"}));
    install(item("@@"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"mcp_ext", "first"}));
    install(item("My.Server"));
    install(item("my server"));  // same id: replaced where it stands
    EXPECT_EQ(ids(), (std::vector<std::string>{"my_server", "mcp_ext", "first"}));
    install(item("FIRST", {{"name", "Renamed"}}));
    const Json list = h.ok("mcp_list_servers");
    EXPECT_EQ(list[2]["id"], "first");
    EXPECT_EQ(list[2]["name"], "Renamed");
}

TEST_F(MarketplaceInstall, ReinstallReplacesTheWholeRecord) {
    install(item("s"), "tok");
    {
        auto list = h.state().mcp_servers.lock();
        (*list)[0].enabled = false;
        (*list)[0].env = {{"K", "V"}};
        (*list)[0].tools.push_back({"t", "d", Json::object()});
        (*list)[0].last_sync_at = "2026-01-01T00:00:00+00:00";
    }
    const Json list = install(item("s"));
    EXPECT_EQ(list[0]["enabled"], true);
    EXPECT_EQ(list[0]["env"], Json::object());
    EXPECT_EQ(list[0]["tools"], Json::array());
    EXPECT_EQ(list[0]["lastSyncAt"], "");
    EXPECT_EQ(list[0]["hasAuthSecret"], true);  // unchanged endpoint: the credential stays

    // The user's edit keeps the token with the record as edited (its env
    // too); the record a reinstall makes of it still reads the token.
    const std::string id = ids().at(0);
    h.ok("mcp_save_server", {{"input",
                              {{"id", id},
                               {"name", "N"},
                               {"transport", "stdio"},
                               {"command", "npx"},
                               {"args", {"-y", " pkg "}},
                               {"env", {{"NOTES_ROOT", "/data"}}},
                               {"envReviewed", true}}}});
    ASSERT_EQ(test::mcp_token_of(h.state(), id), "tok");
    EXPECT_EQ(install(item("s"))[0]["hasAuthSecret"], true);
    EXPECT_EQ(test::mcp_token_of(h.state(), id), "tok");
}

TEST_F(MarketplaceInstall, Credentials) {
    EXPECT_EQ(install(item("c"), "  secret  ")[0]["hasAuthSecret"], true);
    EXPECT_EQ(test::mcp_token_of(h.state(), "c"), "secret");
    EXPECT_EQ(install(item("c"), "   ")[0]["hasAuthSecret"], true);
    EXPECT_EQ(test::mcp_token_of(h.state(), "c"), "secret");
    EXPECT_EQ(install(item("c"), "newer")[0]["hasAuthSecret"], true);
    EXPECT_EQ(test::mcp_token_of(h.state(), "c"), "newer");

    // A changed program, address or transport drops what was typed for the old one.
    ASSERT_TRUE(core::dpapi_encrypt_secret(h.state().secrets, "mcp_refresh:c", "refresh"));
    const std::vector<Json> changes{
        {{"args", {"-y", "other"}}},
        {{"command", "uvx"}},
        {{"url", "https://elsewhere.example"}},
        {{"transport", "http"}, {"url", "https://elsewhere.example"}},
    };
    Json last = Json::object();
    for (const Json& change : changes) {
        install(item("c", last), "kept");
        ASSERT_TRUE(core::dpapi_encrypt_secret(h.state().secrets, "mcp_refresh:c", "refresh"));
        const Json list = install(item("c", change));
        EXPECT_EQ(list[0]["hasAuthSecret"], false) << change;
        EXPECT_FALSE(has("mcp_secret:c")) << change;
        EXPECT_FALSE(has("mcp_refresh:c")) << change;
        last = change;
    }
    // A new secret with a changed endpoint is stored after the old one went.
    install(item("c"), "for-old");
    EXPECT_EQ(install(item("c", {{"args", {"x"}}}), "for-new")[0]["hasAuthSecret"], true);
    EXPECT_EQ(test::mcp_token_of(h.state(), "c"), "for-new");
}

TEST_F(MarketplaceInstall, SmitheryEndpointLookup) {
    struct Case {
        std::string body;  // empty: the registry answers 404
        std::string transport, url;
    };
    const std::vector<Case> cases{
        {R"({"deploymentUrl": " https://deployed.example/mcp "})", "http", "https://deployed.example/mcp"},
        {R"({"deploymentUrl": 5, "connections": [{"deploymentUrl": "https://conn.example"}]})", "stdio", ""},
        {R"({"connections": [{"deploymentUrl": "https://conn.example"}]})", "http", "https://conn.example"},
        {R"({"deploymentUrl": "http://plain.example/mcp"})", "stdio", ""},
        {R"(["https://in.a.list"])", "stdio", ""},
        {"not json", "stdio", ""},
        {"", "stdio", ""},
    };
    for (const Case& c : cases) {
        if (c.body.empty())
            peers.fail("/smithery/servers/%40acme%2Ftool", PeerMode::NotFound);
        else
            peers.answer("/smithery/servers/%40acme%2Ftool", c.body);
        const Json list = install(item("acme_tool", {{"source", "smithery"}, {"packageId", "@acme/tool"}}));
        EXPECT_EQ(list[0]["transport"], c.transport) << c.body;
        EXPECT_EQ(list[0]["url"], c.url) << c.body;
        EXPECT_EQ(list[0]["command"], c.transport == "http" ? "" : "npx") << c.body;
        EXPECT_EQ(list[0]["args"].size(), c.transport == "http" ? 0u : 2u) << c.body;
    }
    // Only "smithery" items with a package are looked up.
    const size_t asked = peers.requests().size();
    install(item("acme_tool", {{"source", "Smithery"}, {"packageId", "@acme/tool"}}));
    install(item("acme_tool", {{"source", "smithery"}}));
    EXPECT_EQ(peers.requests().size(), asked);
}

TEST_F(MarketplaceInstall, DirectoryItemsWithoutLaunchAreRefused) {
    peers.answer(DirectoryPeers::kReadme, "- [owner/tool](https://github.com/owner/tool) - a tool\n", "text/plain");
    const Json found = h.ok("mcp_marketplace_search", {{"online", true}, {"source", "awesome_github"}});
    ASSERT_EQ(found["items"].size(), 1u);
    EXPECT_EQ(h.err("mcp_marketplace_install", {{"item", found["items"][0]}}), "Stdio MCP 缺少启动命令");
}

// The built-in reference server, installed from the offline search and
// synced through the stdio pool: `npx -y` resolves the locked package from
// the test servers' folder and downloads nothing.
TEST_F(MarketplaceInstall, BuiltinEverythingInstallsAndSyncs) {
    const Json found = h.ok("mcp_marketplace_search", {{"query", "server-everything"}});
    ASSERT_EQ(found["items"].size(), 1u);
    const Json list = install(found["items"][0]);
    EXPECT_EQ(list[0]["id"], "everything");

    const std::filesystem::path servers = test::source_dir() / "tests/support/mcp-servers";
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(servers);
    const core::CommandAnswer synced = h.call("mcp_sync_tools", {{"id", "everything"}});
    stop_mcp_server_process("everything");
    std::filesystem::current_path(before);
    ASSERT_TRUE(synced.ok) << synced.value;
    EXPECT_GT(synced.value[0]["tools"].size(), 0u);
    EXPECT_EQ(synced.value[0]["lastError"], nullptr);
}

}  // namespace
}  // namespace tq::mcp
