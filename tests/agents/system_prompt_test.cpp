#include <gtest/gtest.h>

#include "agents/system_prompt.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace tq;
using namespace tq::agents;

TEST(SystemPrompt, StableTextWithTheBotsOwnFields) {
    auto bot = default_bot_profiles()[0];
    auto p = bot_system_prompt(bot, {}, "2026-12-14");
    EXPECT_TRUE(p.starts_with("你是「总编统筹」（岗位：任务拆解、质量把关与多专岗协同，当前日期：2026-12-14）。\n【身份铁律】"));
    EXPECT_NE(p.find("严禁自称「Tavro助手」「Tavro 2.0」"), std::string::npos);
    EXPECT_NE(p.find("\n" + bot.soul + "\n\n【核心工具】\n"), std::string::npos);
    EXPECT_NE(p.find("再确认一次。\n3) 花钱"), std::string::npos);
    EXPECT_NE(p.find("先按敏感信息打码再引用。\n【答前自检】开口之前先确认：这句话是「总编统筹」在说吗？自称与口吻对不对？\n\n【全量能力面"),
              std::string::npos);
    EXPECT_TRUE(p.ends_with("并把失败原文如实转述。"));
    EXPECT_EQ(p, bot_system_prompt(bot, {}, "2026-12-14"));

    auto direct = bot_system_prompt(direct_tools_system_prompt(), {}, "2026-12-14");
    EXPECT_NE(direct.find("；严禁自称「Tavro 2.0」「本地优先 AI 工作站」或任何通用助手身份（"), std::string::npos);
}

TEST(SystemPrompt, McpSectionNamesTwelveServers) {
    auto server = [](std::string id, std::string name, bool enabled, std::vector<McpToolSpec> tools) {
        McpServerConfig s;
        s.id = std::move(id);
        s.name = std::move(name);
        s.enabled = enabled;
        s.tools = std::move(tools);
        return s;
    };
    std::vector<McpServerConfig> servers;
    for (int i = 0; i < 14; ++i) servers.push_back(server("s" + std::to_string(i), i == 0 ? " " : "S", true, {}));
    servers[1].tools = {{"a", "", {}}, {"b", "", {}}};
    servers.push_back(server("off", "Off", false, {{"x", "", {}}}));
    auto section = mcp_prompt_section(servers);
    auto lines = util::split(section, "\n");
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[1], "共 14 个服务器、2 个工具，调用名形如 mcp__服务器__工具：");
    EXPECT_EQ(lines[2], "- s0（0）：尚未同步工具，可先调 mcp 同步");
    EXPECT_EQ(lines[3], "- S（2）：a / b");
    EXPECT_EQ(lines[14], "MCP 写类工具同样会生成审批单，遇到 PENDING_APPROVAL 停下告知用户。");
    EXPECT_EQ(mcp_prompt_section({servers.back()}), "");
    EXPECT_NE(bot_system_prompt(default_bot_profiles()[0], servers, "d").find("\n\n【已装 MCP 外部工具"),
              std::string::npos);
}

TEST(SystemPrompt, PrivateSectionKeepsTheMemoryTail) {
    test::TempDir dir;
    auto bot = default_bot_profiles()[2];
    auto empty = private_section(bot, dir.path());
    EXPECT_TRUE(empty.ends_with("（可调用 bot_memory_save 写入本岗位专属长期记忆）")) << empty;
    std::string note = std::string(3800, 'a') + std::string(1200, 'b');
    test::write_file(dir.path() / "bots" / "analyst" / "memory.md", note);
    auto full = private_section(bot, dir.path());
    EXPECT_TRUE(full.ends_with("【本岗位专属记忆】\n" + std::string(1200, 'b')));
    EXPECT_EQ(private_section(direct_tools_system_prompt(), dir.path()), "");
    // The direct-tools bot's context is the user profile alone.
    auto block = work_context_block(direct_tools_system_prompt(), dir.path(), "", "s", "sys");
    EXPECT_FALSE(block.has_value());
}
