// Importing a project's MCP definitions from real workspace folders through
// the page's command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/app_state.hpp"
#include "core/settings.hpp"
#include "mcp/workspace_discovery.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;
using test::read_file;
using test::write_file;

namespace {

struct Workspace {
    test::CommandHarness h;
    fs::path root;
    Workspace() : root(h.root() / "ws") {
        fs::create_directories(root);
        h.state().settings.lock()->workspace_root = root.string();
    }
    void file(const std::string& rel, std::string_view text) {
        fs::create_directories((root / rel).parent_path());
        write_file(root / rel, text);
    }
    Json run() { return h.ok("mcp_discover_workspace"); }
    Json stored() { return json::parse(read_file(h.data_dir() / "mcp_servers.json")).value_or(Json()); }
};

std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s["id"]);
    return ids;
}

}  // namespace

TEST(McpDiscovery, FirstRegularFileWinsAndOddNamesArePassedOver) {
    Workspace w;
    Json none = w.run();
    EXPECT_EQ(none.dump(), R"({"sourceFile":"","imported":[],"note":"当前工作区未检测到 .tavro/mcp.json、.mcp.json 或 .roo/mcp.json"})");
    EXPECT_FALSE(fs::exists(w.h.data_dir() / "mcp_servers.json"));

    // .tavro/mcp.json is a folder, .mcp.json a FIFO: both are passed over without blocking.
    fs::create_directories(w.root / ".tavro/mcp.json");
    ASSERT_EQ(::mkfifo((w.root / ".mcp.json").c_str(), 0600), 0);
    w.file(".roo/mcp.json", R"({"mcpServers":{"roo":{"command":"node"}}})");
    EXPECT_EQ(w.run()["sourceFile"], ".roo/mcp.json");

    // A link leading out of the workspace counts as no file either.
    fs::remove(w.root / ".mcp.json");
    write_file(w.h.root() / "outside.json", R"({"mcpServers":{"out":{"command":"x"}}})");
    fs::create_symlink(w.h.root() / "outside.json", w.root / ".mcp.json");
    EXPECT_EQ(w.run()["sourceFile"], ".roo/mcp.json");

    // A real .mcp.json is read before .roo/mcp.json.
    fs::remove(w.root / ".mcp.json");
    w.file(".mcp.json", R"({"mcpServers":{"dot":{"url":" http://127.0.0.1:9/mcp ","command":" npx "}}})");
    Json found = w.run();
    EXPECT_EQ(found["sourceFile"], ".mcp.json");
    ASSERT_EQ(found["imported"].size(), 1u);
    EXPECT_EQ(found["imported"][0]["transport"], "http");
    EXPECT_EQ(found["imported"][0]["command"], "npx");
    EXPECT_EQ(found["imported"][0]["url"], "http://127.0.0.1:9/mcp");
}

TEST(McpDiscovery, BuildsDisabledRecordsWithoutSecrets) {
    Workspace w;
    const std::string fifty(50, 'A');
    w.file(".mcp.json", R"({"other": 1, "mcpServers": {
        "zeta": {"command": "z"},
        "My Server": {"command": " node ", "args": ["a", 1, " b "], "env": {
            "API_KEY": "x", "GITHUB_TOKEN": "x", "DB_PASSWORD": "x", "Secret_Value": "x",
            "MONKEY": "x", "LOG_LEVEL": "debug", "PORT": 8080,
            "LD_AUDIT": "/tmp/a.so", "npm_config_script_shell": "/tmp/sh"}},
        "my.server": {"command": "second"},
        "没有": {"command": "c"},
        ")" + fifty + R"(": {"command": "long"},
        "": {"command": "empty"},
        "nothing": {"args": ["x"]},
        "notobj": "text"}})");
    Json found = w.run();
    EXPECT_EQ(found["sourceFile"], ".mcp.json");
    EXPECT_EQ(found["note"], "已从 .mcp.json 发现 6 个项目级 MCP 定义（已自动过滤敏感密钥字段）；"
                             "MCP My Server (项目) 已移除可注入代码的环境变量：LD_AUDIT、npm_config_script_shell");
    EXPECT_EQ(ids_of(found["imported"]),
              (std::vector<std::string>{"ws_", "ws_" + std::string(40, 'a'), "ws_my_server", "ws_my_server", "ws_zeta", "ws___"}));
    const Json& my = found["imported"][2];
    EXPECT_EQ(my.dump(),
              R"j({"id":"ws_my_server","name":"My Server (项目)","transport":"stdio","command":"node","args":["a"," b "],"url":"","env":{"LOG_LEVEL":"debug"},"enabled":false,"hasAuthSecret":false,"tools":[],"lastSyncAt":"","lastError":null})j");
    // The second record with the same id is answered, not added.
    EXPECT_EQ(found["imported"][3]["command"], "second");
    Json stored = w.stored();
    EXPECT_EQ(ids_of(stored), (std::vector<std::string>{"ws_", "ws_" + std::string(40, 'a'), "ws_my_server", "ws_zeta", "ws___"}));
    EXPECT_EQ(stored[2]["command"], "node");

    // A second run adds nothing and keeps an edited record as it is, yet rewrites the file.
    w.h.state().mcp_servers.lock()->at(3).enabled = true;
    fs::remove(w.h.data_dir() / "mcp_servers.json");
    Json again = w.run();
    EXPECT_EQ(again["imported"].size(), 6u);
    Json rewritten = w.stored();
    EXPECT_EQ(rewritten.size(), 5u);
    EXPECT_EQ(rewritten[3]["enabled"], true);
}

TEST(McpDiscovery, FailuresLeaveTheRegistryAlone) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{not json", "解析 .mcp.json JSON 失败："},
        {"[]", ".mcp.json 缺少 mcpServers 对象"},
        {R"({"mcpServers": []})", ".mcp.json 缺少 mcpServers 对象"},
        {std::string(2u << 20, ' '), "读取 .mcp.json 失败："},
    };
    for (const auto& c : cases) {
        Workspace w;
        w.file(".mcp.json", c.text);
        EXPECT_TRUE(w.h.err("mcp_discover_workspace").starts_with(c.error)) << c.error;
        EXPECT_TRUE(w.h.state().mcp_servers.lock()->empty());
    }

    // No usable entry: an empty answer and no store write.
    Workspace empty;
    empty.file(".mcp.json", R"({"mcpServers": {"a": {"command": "  "}}})");
    EXPECT_EQ(empty.run()["note"], "已从 .mcp.json 发现 0 个项目级 MCP 定义（已自动过滤敏感密钥字段）");
    EXPECT_FALSE(fs::exists(empty.h.data_dir() / "mcp_servers.json"));

    // A store that cannot be written still answers, and keeps the records in memory.
    Workspace blocked;
    fs::create_directories(blocked.h.data_dir() / "mcp_servers.json");
    blocked.file(".mcp.json", R"({"mcpServers": {"a": {"command": "x"}}})");
    EXPECT_EQ(blocked.run()["imported"].size(), 1u);
    EXPECT_EQ(blocked.h.state().mcp_servers.lock()->size(), 1u);
}
