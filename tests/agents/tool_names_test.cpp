#include <gtest/gtest.h>

#include "agents/tool_names.hpp"

using namespace tq::agents;

TEST(ToolNames, CanonicalNameOfEveryAcceptedForm) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"  web_search  ", "web.search"},
        {"Web_Search", "Web_Search"},
        {"present_choices", "present.choices"},
        {"tools.search", "tools.search"},
        {"workspace_apply_patch", "workspace.apply_patch"},
        {"gui_type_text", "gui.type_text"},
        {"office_pack_zip", "office.pack_zip"},
        {"bot_memory_save", "bot.memory_save"},
        {"workspace.list.files", "workspace.list.files"},
        {"workspace_list.files", "workspace_list.files"},
        {" mcp__srv__read_file ", "mcp__srv__read_file"},
        {"http_weather", "http_weather"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_tool_name(c.in), c.want) << c.in;
    EXPECT_EQ(gui_tool_name("gui.type_text"), "gui.type_text");
    EXPECT_EQ(gui_tool_name("gui.type.text"), std::nullopt);
    EXPECT_EQ(bot_ops_tool_name("browser_act"), "browser.act");
    EXPECT_EQ(office_tool_name("web_search"), std::nullopt);
}

TEST(ToolNames, ComparisonKeyAndCoreSet) {
    EXPECT_EQ(normalize_cli_tool_name("  cli_probe "), "cli.probe");
    EXPECT_EQ(normalize_cli_tool_name(" web_search "), " web.search ");
    for (auto name : {"web_search", "workspace.list.files", "web_read.url", "memory.save", "trigger_create"})
        EXPECT_TRUE(is_core_tool(name)) << name;
    for (auto name : {"teach.run_task", "tools.search", "present_choices", "gui.scroll"})
        EXPECT_FALSE(is_core_tool(name)) << name;
}

TEST(ToolNames, PolicyPatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "", true},          {"", "", true},
        {"", "web.search", false}, {"  web.*  ", "web.search", true},
        {" web.* ", "web.read_url", true}, {"web.*", "webx", false},
        {"w*b.search", "web.search", false}, {"w*b.search", "w*b.search", true},
        {"mcp__*", "mcp__a__b", true}, {"Web.*", "web.search", false},
        {"   ", "web.search", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(policy_pattern_matches(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(ToolNames, McpFunctionNames) {
    EXPECT_EQ(mcp_function_name("mcp_9f3c", "read-file"), "mcp__mcp_9f3c__read_file");
    EXPECT_EQ(mcp_function_name("mcp_9f3c", "读取"), "mcp__mcp_9f3c____");
}
