// The bots' own tools against a loaded data folder: creating and updating
// bots on the application's list, the private memory notes, their schemas
// and their place in the catalogue.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/bot_commands.hpp"
#include "agents/bot_ops.hpp"
#include "agents/event_recorder.hpp"
#include "agents/tool_catalog.hpp"
#include "agents/tool_dispatch.hpp"
#include "automation/som.hpp"
#include "core/store_files.hpp"
#include "support/command_harness.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace tq;
using namespace tq::agents;
using json::Json;

namespace {

// Runs the tools through execute_agent_tool against the harness's live state and data folder. The
// recorder keeps the events sent meanwhile, so a test can check that the page was told of a
// change.
struct BotOps : ::testing::Test {
    test::CommandHarness h;
    test::ScopedRecorder events;

    // bot is the caller, which decides whose private folder the memory tools use. The state
    // pointer lets the tools change the application's own bot list.
    Json run(std::string_view name, const Json& args, std::string bot = "engineer") {
        ToolContext tc;
        tc.bot_id = std::move(bot);
        tc.data_dir = h.data_dir();
        tc.state = &h.state();
        return execute_agent_tool(name, args, tc);
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& b : *h.state().bots.lock()) out.push_back(b.id);
        return out;
    }
    // Only builds the path. Whether the note exists is up to the tool or the test.
    fs::path note(const std::string& folder) { return h.data_dir() / "bots" / folder / "memory.md"; }
};

}  // namespace

TEST_F(BotOps, CreateMakesTheDocumentedIdAndItsPrivateFolder) {
    // The id is trimmed and put in lower case, the inner space becomes an underscore and "!" is
    // dropped. No domain is given, so the name stands in for it, in the profile as well as in the
    // duty line of the new note.
    auto r = run("bot_create", {{"id", " Finance Watch! "}, {"name", "财经哨兵"}, {"soul", "盯盘"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["updated"], false);
    EXPECT_EQ(r["bot"]["id"], "finance_watch");
    EXPECT_EQ(r["bot"]["domain"], "财经哨兵");
    EXPECT_EQ(r["note"], "已创建专岗「财经哨兵」（@finance_watch），已自动配置完整联网/浏览器/表格/MCP 工具集与独立记忆空间，"
                         "左侧「专岗 BOT」列表已同步更新。");
    EXPECT_EQ(r["privateWorkspace"], (h.data_dir() / "bots" / "finance_watch" / "workspace").string());
    EXPECT_EQ(test::read_file(note("finance_watch")), "# 财经哨兵 (@finance_watch) 专属记忆\n- 职责：财经哨兵\n");
    EXPECT_EQ(ids().back(), "finance_watch");
    EXPECT_NE(test::read_file(h.data_dir() / "bots.json").find("\"finance_watch\""), std::string::npos);
    auto evs = events.recorder->events();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().first, "bots:updated");
    // The event carries the whole list, with the new bot at its end.
    EXPECT_EQ(evs.back().second.back()["id"], "finance_watch");

    // Six lowercase hex digits after the prefix. An id with nothing usable in it, an empty one and
    // one that is not a string all lead to such a generated id.
    const auto generated = util::Regex::must("^bot_[0-9a-f]{6}$", "test");
    for (Json id : {Json("！！中文"), Json(""), Json(5)}) {
        auto g = run("bot.create", {{"id", id}, {"name", "n"}, {"soul", "s"}});
        ASSERT_EQ(g["ok"], true) << g.dump();
        EXPECT_TRUE(generated.test(g["bot"]["id"].get<std::string>())) << g["bot"]["id"];
    }
}

TEST_F(BotOps, CreateOnAnExistingBotKeepsItsPolicyAndNote) {
    {
        // Sets two values that bot.create is not given below, so the test can see that an update
        // leaves them alone. The block ends the lock before the tool needs the list.
        auto bots = h.state().bots.lock();
        for (auto& b : *bots)
            if (b.id == "engineer") {
                b.policy.deny = {"sandbox.exec"};
                b.allowed_tools = {"mcp__a*"};
            }
    }
    // Taken before the call to show that the bot is updated in place and not moved to the end.
    const auto order = ids();
    test::write_file(note("engineer"), "# 旧笔记\n");
    auto r = run("bot.create", {{"id", "engineer"}, {"name", "新工程师"}, {"domain", "运维"}, {"soul", "稳"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["updated"], true);
    EXPECT_NE(r["note"].get<std::string>().find("已更新专岗「新工程师」"), std::string::npos);
    EXPECT_EQ(ids(), order);
    // Read back from the file, so the kept policy is proved on disk as well as in the reply.
    auto stored = load_bots(h.data_dir() / "bots.json");
    const BotProfile* e = find_bot_by_id(stored, "engineer");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "新工程师");
    EXPECT_EQ(e->policy.deny, (std::vector<std::string>{"sandbox.exec"}));
    EXPECT_EQ(e->allowed_tools, (std::vector<std::string>{"mcp__a*"}));
    EXPECT_EQ(r["bot"]["policy"]["deny"], Json::array({"sandbox.exec"}));
    EXPECT_EQ(test::read_file(note("engineer")), "# 旧笔记\n");
}

TEST_F(BotOps, CreateRefusalsWriteNothing) {
    const std::string before = test::read_file(h.data_dir() / "bots.json");
    // U+3000 is the full-width space and counts as blank. An array in place of an object lacks
    // both values and gets the same refusal.
    for (Json args : {Json{{"name", "  "}, {"soul", "s"}}, Json{{"name", "n"}, {"soul", "\u3000"}}, Json::array()}) {
        EXPECT_EQ(run("bot.create", args)["error"], "创建专岗必须提供 name 与 soul（职责人设）");
    }
    EXPECT_EQ(test::read_file(h.data_dir() / "bots.json"), before);

    // A write that cannot happen (its temporary name is taken by a folder,
    // which stops root as well) leaves the list as it was.
    const auto order = ids();
    // Temporary names depend on a write counter. Taking the next eight names from its current
    // value blocks the save even if a few other writes move the counter first.
    std::vector<fs::path> blockers;
    for (uint64_t n = core::write_count(); blockers.size() < 8; ++n)
        blockers.push_back(core::temp_path_for(h.data_dir() / "bots.json", n));
    // The child "x" makes each folder non-empty, so it cannot simply be removed or replaced by a
    // file.
    for (const auto& b : blockers) fs::create_directories(b / "x");
    auto r = run("bot.create", {{"id", "writer"}, {"name", "n"}, {"soul", "s"}});
    // Cleared before the checks, so a failing one does not leave the data folder blocked.
    for (const auto& b : blockers) fs::remove_all(b);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("保存专岗失败：")) << r.dump();
    // The list in memory must match the file again: a bot that could not be saved may not stay in
    // it.
    EXPECT_EQ(ids(), order);
    EXPECT_EQ(test::read_file(h.data_dir() / "bots.json"), before);
}

TEST_F(BotOps, ACreatedBotSurvivesTheEditorAndTheReload) {
    ASSERT_EQ(run("bot.create", {{"id", "scout"}, {"name", "侦察"}, {"soul", "s"}})["ok"], true);
    // The page's editor saves while the run is still going, then the run's caller reloads.
    h.ok("save_bot", {{"id", "editor_made"}, {"name", "手建"}, {"domain", "d"}, {"soul", "s"}});
    save_bots_and_triggers(h.state());
    auto now = ids();
    // The bot made by the tool and the one made in the editor must both be there, since a save
    // from an outdated copy of the list would drop one of them.
    EXPECT_NE(std::find(now.begin(), now.end(), "scout"), now.end());
    EXPECT_NE(std::find(now.begin(), now.end(), "editor_made"), now.end());
    auto stored = load_bots(h.data_dir() / "bots.json");
    EXPECT_TRUE(find_bot_by_id(stored, "scout") && find_bot_by_id(stored, "editor_made"));
}

TEST_F(BotOps, ListCountsEnabledRulesOfEachBot) {
    auto rule = [](std::string bot, bool enabled) {
        triggers::TriggerRule r;
        r.enabled = enabled;
        r.bot_id = bot;
        return r;
    };
    *h.state().triggers.lock() = {rule("chief", true), rule("chief", false), rule("Chief", true)};
    auto r = run("bot_list", Json::object());
    ASSERT_EQ(r["ok"], true);
    EXPECT_EQ(r["count"], 3);
    // rfind with position 0 is a prefix test. It pins "bots" as the first key of the written
    // reply.
    EXPECT_EQ(json::write_compact(r).rfind("{\"bots\":", 0), 0u);
    const auto& chief = r["bots"][0];
    EXPECT_EQ(chief["id"], "chief");
    // Of the three rules one counts: the second is disabled, and "Chief" does not match "chief"
    // because the case differs.
    EXPECT_EQ(chief["activeTriggers"], 1);
    EXPECT_EQ(chief["privateDir"], (h.data_dir() / "bots" / "chief").string());
    // Listing only reports paths. It must not create folders for bots that never used theirs.
    EXPECT_FALSE(fs::exists(h.data_dir() / "bots" / "analyst"));
}

TEST_F(BotOps, MemoryNotesBelongToTheirOwner) {
    // An empty caller and "__direct_tools__" share the folder of "default". Reading a missing note
    // gives empty content, not an error, and still creates the folder with its workspace.
    for (std::string who : {"", "__direct_tools__", "default"}) {
        auto r = run("bot.memory_read", Json::object(), who);
        EXPECT_EQ(r["botId"], "default");
        EXPECT_EQ(r["content"], "");
    }
    EXPECT_TRUE(fs::is_directory(h.data_dir() / "bots" / "default" / "workspace"));
    auto saved = run("bot.memory_save", {{"note", " 关注 AAPL "}});
    EXPECT_EQ(saved["botId"], "engineer");
    EXPECT_EQ(saved["saved"], "关注 AAPL");
    EXPECT_EQ(saved["entries"], 1);
    // Each entry is a line with a bracketed time in front, so the match starts at the closing
    // bracket and runs to the newline.
    EXPECT_NE(run("bot.memory_read", Json::object())["content"].get<std::string>().find("] 关注 AAPL\n"),
              std::string::npos);
    // Another bot reads its own note, which is still empty.
    EXPECT_EQ(run("bot.memory_read", Json::object(), "analyst")["content"], "");
    EXPECT_EQ(run("bot.memory_save", {{"note", " "}})["error"], "记忆内容 note 不能为空");
}

TEST_F(BotOps, MemorySaveKeepsOneLinePerNoteAndAtMostOneHundredTwenty) {
    struct Case {
        std::string what;
        std::string before;
        std::string note;
        // Counts every non-blank line, the heading included, not only the dated ones.
        size_t entries;
        std::vector<std::string> kept;     // lines still there
        std::vector<std::string> dropped;  // lines gone
    };
    // The heading plus 119 entries makes 120 lines. One more would be 121, so the oldest line
    // goes, which is the heading; entry 0 stays.
    std::string long_note = "# 头\n";
    for (int i = 0; i < 119; ++i) long_note += fmt::format("- [2025-01-01 00:00] 第{}条\n", i);
    const Case cases[] = {
        {"repeat", "# 头\n- [2025-01-01 00:00] 买入\n- [2025-01-02 00:00] 卖出\n", "买入", 3,
         {"# 头", "- [2025-01-02 00:00] 卖出"}, {"- [2025-01-01 00:00] 买入"}},
        {"a note that ends other lines", "# 头\n- 职责：买入\n- [2025-01-01 00:00] 大量买入\n  \n", "买入", 4,
         {"# 头", "- 职责：买入", "- [2025-01-01 00:00] 大量买入"}, {}},
        {"one hundred twenty lines", long_note, "新的", 120, {"- [2025-01-01 00:00] 第0条"}, {"# 头"}},
    };
    // In the first case the old "买入" line is removed and added again at the end, so the count
    // stays 3. In the second the other lines merely end in the same word and are kept: three
    // lines, less the blank one, plus the new note make 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(note("analyst"), c.before);
        auto r = run("bot.memory_save", {{"note", c.note}}, "analyst");
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["entries"], c.entries);
        const std::string after = test::read_file(note("analyst"));
        // The file ends with a newline, so the split leaves an empty last piece, which is checked
        // and removed before counting.
        auto lines = util::split(after, "\n");
        ASSERT_EQ(lines.back(), "");
        lines.pop_back();
        EXPECT_EQ(lines.size(), c.entries);
        EXPECT_TRUE(lines.back().ends_with("] " + c.note)) << lines.back();
        for (const auto& k : c.kept) EXPECT_NE(std::find(lines.begin(), lines.end(), k), lines.end()) << k;
        for (const auto& d : c.dropped) EXPECT_EQ(std::find(lines.begin(), lines.end(), d), lines.end()) << d;
    }
}

TEST_F(BotOps, AnUnreadableNoteIsLeftAlone) {
    // The bytes ff fe are not valid UTF-8. The save reports an error and leaves them in place,
    // since rewriting the note from what could be read would lose data.
    test::write_file(note("analyst"), "# 头\n\xff\xfe\n");
    auto r = run("bot.memory_save", {{"note", "新"}}, "analyst");
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("写入专属记忆失败：")) << r.dump();
    EXPECT_EQ(test::read_file(note("analyst")), "# 头\n\xff\xfe\n");

    // Root ignores permission bits, so mode 0 would not stop the read and the check would fail for
    // the wrong reason.
    if (::geteuid() != 0) {
        test::write_file(note("analyst"), "# 头\n- [2025-01-01 00:00] 旧\n");
        ::chmod(note("analyst").c_str(), 0);
        r = run("bot.memory_save", {{"note", "新"}}, "analyst");
        ::chmod(note("analyst").c_str(), 0600);
        // The mode has been restored by now, which the test needs to read the note back.
        EXPECT_EQ(r["error"], "写入专属记忆失败：Permission denied") << r.dump();
        EXPECT_EQ(test::read_file(note("analyst")), "# 头\n- [2025-01-01 00:00] 旧\n");
    }
}

TEST(BotOpsSchemas, EightInOrderAllOffered) {
    Json schemas = bot_ops_tool_schemas();
    std::vector<std::string> names;
    for (const auto& s : schemas) names.push_back(function_name_of(s));
    // The order is part of the contract here, because the checks below pick schemas by index.
    EXPECT_EQ(names, (std::vector<std::string>{"bot_create", "bot_list", "trigger_create", "trigger_list",
                                               "bot_memory_read", "bot_memory_save", "browser_observe",
                                               "browser_act"}));
    // Compares the full text, so a change to a description or to the sorted key order shows up as
    // a failure.
    EXPECT_EQ(json::write_compact(schemas[1]),
              R"({"function":{"description":"查看当前工作站已创建的全部专岗 Bot、专属隔离目录与绑定定时任务数（bot.list）","name":"bot_list","parameters":{"properties":{},"type":"object"}},"type":"function"})");
    EXPECT_EQ(json::write_compact(schemas[5]),
              R"({"function":{"description":"向当前专岗 Bot 的专属隔离记忆追加一条持久化记录（如盯盘清单、偏好规则、阶段结论，bot.memory_save）","name":"bot_memory_save","parameters":{"properties":{"note":{"description":"要持久记住的事实或工作备忘","type":"string"}},"required":["note"],"type":"object"}},"type":"function"})");
    // browser_observe has no mandatory argument, but the key is still present, as an empty array.
    EXPECT_EQ(schemas[6]["function"]["parameters"]["required"], Json::array());
    EXPECT_EQ(json::write_compact(schemas[0]["function"]["parameters"]["required"]), R"(["name","domain","soul"])");
    std::vector<std::string> keys;
    for (const auto& [k, v] : schemas[7]["function"]["parameters"]["properties"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "inputValue", "markId", "url"}));
    EXPECT_EQ(schemas[7]["function"]["parameters"]["properties"]["markId"]["type"], "integer");

    std::vector<std::string> offered;
    auto catalog = build_tool_catalog({.domain = "", .user_text = ""});
    // A tool may be offered at once or deferred. Either list counts, as long as each of the eight
    // names is in one of them.
    for (const auto* list : {&catalog.active, &catalog.deferred})
        for (const auto& s : *list) offered.push_back(function_name_of(s));
    for (const auto& name : names) EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
}

TEST(BotOpsBrowser, ElementLinesForTheModel) {
    using automation::SomElement;
    // The prefix is 20 characters, so the link has 60. The line keeps the first 42: the prefix and
    // 22 of the letters.
    const std::string long_href = "https://example.com/" + std::string(40, 'p');
    struct Case {
        // Pins the rules one by one: a type equal to the tag is not repeated, blank text falls
        // back to the next field, a link is added to a short label but not to one of 24 bytes, and
        // 40 letters of text are cut to 36.
        SomElement element;
        std::string line;
    } cases[] = {
        {{1, "button", "button", " 提交 ", "", "", 0, 0, 0, 0}, "[#1 button] 提交"},
        {{2, "a", "", "首页", "", "/index.html", 0, 0, 0, 0}, "[#2 a] 首页 (/index.html)"},
        {{3, "input", "text", "  ", " 搜索 ", "", 0, 0, 0, 0}, "[#3 input/text] 搜索"},
        {{4, "a", "", "twenty-four-bytes-label!", "", "/x", 0, 0, 0, 0}, "[#4 a] twenty-four-bytes-label!"},
        {{5, "a", "", "ok", "", long_href, 0, 0, 0, 0}, "[#5 a] ok (" + long_href.substr(0, 42) + ")"},
        {{6, "div", "", std::string(40, 'x'), "", "", 0, 0, 0, 0}, "[#6 div] " + std::string(36, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(som_element_lines({c.element}), std::vector<std::string>{c.line});
    // One element more than the limit: 51 go in and 50 lines come out.
    EXPECT_EQ(som_element_lines(std::vector<SomElement>(51, cases[0].element)).size(), 50u);
}

TEST(BotOpsBrowser, RefusalsAreTheToolsError) {
    test::CommandHarness h;
    // Calls the bot tools directly, without the general dispatcher, so the error is checked as the
    // tool itself returns it.
    auto run = [&](const char* name, Json args) {
        return execute_bot_ops_tool(name, args, "engineer", h.data_dir(), &h.state());
    };
    // No markId is passed, and a missing one is refused like one outside the range.
    EXPECT_EQ(run("browser.act", {{"action", "click"}})["error"], "markId 必须在 1~60 之间");
    EXPECT_EQ(run("browser.observe", {{"url", "ftp://x"}})["error"], "仅支持 http:// 或 https:// 页面地址");
    // Loopback is no address a model may open; the guard answers first.
    auto loopback = run("browser.observe", {{"url", "http://127.0.0.1:9/"}});
    EXPECT_EQ(loopback["ok"], false);
    // Pins only which message it is not: a URL was given, so the answer may not be the one that
    // asks for a first address.
    EXPECT_NE(loopback["error"], "当前尚未打开任何受控浏览器页面，请首次调用时传入公网 http:// 或 https:// 网址");
}
