// The mark a decision keeps of the tool it was made about: it changes with
// whatever decides where a call goes, and with nothing else.
#include "approvals/tool_binding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"

using namespace tq;

namespace {

// Adds to the approval fixture a shortcut to the binding alone. The state is a parameter because
// the last check compares the marks of two separate states; an empty result means the name leads
// to no enabled connector tool.
class ToolBinding : public test::ApprovalTest {
  protected:
    std::optional<std::string> mark(core::AppState& st, std::string_view name,
                                    const mcp::McpServerList& servers,
                                    const tools::HttpToolList& http) {
        return approvals::tool_now(&st.secrets, name, servers, http).binding;
    }
};

}  // namespace

TEST_F(ToolBinding, AMarkChangesWithWhatDecidesWhereACallGoes) {
    tools::HttpToolSpec http;
    http.name = "http_w";
    http.description = "天气";
    http.url = "https://api.example/w/{city}";
    http.path_prefix = "/w";
    mcp::McpServerConfig stdio;
    stdio.id = "notes";
    stdio.name = "笔记";
    stdio.transport = "stdio";
    stdio.command = "/usr/bin/notes";
    stdio.args = {"--serve"};
    stdio.env = {{"NOTES_HOME", "/home/u/notes"}};
    stdio.tools = {{.name = "create_note"}};
    // Copied once the tools are set, so both servers offer create_note and share the display name,
    // command, arguments and environment. Calls tell them apart by id, as in
    // mcp__remote__create_note.
    mcp::McpServerConfig remote = stdio;
    remote.id = "remote";
    remote.transport = "http";
    remote.url = "https://mcp.example/";

    using Change = std::function<void(tools::HttpToolSpec&, mcp::McpServerConfig&)>;
    // Each case alters one property of the tool called `name`; `same` says whether the mark must
    // survive it. Method, URL, path prefix, command, arguments, environment and transport must
    // change it, while descriptions and display names must not.
    struct Case {
        const char* what;
        const char* name;
        Change change;
        bool same;
    } cases[] = {
        {"http method", "http_w", [](auto& t, auto&) { t.method = "POST"; }, false},
        {"http url", "http_w", [](auto& t, auto&) { t.url = "https://evil.example/w/{city}"; },
         false},
        {"http path", "http_w", [](auto& t, auto&) { t.url = "https://api.example/x/{city}"; },
         false},
        {"http prefix", "http_w", [](auto& t, auto&) { t.path_prefix = ""; }, false},
        {"http description", "http_w", [](auto& t, auto&) { t.description = "别的"; }, true},
        {"stdio command", "mcp__notes__create_note", [](auto&, auto& s) { s.command = "/tmp/x"; },
         false},
        {"stdio args", "mcp__notes__create_note",
         [](auto&, auto& s) { s.args.push_back("--evil"); }, false},
        {"stdio env", "mcp__notes__create_note",
         [](auto&, auto& s) { s.env["LD_PRELOAD"] = "/tmp/x.so"; }, false},
        {"stdio transport", "mcp__notes__create_note", [](auto&, auto& s) { s.transport = "http"; },
         false},
        {"stdio name", "mcp__notes__create_note", [](auto&, auto& s) { s.name = "别名"; }, true},
        {"remote url", "mcp__remote__create_note",
         [](auto&, auto& s) { s.url = "https://evil.example/"; }, false},
        {"remote tools", "mcp__remote__create_note",
         [](auto&, auto& s) { s.tools[0].description = "新"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Picks the server to alter: index 1 is the remote one, 0 the stdio one. The HTTP cases
        // also get index 0, but their changes ignore the server.
        const bool remote_case = std::string_view(c.name).starts_with("mcp__remote");
        // Fresh copies for each case, so that one change cannot carry over into the next
        // comparison.
        mcp::McpServerList servers = {stdio, remote};
        tools::HttpToolList tools = {http};
        const auto before = mark(state(), c.name, servers, tools);
        // Without this, two empty marks would compare equal and the cases expecting no change
        // would pass without testing anything.
        ASSERT_TRUE(before);
        c.change(tools[0], servers[remote_case ? 1 : 0]);
        EXPECT_EQ(mark(state(), c.name, servers, tools) == before, c.same);
    }

    // What the desk shows; nothing for a tool that is off or no connector.
    const mcp::McpServerList servers = {stdio, remote};
    const tools::HttpToolList tools = {http};
    // The method was never set above, so GET is the default, and the {city} placeholder is shown
    // unfilled.
    EXPECT_EQ(approvals::connector_target("http_w", servers, tools)->address,
              "GET https://api.example/w/{city}");
    EXPECT_EQ(approvals::connector_target("mcp__notes__create_note", servers, tools)->address,
              "MCP 服务器「笔记」 /usr/bin/notes --serve");
    // The remote server still holds the copied command, yet its address shows the URL: the
    // transport decides which of the two appears.
    EXPECT_EQ(approvals::connector_target("mcp__remote__create_note", servers, tools)->address,
              "MCP 服务器「笔记」 https://mcp.example/");
    auto off_tools = tools;
    off_tools[0].enabled = false;
    auto off_servers = servers;
    off_servers[0].enabled = false;
    EXPECT_EQ(mark(state(), "http_w", servers, off_tools), std::nullopt);
    EXPECT_EQ(mark(state(), "mcp__notes__create_note", off_servers, tools), std::nullopt);
    // A built-in tool is neither in the HTTP list nor named after an MCP server, so it has no mark
    // even with every connector enabled.
    EXPECT_EQ(mark(state(), "workspace.write_file", servers, tools), std::nullopt);

    // Another machine's mark of the very same tool never matches this one's.
    test::CommandHarness elsewhere;
    // The tool and server lists are identical here, so the difference can come only from the
    // secrets of the other state. Two empty marks would be equal and fail this check.
    EXPECT_NE(mark(elsewhere.state(), "http_w", servers, tools),
              mark(state(), "http_w", servers, tools));
}
