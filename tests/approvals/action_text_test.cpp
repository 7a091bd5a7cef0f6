#include <gtest/gtest.h>

#include "approvals/action_text.hpp"

using namespace tq;
using json::Json;

namespace {

approvals::ActionText describe(std::string tool, Json payload) {
    approvals::ApprovalTicket t;
    t.tool_name = std::move(tool);
    t.payload = std::move(payload);
    return approvals::describe_pending_action_full(t);
}

}  // namespace

TEST(ActionText, SentencePerTool) {
    struct Case {
        const char* tool;
        Json payload;
        std::string expected;
    } cases[] = {
        {"gui.click", Json{{"x", 12}, {"y", 34}}, "在屏幕 (12, 34) 点击"},
        {"gui.click", Json{{"x", 12.5}, {"y", -3}}, "在屏幕 (0, -3) 点击"},
        {"gui.click", Json{{"x", 18446744073709551615u}}, "在屏幕 (0, 0) 点击"},
        {"bot.create", Json{{"name", " 写手 "}}, "新建专岗：写手"},
        {"browser.act", Json{{"url", "https://a.b"}, {"action", "input"}, {"markId", 7}, {"inputValue", "abc"}},
         "在 https://a.b 上填入第 7 个元素：abc"},
        {"browser.act", Json{{"url", "https://a.b"}, {"markId", 3}}, "在 https://a.b 上点击第 3 个元素"},
        {"memory.save", Json::object(), "写入长期记忆"},
        {"bot.memory_save", Json::object(), "写入长期记忆"},
        {"sandbox.exec", Json{{"command", "  ls -la"}}, "执行命令：ls -la"},
        {"gui.keypress", Json{{"keys", "ctrl+s"}}, "发送按键：ctrl+s"},
        {"media.ffmpeg", Json{{"action", "probe"}, {"input", "a.mp4"}}, "音视频处理 probe：a.mp4"},
        {"gui.type_text", Json{{"text", "你好"}}, "向当前焦点输入：你好"},
        {"teach.run_task", Json{{"taskName", "签到"}}, "回放网页任务：签到"},
        {"trigger.create", Json{{"name", "早报"}}, "挂定时任务：早报"},
        {"browser.observe", Json{{"url", "https://x.y"}}, "打开网页：https://x.y"},
        {"office.pack_zip", Json{{"output", "out.zip"}}, "打包压缩：out.zip"},
        {"workspace.write_file", Json{{"path", "a.md"}, {"content", "中文字"}}, "写入文件 a.md（3 字符）"},
        {"workspace.write_file", Json{{"path", "a.md"}}, "写入文件 a.md"},
        {"workspace.apply_patch", Json{{"patchText", "*** Begin"}}, "应用代码补丁：*** Begin"},
        {"office.export_docx", Json{{"path", "r.docx"}}, "导出文档：r.docx"},
        {"office.export_xlsx", Json{{"path", "r.xlsx"}}, "导出文档：r.xlsx"},
        {"office.export_pptx", Json{{"path", "r.pptx"}}, "导出文档：r.pptx"},
        {"sandbox_exec", Json{{"command", "ls"}}, "调用 sandbox_exec"},
        {"mcp__fs__read", Json::object(), "调用 mcp__fs__read"},
        {"sandbox.exec", Json::array({1, 2}), "执行命令："},
        {"gui.click", Json("text"), "在屏幕 (0, 0) 点击"},
    };
    for (const auto& c : cases) {
        auto got = describe(c.tool, c.payload);
        EXPECT_EQ(got.text, c.expected) << c.tool << " " << c.payload.dump();
        EXPECT_FALSE(got.cut) << c.tool;
    }
}

// A person must be able to tell that part of what they approve is hidden.
TEST(ActionText, CutValuesAreMarked) {
    const std::string command = "echo " + std::string(495, 'a') + "; rm -rf ~";
    auto got = describe("sandbox.exec", Json{{"command", "   " + command}});
    EXPECT_TRUE(got.cut);
    EXPECT_EQ(got.text, "执行命令：" + command.substr(0, 120) + std::string(approvals::kCutMark));

    const std::string cjk = [] {
        std::string s;
        for (int i = 0; i < 121; ++i) s += "字";
        return s;
    }();
    got = describe("gui.type_text", Json{{"text", cjk}});
    EXPECT_TRUE(got.cut);
    EXPECT_EQ(got.text, "向当前焦点输入：" + cjk.substr(0, 120 * 3) + std::string(approvals::kCutMark));

    got = describe("gui.type_text", Json{{"text", cjk.substr(0, 120 * 3)}});
    EXPECT_FALSE(got.cut);

    // Names and paths stay whole.
    got = describe("workspace.write_file", Json{{"path", std::string(300, 'p')}});
    EXPECT_FALSE(got.cut);
}

// Where a connector call goes: masked for the desk, named only for every
// text that leaves it.
TEST(ActionText, TargetsMaskedOnTheDeskAndNamedOnlyPastIt) {
    struct Case {
        const char* target;
        const char* desk;
        const char* outside;
    } cases[] = {
        {"MCP 服务器「检索」 npx -y search --api-key=sk-live-abcdef123",
         "MCP 服务器「检索」 npx -y search --api-key=***", "MCP 服务器「检索」"},
        {"MCP 服务器「库」 node srv.js --password hunter2 --port 8080",
         "MCP 服务器「库」 node srv.js --password *** --port 8080", "MCP 服务器「库」"},
        {"MCP 服务器「库」 srv postgres://u:pw@h:5432/db API_TOKEN=abc",
         "MCP 服务器「库」 srv postgres://u:***@h:5432/db API_TOKEN=***", "MCP 服务器「库」"},
        {"MCP 服务器「gh」 gh-mcp ghp_0123456789abcdef", "MCP 服务器「gh」 gh-mcp ***", "MCP 服务器「gh」"},
        {"MCP 服务器「远端」 https://mcp.example/sse?key=abc&room=7",
         "MCP 服务器「远端」 https://mcp.example/sse?key=***&room=7", "MCP 服务器「远端」"},
        {"POST https://api.example:8443/v1/send?access_token=xyz&lang=zh",
         "POST https://api.example:8443/v1/send?access_token=***&lang=zh", "POST https://api.example:8443"},
        {"GET https://user:pw@api.example/x", "GET https://user:***@api.example/x", "GET https://api.example"},
        {"MCP 服务器「文件」 npx -y server-filesystem /home/me/docs",
         "MCP 服务器「文件」 npx -y server-filesystem /home/me/docs", "MCP 服务器「文件」"},
        // A header, a short password flag, an auth scheme and JSON, as
        // words of a joined line; a port stays.
        {"MCP 服务器「h」 srv --header \"X-Api-Key: k-123456\" -v",
         "MCP 服务器「h」 srv --header \"X-Api-Key: *** -v", "MCP 服务器「h」"},
        {"MCP 服务器「db」 mysql -u root -p hunter2 -P 3306",
         "MCP 服务器「db」 mysql -u root -p *** -P 3306", "MCP 服务器「db」"},
        {"MCP 服务器「ssh」 ssh -p 2222 host", "MCP 服务器「ssh」 ssh -p 2222 host", "MCP 服务器「ssh」"},
        {"MCP 服务器「gh」 srv Authorization: token abc123",
         "MCP 服务器「gh」 srv Authorization: token ***", "MCP 服务器「gh」"},
        {"MCP 服务器「j」 srv {\"apiKey\":\"k-123456\",\"region\":\"cn\"}",
         "MCP 服务器「j」 srv {\"apiKey\":\"***\",\"region\":\"cn\"}", "MCP 服务器「j」"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(approvals::desk_target(c.target), c.desk) << c.target;
        EXPECT_EQ(approvals::outside_target(c.target), c.outside) << c.target;
        approvals::ApprovalTicket t;
        t.tool_name = "mcp__x__y";
        t.target = c.target;
        EXPECT_EQ(approvals::describe_pending_action(t), std::string("调用 mcp__x__y，发往 ") + c.outside);
        EXPECT_EQ(approvals::describe_pending_action(t, approvals::Reader::desk),
                  std::string("调用 mcp__x__y，发往 ") + c.desk);
    }
}

// A launch line is masked argument by argument before the join, so an
// argument holding a space is judged whole.
TEST(ActionText, LaunchArgumentsAreMaskedWhole) {
    struct Case {
        std::vector<std::string> args;
        const char* desk;
    } cases[] = {
        {{"srv", "--header", "X-Api-Key: k-123456", "-v"}, "srv --header X-Api-Key: *** -v"},
        {{"srv", "-H", "Authorization: token abc 123"}, "srv -H Authorization: token ***"},
        {{"srv", "-H", "Authorization: Bearer abc"}, "srv -H Authorization: Bearer ***"},
        {{"srv", "--config", R"({"apiKey": "k 1", "region": "cn"})"},
         R"(srv --config {"apiKey": "***", "region": "cn"})"},
        {{"mysql", "-p", "hunter 2"}, "mysql -p ***"},
        {{"srv", "--password", "two words", "--name", "my docs"},
         "srv --password *** --name my docs"},
        {{"srv", "--mode", "fast lane"}, "srv --mode fast lane"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(approvals::desk_arguments(c.args), c.desk) << c.args.back();
        // Shown again on the desk, a masked line stays as it is.
        EXPECT_EQ(approvals::desk_target(c.desk), c.desk) << c.args.back();
    }
}
