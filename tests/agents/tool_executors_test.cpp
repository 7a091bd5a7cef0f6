#include <gtest/gtest.h>

#include "agents/tool_dispatch.hpp"
#include "memory/memory_store.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace tq;
using namespace tq::agents;
using json::Json;

namespace {

struct Fixture {
    test::TempDir dir;
    std::filesystem::path root = dir.path() / "ws";
    std::filesystem::path data = dir.path() / "data";
    std::shared_ptr<memory::MemoryStore> memory;
    Fixture() {
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(data);
        memory = std::make_shared<memory::MemoryStore>(data);
    }
    Json run(std::string_view name, const Json& args) {
        return execute_agent_tool(name, args, ToolContext{"b1", data, root, memory, nullptr, nullptr});
    }
};

}  // namespace

TEST(WorkspaceTools, ReadFileBoundsAndErrors) {
    Fixture f;
    test::write_file(f.root / "exact.bin", std::string(2'097'152, 'a'));
    test::write_file(f.root / "over.bin", std::string(2'097'153, 'a'));
    std::string han;
    for (int i = 0; i < 40000; ++i) han += "字";
    test::write_file(f.root / "han.txt", han);
    test::write_file(f.root / "bad.txt", "\xff\xfe\x00x");
    std::filesystem::create_directories(f.root / "folder");

    auto exact = f.run("workspace.read_file", {{"path", "exact.bin"}});
    EXPECT_EQ(exact["ok"], true);
    EXPECT_EQ(exact["path"], "exact.bin");
    EXPECT_EQ(util::char_count(exact["content"].get<std::string>()), 32000u);
    EXPECT_EQ(f.run("workspace.read_file", {{"path", "over.bin"}})["error"], "文件超过 2MB 预览上限");
    EXPECT_EQ(util::char_count(f.run("workspace.read_file", {{"path", "han.txt"}})["content"].get<std::string>()),
              32000u);
    EXPECT_TRUE(f.run("workspace.read_file", {{"path", "bad.txt"}})["error"].get<std::string>().starts_with("读取文件失败: "));
    EXPECT_EQ(f.run("workspace.read_file", {{"path", "folder"}})["error"], "文件不存在");
    EXPECT_EQ(f.run("workspace.read_file", {{"path", "nope.txt"}})["error"], "文件不存在");
    EXPECT_TRUE(f.run("workspace.read_file", {{"path", "../x"}})["error"].get<std::string>().starts_with("ERR_PATH_ESCAPE"));
    // Failures are written with their error member first.
    EXPECT_EQ(json::write_compact(f.run("workspace.read_file", {{"path", "nope.txt"}})),
              R"({"error":"文件不存在","ok":false})");
}

TEST(WorkspaceTools, WriteListAndSearch) {
    Fixture f;
    auto w = f.run("workspace.write_file", {{"path", "sub/a.txt"}, {"content", "hello Needle"}});
    EXPECT_EQ(json::write_compact(w), R"({"bytes":12,"ok":true,"path":"sub/a.txt"})");
    EXPECT_EQ(f.run("workspace.write_file", {{"path", "empty.txt"}})["bytes"], 0);
    auto list = f.run("workspace.list_files", Json::object());
    ASSERT_EQ(list["entries"].size(), 2u);
    EXPECT_EQ(list["entries"][0]["name"], "sub");
    auto hits = f.run("workspace.search_code", {{"query", "needle"}, {"maxResults", 0}});
    ASSERT_EQ(hits["matches"].size(), 1u);
    EXPECT_EQ(hits["matches"][0]["file"], "sub/a.txt");
    EXPECT_EQ(f.run("workspace.search_code", {{"query", "  "}}), Json::parse(R"({"matches":[],"ok":true})"));
    EXPECT_EQ(f.run("workspace.search", Json::object())["error"], "未知工具: workspace.search");
}

TEST(WorkspaceTools, MemoryRecallAndSave) {
    Fixture f;
    auto saved = f.run("memory.save", {{"text", "部署窗口在周五"}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_TRUE(saved["saved"]["relPath"].get<std::string>().starts_with("episodic/daily-"));
    auto recalled = f.run("memory.recall", {{"query", "部署窗口"}, {"topK", -1}});
    ASSERT_EQ(recalled["ok"], true);
    ASSERT_FALSE(recalled["hits"].empty());
    EXPECT_EQ(recalled["hits"][0].begin().key(), "bm25Score");
    EXPECT_EQ(f.run("memory.recall", {{"query", " "}}), Json::parse(R"({"hits":[],"ok":true})"));
}

TEST(WorkspaceTools, SandboxAnswersItsResultObject) {
    Fixture f;
    auto empty = f.run("sandbox.exec", Json::object());
    EXPECT_EQ(json::write_compact(empty),
              R"({"blocked":true,"durationMs":0,"exitCode":-1,"isolationMode":"blocked","ok":false,"stderr":"命令不能为空","stdout":"","timedOut":false})");
    auto echo = f.run("sandbox.exec", {{"command", "echo hi > out.txt && cat out.txt"}, {"timeoutMs", 60000}});
    EXPECT_EQ(echo["ok"], true) << echo.dump();
    EXPECT_EQ(echo["stdout"], "hi\n");
}

TEST(ToolDispatch, PatchRouteAndToolsOfOtherOwners) {
    Fixture f;
    test::write_file(f.root / "a.txt", "one\ntwo\n");
    auto patched = f.run("workspace.apply_patch",
                         {{"patchText", "*** Update File: a.txt\n@@\n one\n-two\n+three\n"}});
    EXPECT_EQ(patched["ok"], true) << patched.dump();
    EXPECT_EQ(test::read_file(f.root / "a.txt"), "one\nthree\n");
    EXPECT_EQ(f.run("workspace.apply_patch", Json::object())["ok"], false);
    for (auto name : {"mcp__srv", "mcp____tool", "mcp__srv__"})
        EXPECT_EQ(f.run(name, Json::object())["error"], std::string("未知工具: ") + name);
    // The bots' own tools have their route, in both name forms.
    EXPECT_EQ(f.run("bot.create", Json::object())["error"], "创建专岗必须提供 name 与 soul（职责人设）");
    EXPECT_EQ(f.run("trigger_create", Json::object())["error"], "创建定时触发器必须提供 name 与 prompt");
    // An MCP name whose server is not configured (or not enabled) names its server part.
    EXPECT_EQ(f.run("mcp__a__b", Json::object())["error"], "找不到已启用的 MCP 服务器: a");
    // Built-in tools have their route; both name forms reach it.
    EXPECT_EQ(f.run("web.search", Json::object())["error"], "检索关键词不能为空");
    EXPECT_EQ(f.run("web_read_url", Json::object())["error"], "web_watch 目标必须为 http:// 或 https:// URL");
    // So do the command-line bridge and the git job.
    EXPECT_TRUE(f.run("git_status", Json::object())["error"].get<std::string>().starts_with(
        "当前工作区不是 Git 仓库或未安装 git: "));
    EXPECT_EQ(f.run("cli_probe", {{"tools", "-x"}})["error"], "CLI 工具名称不能以 . 或 - 开头");
    EXPECT_EQ(f.run("media.ffmpeg", {{"input", "../a.mp4"}})["error"], "安全限制：路径不能包含 .. 或盘符前缀");
}
