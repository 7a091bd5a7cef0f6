#include <gtest/gtest.h>

#include "agents/tool_catalog.hpp"
#include "automation/gui_tools.hpp"
#include "tools/builtin_tools.hpp"
#include "util/json.hpp"

using namespace tq;
using namespace tq::agents;
using json::Json;

namespace {

std::vector<std::string> names(const std::vector<Json>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(function_name_of(s));
    return out;
}

McpServerConfig server(std::string id, bool enabled, std::vector<std::string> tools) {
    McpServerConfig s;
    s.id = id;
    s.name = "Srv " + id;
    s.enabled = enabled;
    for (auto& t : tools) s.tools.push_back({t, "does " + t, Json()});
    return s;
}

}  // namespace

TEST(OwnToolSchemas, GoldenForms) {
    auto list = bot_tool_schemas();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(json::write_compact(list[0]),
              R"({"function":{"description":"检索白盒 Markdown 记忆与旧版历史记忆（memory.recall）","name":"memory_recall","parameters":{"properties":{"query":{"type":"string"},"topK":{"type":"integer"}},"required":["query"],"type":"object"}},"type":"function"})");
    EXPECT_EQ(json::write_compact(list[4]["function"]["parameters"]),
              R"({"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"})");
    EXPECT_EQ(json::write_compact(list[7]),
              R"({"function":{"description":"在独立隔离的受控浏览器（CDP）中回放已录制的 Teach-a-Task 网页任务（teach.run_task，默认受人工审批策略管控）","name":"teach_run_task","parameters":{"properties":{"taskId":{"description":"已录制任务 ID","type":"string"},"taskName":{"description":"或按任务名称匹配","type":"string"}},"type":"object"}},"type":"function"})");
    EXPECT_FALSE(list[2]["function"]["parameters"].contains("required"));
}

TEST(ConnectorSchemas, McpAndHttpForms) {
    auto s = server("mcp-9", true, {"read-file"});
    auto schema = mcp_tool_schema(s, s.tools[0]);
    EXPECT_EQ(function_name_of(schema), "mcp__mcp_9__read_file");
    EXPECT_EQ(schema["function"]["description"], "[MCP:Srv mcp-9] does read-file");
    EXPECT_EQ(schema["function"]["parameters"], empty_object_schema());

    HttpToolSpec spec;
    spec.name = "http_w";
    spec.description = "天气";
    spec.url = "not a url";
    spec.params = {{"city", "query", "", true}, {"unit", "query", "单位", false}};
    auto h = http_tool_schema(spec);
    EXPECT_EQ(h["function"]["description"], "天气 (GET api · 用户自定义 HTTP API)");
    EXPECT_EQ(json::write_compact(h["function"]["parameters"]),
              R"({"properties":{"city":{"description":"city","type":"string"},"unit":{"description":"单位","type":"string"}},"required":["city"],"type":"object"})");
    spec.url = "https://API.Example.com/v1";
    EXPECT_EQ(http_tool_schema(spec)["function"]["description"], "天气 (GET api.example.com · 用户自定义 HTTP API)");
    // The host as the URL policy reads it: IPv6 in brackets, canonical.
    spec.url = "https://[0:0::1]:8443/v1";
    EXPECT_EQ(http_tool_schema(spec)["function"]["description"], "天气 (GET [::1] · 用户自定义 HTTP API)");
}

TEST(ToolSearch, Tokenizer) {
    EXPECT_EQ(tokenize_query("查天气 weather in Beijing"),
              (std::vector<std::string>{"查", "天", "气", "weather", "in", "beijing", "查天", "天气"}));
    EXPECT_TRUE(tokenize_query("a b, c! d").empty());
}

TEST(ToolSearch, ScoreCountsNameAndDescriptionHits) {
    auto s = function_schema("weather_now", "Current weather report", Json::object());
    EXPECT_DOUBLE_EQ(tool_similarity_score({}, s), 0.0);
    EXPECT_DOUBLE_EQ(tool_similarity_score({"weather"}, s), 3.0);
    EXPECT_DOUBLE_EQ(tool_similarity_score({"report", "report"}, s), 2.4);
    auto head = function_schema("weather_current", "", Json::object());
    EXPECT_DOUBLE_EQ(tool_similarity_score({"zzz"}, head), 0.5);
}

TEST(ToolCatalog, FixedPartThenSearchThenRankedConnectors) {
    std::vector<McpServerConfig> servers = {server("a", true, {}), server("b", false, {"x1"})};
    for (int i = 0; i < 14; ++i) servers[0].tools.push_back({"tool" + std::to_string(i), "", Json()});
    servers[0].tools.push_back({"invoice_lookup", "发票查询", Json()});
    std::vector<HttpToolSpec> http(1);
    http[0].name = "http_off";
    http[0].enabled = false;
    std::vector<std::string> allowed;
    auto cat = build_tool_catalog({.domain = "财务", .allowed_tools = &allowed, .user_text = "发票",
                                   .mcp_servers = &servers, .http_tools = &http});
    auto active = names(cat.active);
    // The own tools, the patch tool, the core built-in and office tools,
    // then tools_search.
    std::vector<std::string> head = {"memory_recall", "memory_save", "workspace_list_files",
                                     "workspace_read_file", "workspace_write_file",
                                     "workspace_search_code", "sandbox_exec", "teach_run_task",
                                     "workspace_apply_patch",
                                     "cli_probe", "web_read_url", "web_search", "bot_create",
                                     "trigger_create", "browser_observe", "browser_act", "office_read_document",
                                     "office_summarize_docs", "office_export_docx", "office_export_xlsx",
                                     "office_export_pptx", "gui_observe_screen", "gui_click", "tools_search"};
    ASSERT_GE(active.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(active.begin(), active.begin() + head.size()), head);
    // The best match leads the ranked part; twelve places, the rest deferred.
    EXPECT_EQ(active[head.size()], "mcp__a__invoice_lookup");
    EXPECT_EQ(active.size(), head.size() + 12);
    // The pool: nine built-in lookups, media_ffmpeg, git_status,
    // table_query_sql, four of the bots' own tools, present_choices,
    // ocr_read_image, office_pack_zip, three GUI tools and fifteen MCP tools.
    EXPECT_EQ(cat.deferred.size(), 37u - 12u);

    std::vector<std::string> only_http = {"http_*"};
    auto narrowed = build_tool_catalog({.domain = "", .allowed_tools = &only_http, .user_text = "",
                                        .mcp_servers = &servers, .http_tools = &http});
    for (const auto& n : names(narrowed.active)) EXPECT_FALSE(n.starts_with("mcp__")) << n;
    for (const auto& n : names(narrowed.deferred)) EXPECT_FALSE(n.starts_with("mcp__")) << n;
}

TEST(ToolCatalog, TableQueryIsRankedRightAfterTheBuiltInLookups) {
    // With nothing to rank by, the pool keeps the order of its candidates.
    std::vector<std::string> allowed;
    auto cat = build_tool_catalog({.domain = "", .allowed_tools = &allowed, .user_text = ""});
    auto all = names(cat.active);
    for (const auto& s : cat.deferred) all.push_back(function_name_of(s));
    auto at = std::find(all.begin(), all.end(), "table_query_sql");
    ASSERT_NE(at, all.end());
    EXPECT_GT(at - std::find(all.begin(), all.end(), "tools_search"), 1) << "not a core tool";
    for (const auto& b : tools::builtin_tool_schemas())
        EXPECT_LT(std::find(all.begin(), all.end(), function_name_of(b)), at) << function_name_of(b);
    const auto choices = std::find(all.begin(), all.end(), "present_choices");
    EXPECT_GT(choices, at);
    ASSERT_NE(choices, all.end());
    EXPECT_EQ(*(choices + 1), "ocr_read_image");
    // The one office tool that is not core follows the image reader.
    EXPECT_EQ(*(choices + 2), "office_pack_zip");
    EXPECT_EQ(json::write_compact(*std::find_if(cat.active.begin(), cat.active.end(), [](const Json& s) {
                  return function_name_of(s) == "table_query_sql";
              })),
              json::write_compact(table_query_sql_schema()));
}

TEST(ToolSearch, UnlocksDeferredMatchesInDeferredOrder) {
    ToolCatalog cat;
    cat.active = {function_schema("tools_search", "", Json::object()),
                  function_schema("order_list", "", Json::object())};
    cat.deferred = {function_schema("a_other", "", Json::object()),
                    function_schema("b_order_get", "order", Json::object()),
                    function_schema("c_order_order", "", Json::object())};
    auto r = run_tools_search({{"query", "order"}, {"topK", 0}}, cat);
    // topK 0 unlocks one: the best scoring (both score 3; the first in deferred order).
    EXPECT_EQ(json::write_compact(r),
              R"({"alreadyActiveMatches":["order_list","b_order_get"],"ok":true,"query":"order","remainingCatalogCount":2,"unlockedTools":[{"description":"order","name":"b_order_get"}]})");
    EXPECT_EQ(function_name_of(cat.active.back()), "b_order_get");

    auto again = run_tools_search({{"query", "order"}, {"topK", "x"}}, cat);
    EXPECT_EQ(again["unlockedTools"].size(), 1u);
    EXPECT_EQ(again["remainingCatalogCount"], 1);
    auto none = run_tools_search(Json::array(), cat);
    EXPECT_EQ(none["unlockedTools"], Json::array());
    EXPECT_EQ(none["alreadyActiveMatches"], Json::array());
    EXPECT_EQ(none["remainingCatalogCount"], 1);
}

TEST(ToolCatalog, GuiToolsAreTheLastFixedCandidates) {
    std::vector<McpServerConfig> servers = {server("a", true, {"lookup"})};
    std::vector<std::string> allowed;
    auto cat = build_tool_catalog({.domain = "", .allowed_tools = &allowed, .user_text = "", .mcp_servers = &servers});
    auto active = names(cat.active);
    const auto search = std::find(active.begin(), active.end(), "tools_search");
    ASSERT_NE(search, active.end());
    EXPECT_EQ(std::vector<std::string>(search - 2, search), (std::vector<std::string>{"gui_observe_screen", "gui_click"}));
    // With nothing to rank by, the pool keeps its candidates' order.
    auto all = active;
    for (const auto& s : cat.deferred) all.push_back(function_name_of(s));
    const auto ocr = std::find(all.begin(), all.end(), "ocr_read_image");
    const auto typing = std::find(all.begin(), all.end(), "gui_type_text");
    ASSERT_NE(typing, all.end());
    EXPECT_GT(typing, ocr);
    EXPECT_EQ(std::vector<std::string>(typing, typing + 4),
              (std::vector<std::string>{"gui_type_text", "gui_keypress", "gui_scroll", "mcp__a__lookup"}));
}

TEST(OwnToolSchemas, GuiGoldenForms) {
    auto list = automation::gui_tool_schemas();
    ASSERT_EQ(list.size(), 5u);
    const char* golden[] = {
        R"({"function":{"description":"只读观测当前 Linux (X11) 桌面活动窗口、可见窗口列表、前景控件树并可选截取桌面快照（gui.observe_screen，G0 只读安全）","name":"gui_observe_screen","parameters":{"properties":{"captureScreenshot":{"description":"是否同时保存当前屏幕快照到工作区 exports/gui-captures/","type":"boolean"}},"type":"object"}},"type":"function"})",
        R"({"function":{"description":"按前景控件标题或精确屏幕坐标执行桌面鼠标点击（gui.click，G2 风险，默认需人工审批）","name":"gui_click","parameters":{"properties":{"controlTitle":{"description":"目标控件或按钮文字（优先匹配）","type":"string"},"doubleClick":{"type":"boolean"},"x":{"description":"屏幕 X 坐标（可选回退）","type":"integer"},"y":{"description":"屏幕 Y 坐标（可选回退）","type":"integer"}},"type":"object"}},"type":"function"})",
        R"({"function":{"description":"向当前活动桌面窗口输入 Unicode 文本（支持中英文，gui.type_text，G2 风险，默认需人工审批）","name":"gui_type_text","parameters":{"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"}},"type":"function"})",
        R"({"function":{"description":"向当前活动桌面窗口发送快捷键或功能键（如 Ctrl+S、Enter、Escape、Alt+Tab，gui.keypress，G2 风险）","name":"gui_keypress","parameters":{"properties":{"keys":{"type":"string"}},"required":["keys"],"type":"object"}},"type":"function"})",
        R"({"function":{"description":"在当前鼠标位置向上或向下滚动鼠标滚轮（gui.scroll，delta 正数向上、负数向下）","name":"gui_scroll","parameters":{"properties":{"delta":{"description":"滚动格数，如 -3 向下滚 3 格，3 向上滚 3 格","type":"integer"}},"required":["delta"],"type":"object"}},"type":"function"})",
    };
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(json::write_compact(list[i]), golden[i]) << i;
}
