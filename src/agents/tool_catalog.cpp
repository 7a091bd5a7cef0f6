/*
 * Builds the function schemas offered to the model and decides which of them it sees at once.
 * build_tool_catalog gathers the program's own tools and the enabled connectors, puts core tools
 * in the active list, and ranks the rest by how well name and description match the user's text
 * and the bot's domain. The best twelve become active and the others are deferred.
 * run_tools_search later scores the deferred tools against a query with the same tokenizer and
 * scorer, and moves matches into the active list of the same ToolCatalog, so a tool sits in one
 * list at a time.
 */
#include "agents/tool_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "agents/bot_ops.hpp"
#include "agents/tool_names.hpp"
#include "automation/gui_tools.hpp"
#include "chat/hygiene.hpp"
#include "office/office_tools.hpp"
#include "tools/builtin_tools.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::agents {

namespace {

constexpr size_t kRankedPlaces = 12;
constexpr size_t kSearchMaxLimit = 10;
constexpr uint64_t kSearchDefaultTopK = 6;
constexpr size_t kAlreadyActiveKept = 8;

// Own tools whose executors have not landed in this build: never offered, so a
// model cannot be invited to call what would only fail.
const std::unordered_set<std::string_view>& unavailable_own_tools() {
    // Entries are compared with function_name_of, so they need the underscore form, such as
    // sandbox_exec. While the set is empty, every schema passes.
    static const std::unordered_set<std::string_view> s;
    return s;
}

// An empty description leaves the key out rather than sending an empty string.
Json prop(std::string_view type, std::string_view description = {}) {
    Json p = Json::object();
    if (!description.empty()) p["description"] = description;
    p["type"] = type;
    return p;
}

// Leaves out "required" when nothing is required. Names listed there must match keys in props,
// which is not checked.
Json params(std::vector<std::pair<std::string, Json>> props, std::vector<std::string> required) {
    Json p = Json::object();
    Json properties = Json::object();
    for (auto& [k, v] : props) properties[k] = std::move(v);
    p["properties"] = std::move(properties);
    if (!required.empty()) p["required"] = required;
    p["type"] = "object";
    return json::sorted(std::move(p));
}

// Returns an empty string for a missing key or another type, so malformed connector schemas score
// low instead of throwing.
std::string text_at(const Json& v, const char* key) {
    return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>()
                                                                   : std::string();
}

std::string description_of(const Json& schema) {
    const Json* f = schema.is_object() && schema.contains("function") ? &schema["function"] : nullptr;
    return f ? text_at(*f, "description") : std::string();
}

// Changes only A to Z; bytes of multi-byte UTF-8 characters pass through unchanged, so Chinese
// text stays intact.
std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Positions of `pool` sorted by score, highest first, ties in pool order.
std::vector<size_t> rank(const std::vector<double>& scores) {
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    // The sort has to be stable: with equal scores, as when there are no search terms, tools keep
    // their given order and the same input yields the same catalog.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    return order;
}

}  // namespace

// The name is the underscore form the model calls; canonical_tool_name turns it into the form that
// policies are matched against.
Json function_schema(std::string_view name, std::string_view description, Json parameters) {
    Json f = Json::object();
    f["description"] = description;
    f["name"] = name;
    f["parameters"] = std::move(parameters);
    Json s = Json::object();
    s["function"] = std::move(f);
    s["type"] = "function";
    return s;
}

Json empty_object_schema() {
    return Json::object({{"type", "object"}, {"properties", Json::object()}});
}

// An empty required list means the model may leave out every argument: workspace_list_files works
// this way, and teach_run_task takes either an id or a name.
Json bot_tool_schemas() {
    Json list = Json::array();
    list.push_back(function_schema("memory_recall", "检索白盒 Markdown 记忆与旧版历史记忆（memory.recall）",
                                   params({{"query", prop("string")}, {"topK", prop("integer")}}, {"query"})));
    list.push_back(function_schema("memory_save", "将重要结论写入今日白盒情景记忆（memory.save）",
                                   params({{"text", prop("string")}, {"tag", prop("string")}}, {"text"})));
    list.push_back(function_schema("workspace_list_files", "列出当前工作区目录文件（workspace.list_files）",
                                   params({{"path", prop("string")}}, {})));
    list.push_back(function_schema("workspace_read_file", "读取工作区内文件内容（workspace.read_file）",
                                   params({{"path", prop("string")}}, {"path"})));
    list.push_back(function_schema(
        "workspace_write_file", "写入工作区文件，受目录越界与 auto_review 风控保护（workspace.write_file）",
        params({{"path", prop("string")}, {"content", prop("string")}}, {"path", "content"})));
    list.push_back(function_schema(
        "workspace_search_code", "原生 Qenta 极速代码关键词搜索（workspace.search_code）",
        params({{"query", prop("string")}, {"maxResults", prop("integer")}}, {"query"})));
    // The sandbox here is bubblewrap, so the description names it.
    list.push_back(function_schema(
        "sandbox_exec", "在 bubblewrap 沙箱内执行命令（sandbox.exec）",
        params({{"command", prop("string")}, {"timeoutMs", prop("integer")}}, {"command"})));
    list.push_back(function_schema(
        "teach_run_task",
        "在独立隔离的受控浏览器（CDP）中回放已录制的 Teach-a-Task 网页任务（teach.run_task，默认受人工审批策略管控）",
        params({{"taskId", prop("string", "已录制任务 ID")},
                {"taskName", prop("string", "或按任务名称匹配")}},
               {})));
    return list;
}

Json workspace_apply_patch_schema() {
    return function_schema(
        "workspace_apply_patch",
        "对工作区文件执行精准局部模糊补丁（workspace.apply_patch，支持 *** Update File / Add File / "
        "Delete File，改前自动生成时间旅行回滚检查点）",
        params({{"patchText",
                 prop("string", "多文件局部补丁文本（*** Add File / *** Update File / *** Delete File 段落与 @@ 块）")}},
               {"patchText"}));
}

Json table_query_sql_schema() {
    return function_schema(
        "table_query_sql",
        "对用户拖入的 Excel/CSV 大表格执行只读 SQLite SQL 精确统计查询（SELECT/GROUP BY/SUM/AVG/ORDER BY），零幻觉",
        params({{"sql", prop("string", "单条只读 SQLite SELECT 或 PRAGMA table_list 语句")}}, {"sql"}));
}

Json ocr_read_image_schema() {
    return function_schema(
        "ocr_read_image",
        "使用 Tesseract 离线 OCR 引擎提取工作区图片/截图中的中英文文字（ocr.read_image，100% 离线零模型费用）",
        params({{"path", prop("string", "工作区图片相对路径（如 exports/gui-captures/screen.png）")}},
               {"path"}));
}

Json tools_search_schema() {
    return function_schema(
        "tools_search",
        "按需动态检索更多已安装的 MCP 服务器与自定义 HTTP API 工具（tools.search），返回匹配工具并在下一轮自动解锁调用权",
        params({{"query", prop("string", "要查找的能力关键词（如 飞书、订单、数据库、发票）")},
                {"topK", prop("integer", "返回数量（默认 6）")}},
               {"query"}));
}

// The call name is built from the server's id, while the display name appears only in the
// description, so renaming a server does not change its tools' names. An input schema that is not
// an object is replaced by an empty one.
Json mcp_tool_schema(const McpServerConfig& server, const McpToolSpec& tool) {
    return function_schema(mcp_function_name(server.id, tool.name),
                           fmt::format("[MCP:{}] {}", server.name, tool.description),
                           tool.input_schema.is_object() ? tool.input_schema : empty_object_schema());
}

Json http_tool_schema(const HttpToolSpec& spec) {
    // Only the host goes into the description, not the path or query of the configured address. An
    // address that does not parse shows "api" instead.
    auto endpoint = tools::parse_endpoint_url(spec.url);
    const std::string host = endpoint ? endpoint->host : "api";
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& p : spec.params) {
        // Each parameter is declared as a string, and its name stands in for a missing
        // description.
        properties[p.name] = prop("string", p.description.empty() ? p.name : p.description);
        if (p.required) required.push_back(p.name);
    }
    Json parameters = Json::object();
    parameters["properties"] = json::sorted(std::move(properties));
    parameters["required"] = std::move(required);
    parameters["type"] = "object";
    return function_schema(spec.name,
                           fmt::format("{} ({} {} · 用户自定义 HTTP API)", spec.description,
                                       spec.method, host),
                           std::move(parameters));
}

std::string function_name_of(const Json& schema) {
    if (!schema.is_object() || !schema.contains("function")) return {};
    return text_at(schema["function"], "name");
}

// Splits text into lower-case ASCII words of two or more characters, single ideographs and pairs
// of ideographs. "Excel 表格" gives excel, 表, 格 and 表格, and web_search gives web and search because
// the underscore ends a word. Repeated terms are kept and weigh more in the score.
std::vector<std::string> tokenize_query(std::string_view text) {
    auto lower = util::to_lower_unicode(text);
    std::vector<std::string> terms, ideographs;
    std::string word;
    size_t word_chars = 0;
    auto end_word = [&] {
        // One-character words are dropped, as a lone letter would be found in nearly every tool
        // name.
        if (word_chars >= 2) terms.push_back(word);
        word.clear();
        word_chars = 0;
    };
    for (size_t i = 0; i < lower.size();) {
        unsigned char c = static_cast<unsigned char>(lower[i]);
        // Takes the character length from the UTF-8 lead byte; a stray continuation byte counts as
        // 1 so the loop still moves on.
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Cuts the length for a character truncated at the end of the text. The three-byte branch
        // below then reads lower[i + 2] only when it exists.
        len = std::min(len, lower.size() - i);
        if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            word.push_back(static_cast<char>(c));
            ++word_chars;
        } else {
            end_word();
            if (len == 3) {
                uint32_t cp = ((c & 0x0F) << 12) | ((lower[i + 1] & 0x3F) << 6) | (lower[i + 2] & 0x3F);
                // Only the range U+4E00 to U+9FFF becomes terms; other three-byte characters, such
                // as full-width punctuation, just end the current word.
                if (cp >= 0x4E00 && cp <= 0x9FFF) {
                    std::string ch = lower.substr(i, 3);
                    terms.push_back(ch);
                    ideographs.push_back(ch);
                }
            }
        }
        i += len;
    }
    end_word();
    // Pairs come from the collected ideographs in order, whatever stood between them in the text.
    // Writing i + 1 < size() avoids the unsigned underflow that size() - 1 would have on an empty
    // list.
    for (size_t i = 0; i + 1 < ideographs.size(); ++i) terms.push_back(ideographs[i] + ideographs[i + 1]);
    return terms;
}

// A term found in the name adds 3.0, one found only in the description 1.2, and neither adds
// nothing. The terms excel, 表, 格 and 表格 all occur only in the description of table_query_sql,
// giving 4.8.
double tool_similarity_score(const std::vector<std::string>& terms, const Json& schema) {
    if (terms.empty()) return 0;
    auto name = ascii_lower(function_name_of(schema));
    auto text = name + " " + ascii_lower(description_of(schema));
    // The 0.5 head start is smaller than any single hit, so among otherwise equal tools it puts
    // these first without outranking a better match.
    static const std::unordered_set<std::string_view> kHead = {
        "cli_probe", "web_search", "bot_create", "web_read_url", "trigger_create",
        "weather_current", "browser_observe"};
    double score = kHead.contains(name) ? 0.5 : 0.0;
    for (const auto& t : terms) {
        if (name.find(t) != std::string::npos)
            score += 3.0;
        else if (text.find(t) != std::string::npos)
            score += 1.2;
    }
    return score;
}

ToolCatalog build_tool_catalog(const CatalogInput& in) {
    std::vector<Json> own;
    // These schemas and the patch tool go straight to the active list, without ranking or an
    // is_core_tool check.
    for (auto& s : bot_tool_schemas())
        if (!unavailable_own_tools().contains(function_name_of(s))) own.push_back(s);
    own.push_back(workspace_apply_patch_schema());

    // Candidates whose owners are part of this build.
    std::vector<Json> candidates;
    for (auto& s : tools::builtin_tool_schemas()) candidates.push_back(std::move(s));
    candidates.push_back(table_query_sql_schema());
    // Availability is asked by canonical name, while the schema carries the function name, hence
    // the conversion.
    for (auto& s : bot_ops_tool_schemas())
        if (bot_ops_tool_available(canonical_tool_name(function_name_of(s)))) candidates.push_back(std::move(s));
    candidates.push_back(chat::present_choices_schema());
    candidates.push_back(ocr_read_image_schema());
    for (auto& s : office::office_tool_schemas()) candidates.push_back(std::move(s));

    for (auto& s : automation::gui_tool_schemas()) candidates.push_back(std::move(s));

    std::vector<Json> connectors;
    if (in.mcp_servers)
        for (const auto& server : *in.mcp_servers)
            if (server.enabled)
                for (const auto& tool : server.tools) connectors.push_back(mcp_tool_schema(server, tool));
    if (in.http_tools)
        for (const auto& spec : *in.http_tools)
            if (spec.enabled) connectors.push_back(http_tool_schema(spec));
    // The allowed list narrows connectors only; the program's own tools are not filtered by it. A
    // null list and an empty one both mean no restriction.
    if (in.allowed_tools && !in.allowed_tools->empty()) {
        std::erase_if(connectors, [&](const Json& s) {
            auto name = canonical_tool_name(function_name_of(s));
            return std::none_of(in.allowed_tools->begin(), in.allowed_tools->end(),
                                [&](const std::string& p) { return policy_pattern_matches(p, name); });
        });
    }
    for (auto& c : connectors) candidates.push_back(std::move(c));

    std::vector<Json> pool;
    for (auto& c : candidates) {
        // Core tools are active whatever the user wrote; only the remainder competes for the
        // ranked places.
        if (is_core_tool(canonical_tool_name(function_name_of(c))))
            own.push_back(std::move(c));
        else
            pool.push_back(std::move(c));
    }

    // The domain is scored along with the message, so a short message still favours tools that fit
    // the bot's job.
    auto terms = tokenize_query(fmt::format("{} {}", in.user_text, in.domain));
    std::vector<double> scores;
    for (const auto& s : pool) scores.push_back(tool_similarity_score(terms, s));
    auto order = rank(scores);

    ToolCatalog cat;
    cat.active = std::move(own);
    // Added outside the ranking so that the model can always reach the deferred tools.
    cat.active.push_back(tools_search_schema());
    // With 20 tools in the pool, the 12 best become active and 8 are deferred, both in rank order.
    for (size_t i = 0; i < order.size(); ++i)
        (i < kRankedPlaces ? cat.active : cat.deferred).push_back(pool[order[i]]);
    return cat;
}

// Changes the catalog: matches leave deferred for good and join active, so the caller has to offer
// the updated active list on the next turn for them to be callable.
Json run_tools_search(const Json& args, ToolCatalog& catalog) {
    std::string query;
    uint64_t top_k = kSearchDefaultTopK;
    if (args.is_object()) {
        query = text_at(args, "query");
        // A signed value is accepted only when it is not negative; a negative number, a fraction
        // or a string leaves the default of 6.
        if (args.contains("topK") && args["topK"].is_number_unsigned())
            top_k = args["topK"].get<uint64_t>();
        else if (args.contains("topK") && args["topK"].is_number_integer() &&
                 args["topK"].get<int64_t>() >= 0)
            top_k = static_cast<uint64_t>(args["topK"].get<int64_t>());
    }
    // Clamps to 1..10: a topK of 0 gives 1 and 50 gives 10.
    size_t limit = top_k == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(top_k, kSearchMaxLimit));
    auto terms = tokenize_query(query);

    std::vector<double> scores;
    for (const auto& s : catalog.deferred) scores.push_back(tool_similarity_score(terms, s));
    std::vector<size_t> chosen_order;
    // Takes the best positive scores up to the limit. A query that yields no terms scores every
    // tool 0 and unlocks nothing.
    for (size_t i : rank(scores))
        if (scores[i] > 0 && chosen_order.size() < limit) chosen_order.push_back(i);
    std::unordered_set<size_t> chosen(chosen_order.begin(), chosen_order.end());

    Json unlocked = Json::array();
    std::vector<Json> kept;
    // Walks the deferred list in its own order, so unlocked tools are reported and activated in
    // that order rather than by the new scores.
    for (size_t i = 0; i < catalog.deferred.size(); ++i) {
        auto& s = catalog.deferred[i];
        if (chosen.contains(i)) {
            Json entry = Json::object();
            entry["description"] = description_of(s);
            entry["name"] = function_name_of(s);
            unlocked.push_back(std::move(entry));
            // Moves the schema out, so the entry above has to read its name and description first.
            catalog.active.push_back(std::move(s));
        } else {
            kept.push_back(std::move(s));
        }
    }
    catalog.deferred = std::move(kept);

    Json matches = Json::array();
    for (const auto& s : catalog.active) {
        // Reports the first eight matches in list order, not the eight best, which keeps the reply
        // short.
        if (matches.size() >= kAlreadyActiveKept) break;
        auto name = function_name_of(s);
        // Leaves out tools_search itself, since the model has just called it.
        if (name != "tools_search" && tool_similarity_score(terms, s) > 0) matches.push_back(name);
    }
    Json result = Json::object();
    result["alreadyActiveMatches"] = std::move(matches);
    result["ok"] = true;
    result["query"] = query;
    // Counted after the move, so it tells the model how many tools a further search could still
    // unlock.
    result["remainingCatalogCount"] = catalog.deferred.size();
    result["unlockedTools"] = std::move(unlocked);
    return result;
}

}  // namespace tq::agents
