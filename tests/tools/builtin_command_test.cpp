// run_builtin_tool_cmd through the real command table, the dispatcher's
// name rules, the shared argument readers and the declarations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/secret_store.hpp"
#include "support/command_harness.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/web_standins.hpp"
#include "tools/builtin_common.hpp"
#include "tools/builtin_tools.hpp"

using namespace tq;
using json::Json;

namespace {

// Requires the command itself to succeed. A tool's own failure still passes and comes back as JSON
// with ok false.
Json run(test::CommandHarness& h, std::string_view tool, Json args = Json::object()) {
    return h.ok("run_builtin_tool_cmd", {{"toolName", tool}, {"arguments", std::move(args)}});
}

}  // namespace

TEST(BuiltinCommand, NamesAreNormalisedAndUnknownOnesFailTheCommand) {
    test::WebServiceStandins web;
    test::CommandHarness h;
    // The underscore alias, surrounding blanks and the dotted name all reach the same tool.
    for (auto name : {"web_search", "  web.search \t", "web.search"}) {
        auto r = run(h, name, {{"query", "rust"}});
        EXPECT_EQ(r["engine"], "duckduckgo") << name;
    }
    // Matching is case-sensitive, and neither hyphens nor a mix of dots and underscores is
    // accepted.
    for (auto name : {"Web.Search", "web-search", "web_read.url", "web.read.url"})
        EXPECT_EQ(h.err("run_builtin_tool_cmd", {{"toolName", name}, {"arguments", Json::object()}}),
                  std::string("未知内置工具：") + name);
    // The name is quoted as sent, blanks included.
    EXPECT_EQ(h.err("run_builtin_tool_cmd", {{"toolName", " nope "}}), "未知内置工具： nope ");
    // A failing tool is a successful command answering ok false.
    EXPECT_EQ(run(h, "web.search", Json::array()), Json::parse(R"({"error":"检索关键词不能为空","ok":false})"));
    // A number is not converted to text, so it fails just like a missing query.
    EXPECT_EQ(run(h, "web.search", {{"query", 42}})["error"], "检索关键词不能为空");
    // null or array arguments leave every argument absent: Beijing's weather.
    EXPECT_EQ(h.ok("run_builtin_tool_cmd", {{"toolName", "weather_current"}})["city"], "北京");
    EXPECT_EQ(run(h, "weather.current", nullptr)["city"], "北京");
}

// The dispatcher does not translate aliases as the command does. Underscore names are therefore
// unknown here, and the answer is a result with ok false instead of a command error.
TEST(BuiltinCommand, DispatcherTakesCanonicalNamesOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"web_search", "未知内置免密工具: web_search"},
        {"cli_probe", "未知内置免密工具: cli_probe"},
        {"git_status", "未知内置免密工具: git_status"},
    };
    for (const auto& [name, error] : cases) {
        auto r = tools::dispatch_builtin_tool(name, Json::object(), ".", util::HttpClient(), nullptr);
        // Doubled braces are fmt's escape for a literal brace, so only the inner pair is filled
        // in.
        EXPECT_EQ(r, Json::parse(fmt::format(R"({{"error":"{}","ok":false}})", error))) << name;
    }
}

// Non-negative integers are clamped to 1..10, so 0 gives 1 and 50 gives 10. A negative, fractional
// or non-numeric value gives the default of 5 and is not clamped.
TEST(BuiltinCommand, CountArguments) {
    const std::pair<Json, size_t> cases[] = {
        {0, 1}, {1, 1}, {9, 9}, {10, 10}, {50, 10}, {-3, 5}, {3.5, 5}, {"7", 5}, {nullptr, 5}, {true, 5},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(tools::count_arg(Json{{"limit", value}}, "limit"), expected) << value.dump();
    EXPECT_EQ(tools::count_arg(Json::object(), "limit"), 5u);
    // Arguments that are not an object count as having no limit at all.
    EXPECT_EQ(tools::count_arg(Json::array(), "limit"), 5u);
}

// The comparison is on the written text, so key order and indentation count too. A changed
// declaration needs the golden file updated with it, and an added or removed tool also needs the
// count below changed.
TEST(BuiltinCommand, SchemasMatchTheGoldenFile) {
    auto golden = test::read_file(test::source_dir() / "tests/tools/golden/builtin_tool_schemas.json");
    auto schemas = tools::builtin_tool_schemas();
    EXPECT_EQ(json::write_pretty(schemas), golden);
    ASSERT_EQ(schemas.size(), 14u);
}
