// The embedded catalogue, the official connectors document and the small
// rules the search and the install share.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mcp/marketplace_catalog.hpp"
#include "util/json.hpp"

namespace tq::mcp {
namespace {

TEST(MarketplaceData, EmbeddedCatalogueRows) {
    const EmbeddedMcpCatalog& c = embedded_mcp_catalog();
    ASSERT_EQ(c.builtin_stdio.size(), 35u);
    ASSERT_EQ(c.refused.size(), 16u);
    EXPECT_EQ(c.builtin_stdio[0].id, "@modelcontextprotocol/server-filesystem");
    EXPECT_EQ(c.builtin_stdio[3].name, "everything");
    EXPECT_EQ(c.builtin_stdio[8].key_hint, "需要飞书开放平台的 App ID 与 App Secret");
    EXPECT_EQ(c.builtin_stdio[34].id, "@modelcontextprotocol/server-git");
    size_t needs_key = 0;
    for (const auto& row : c.builtin_stdio) {
        needs_key += row.needs_key;
        EXPECT_EQ(row.needs_key, !row.key_hint.empty()) << row.id;
        EXPECT_TRUE(is_npm_package_name(row.id)) << row.id;
    }
    EXPECT_EQ(needs_key, 25u);
    EXPECT_EQ(c.refused[0].why, "抢注包：npm 简介原文就是 \"npm package name robbery.\"，真身是 @antv/mcp-server-chart");
    EXPECT_EQ(c.refused[15].id, "tyc-cli");
    // The document is written with its keys in the record's order.
    auto doc = json::parse(embedded_mcp_catalog_document());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->begin().key(), "builtinStdio");
    EXPECT_EQ((*doc)["builtinStdio"][0].begin().key(), "id");
}

TEST(MarketplaceData, OfficialConnectorCounts) {
    const auto& rows = official_connectors();
    ASSERT_EQ(rows.size(), 306u);
    const std::vector<std::string> head{"github", "sentry", "vercel", "supabase", "openai", "modelscope"};
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(rows[i].id, head[i]);
    EXPECT_EQ(rows[114].id, "stripe");
    EXPECT_EQ(rows.back().id, "youtube_transcript_mcp");

    std::set<std::string> ids;
    std::map<std::string, int> auth, transport;
    int https = 0, loopback = 0, no_url = 0, zero = 0, standard = 0, standard_label = 0, empty_hint = 0,
        empty_label = 0, flagged = 0;
    for (const auto& r : rows) {
        EXPECT_TRUE(ids.insert(r.id).second) << r.id;
        EXPECT_EQ(marketplace_slug(r.id), r.id);
        ++auth[r.auth];
        ++transport[r.transport];
        https += r.url.starts_with("https://");
        loopback += r.url.starts_with("http://127.0.0.1");
        no_url += r.url.empty();
        zero += r.builtin_zero_key;
        const bool std_text = r.consequence == "连接 " + r.name +
                                                   " 后，模型可按 4 档风控审批范围调用该服务接口；凭据仅存本机 "
                                                   "AES-256-GCM，随时可断开。";
        standard += std_text;
        standard_label += std_text && r.token_label == r.name + " API Key / Token";
        empty_hint += r.token_hint.empty();
        empty_label += r.token_label.empty();
        flagged += r.consequence.starts_with("⚠️ ");
        EXPECT_EQ(r.consequence.find("DPAPI"), std::string::npos) << r.id;
    }
    EXPECT_EQ(auth, (std::map<std::string, int>{{"bearer", 211}, {"oauth", 81}, {"none", 12}, {"oauth-app", 1},
                                                {"browser", 1}}));
    EXPECT_EQ(transport, (std::map<std::string, int>{{"http", 305}, {"stdio", 1}}));
    EXPECT_EQ(https, 286);
    EXPECT_EQ(loopback, 19);
    EXPECT_EQ(no_url, 1);
    EXPECT_EQ(zero, 16);
    EXPECT_EQ(standard, 142);
    EXPECT_EQ(standard_label, 132);
    EXPECT_EQ(empty_hint, 48);
    EXPECT_EQ(empty_label, 61);
    EXPECT_EQ(flagged, 28);
}

TEST(MarketplaceData, RowsGivenInFull) {
    std::map<std::string, OfficialConnectorEntry> by_id;
    for (const auto& r : official_connectors()) by_id[r.id] = r;
    const std::vector<std::pair<std::string, std::string>> loopback{
        {"sqlite_local", "http://127.0.0.1:28190"}, {"ffmpeg_local", "http://127.0.0.1:28192"},
        {"pandoc_local", "http://127.0.0.1:28193"}, {"git_local", "http://127.0.0.1:28194"},
        {"comfyui_local", "http://127.0.0.1:8188"}, {"ollama_local", "http://127.0.0.1:11434"},
        {"jenkins", "http://127.0.0.1:8080/mcp"},   {"hashicorp_vault", "http://127.0.0.1:8200/v1"},
        {"elasticsearch", "http://127.0.0.1:9200"}, {"weaviate", "http://127.0.0.1:8080/v1"},
        {"meilisearch", "http://127.0.0.1:7700"},   {"typesense", "http://127.0.0.1:8108"},
        {"pocketbase", "http://127.0.0.1:8090/api"}, {"strapi", "http://127.0.0.1:1337/api"},
        {"hasura", "http://127.0.0.1:8080/v1/graphql"}, {"home_assistant", "http://127.0.0.1:8123/api"},
        {"n8n_workflow", "http://127.0.0.1:5678/api/v1"}, {"dify_ai", "http://127.0.0.1/v1"},
        {"ragflow", "http://127.0.0.1:9380/api/v1"},
    };
    for (const auto& [id, url] : loopback) EXPECT_EQ(by_id[id].url, url) << id;
    for (const auto& id : {"sqlite_local", "ffmpeg_local", "pandoc_local", "git_local"}) {
        EXPECT_EQ(by_id[id].token_url, by_id[id].url) << id;
        EXPECT_TRUE(by_id[id].builtin_zero_key) << id;
    }
    EXPECT_EQ(by_id["git_local"].token_label, "免密钥 (本地 Git 进程)");
    EXPECT_EQ(by_id["sqlite_local"].consequence,
              "完全在本地进程中读取数据库文件与执行 SQL，所有表结构与私有数据绝对零外泄、零出本机，确保企业级安全。");
    EXPECT_EQ(by_id["github"].auth, "oauth-app");
    EXPECT_NE(by_id["github"].token_hint.find("47533"), std::string::npos);
    EXPECT_EQ(by_id["xiaohongshu_open"].auth, "browser");
    EXPECT_EQ(by_id["xiaohongshu_open"].token_hint, "通过受控浏览器实现小红书图文卡片智能排版与草稿保存。");
    const auto& yt = by_id["youtube_transcript_mcp"];
    EXPECT_EQ(yt.transport, "stdio");
    EXPECT_TRUE(yt.url.empty());
    EXPECT_EQ(yt.token_label, "免密即用（需本机 Node/npx）");
    EXPECT_EQ(by_id["openverse_audio_free"].auth, "none");
    EXPECT_NE(by_id["openverse_audio_free"].url.find("/v1/audio/"), std::string::npos);
}

TEST(MarketplaceData, ConnectorReadingRules) {
    auto read = [](std::string_view text) { return json::read_text<std::vector<OfficialConnectorEntry>>(text); };
    auto sparse = read(R"([{"id":"a","name":"A","command":"npx","args":["-y"]}])");
    ASSERT_TRUE(sparse);
    EXPECT_EQ((*sparse)[0].auth, "");
    EXPECT_EQ((*sparse)[0].url, "");
    EXPECT_FALSE((*sparse)[0].builtin_zero_key);
    for (std::string_view bad : {R"([{"id":"a"}])", R"([{"id":"a","name":"A","auth":1}])",
                                 R"([{"id":"a","name":"A","name":"B"}])"})
        EXPECT_FALSE(read(bad)) << bad;
}

TEST(MarketplaceRules, RefusedReason) {
    const std::string fetch_why = embedded_mcp_catalog().refused[1].why;
    EXPECT_EQ(refused_reason("  MCP-Server-Fetch \t"), fetch_why);
    for (std::string_view miss : {"@antv/mcp-server-chart", "mcp-server-fetch@latest", "mcp-server-fetch/x", "", "   "})
        EXPECT_FALSE(refused_reason(miss)) << miss;
}

TEST(MarketplaceRules, Slug) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"@modelcontextprotocol/server-filesystem", "modelcontextprotocol_server-filesystem"},
        {"Brave Search", "brave_search"},
        {"__a..b__", "a__b"},
        {"飞书", "mcp_ext"},
        {"a飞b", "a_b"},
        {std::string(60, 'x'), std::string(48, 'x')},
        {"  Mixed-Case_ID ", "mixed-case_id"},
        {"!!!", "mcp_ext"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(marketplace_slug(in), want) << in;
}

TEST(MarketplaceRules, LaunchIsAnArgumentVector) {
    const StdioLaunch l = build_stdio_launch("@playwright/mcp");
    EXPECT_EQ(l.command, "npx");
    EXPECT_EQ(l.args, (std::vector<std::string>{"-y", "@playwright/mcp"}));
    EXPECT_EQ(build_stdio_launch("").args, (std::vector<std::string>{"-y", ""}));
}

TEST(MarketplaceRules, Category) {
    auto item = [](std::string name, std::string desc, std::string pkg, std::string hint = "") {
        MarketplaceItem i;
        i.name = std::move(name);
        i.description = std::move(desc);
        i.package_id = std::move(pkg);
        i.key_hint = std::move(hint);
        return i;
    };
    EXPECT_TRUE(match_marketplace_category(item("FEISHU Bot", "", "")));
    EXPECT_TRUE(match_marketplace_category(item("x", "made in Chinatown", "")));
    EXPECT_TRUE(match_marketplace_category(item("x", "", "@amap/maps")));
    EXPECT_TRUE(match_marketplace_category(item("x", "钉钉机器人", "")));
    EXPECT_FALSE(match_marketplace_category(item("x", "y", "z", "飞书")));
}

TEST(MarketplaceRules, PackageNameGrammars) {
    struct Case {
        std::string name;
        bool npm, pypi, oci, smithery;
    };
    const std::vector<Case> cases{
        {"@scope/pkg-name", true, false, false, true},
        {"plain.pkg_v2~x", true, false, false, true},
        {"--call=touch /tmp/x", false, false, false, false},
        {"-y", false, false, false, false},
        {"@scope/", false, false, false, false},
        {"a/b/c", false, false, true, false},
        {"owner/server", false, false, true, true},
        {"Requests_OAuth-lib", true, true, false, true},
        {"ghcr.io/org/img:1.2@sha256:abc", false, false, true, false},
        {"Upper/Image", false, false, false, true},
        {"pkg;rm", false, false, false, false},
        {std::string(215, 'a'), false, true, true, false},
        {std::string(256, 'a'), false, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_npm_package_name(c.name), c.npm) << c.name;
        EXPECT_EQ(is_pypi_package_name(c.name), c.pypi) << c.name;
        EXPECT_EQ(is_oci_reference(c.name), c.oci) << c.name;
        EXPECT_EQ(is_smithery_name(c.name), c.smithery) << c.name;
    }
}

}  // namespace
}  // namespace tq::mcp
