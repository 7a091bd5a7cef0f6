/*
 * Carries out one tool call and turns the outcome into a JSON answer. A call enters at
 * execute_agent_tool, which takes a turn at the restore gate when the tool writes, and goes on to
 * run_agent_tool, which offers the name to one owner after another. What no owner claims ends in
 * execute_workspace_tool, whose last line is the unknown-tool answer. Nothing is kept here between
 * calls: stores, paths and the run's copies come in through ToolContext.
 */
#include "agents/tool_dispatch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "automation/gui_tools.hpp"
#include "automation/local_ocr.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/workspace_path.hpp"
#include "knowledge/rsi_ledger.hpp"
#include "mcp/agent_route.hpp"
#include "memory/episodic_log.hpp"
#include "memory/memory_store.hpp"
#include "memory/recall.hpp"
#include "office/office_tools.hpp"
#include "office/table_query.hpp"
#include "agents/bot_ops.hpp"
#include "agents/tool_names.hpp"
#include "automation/teach.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/http_tool_exec.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/file_io.hpp"
#include "workspace/patch.hpp"
#include "workspace/sandbox.hpp"
#include "workspace/workspace_files.hpp"

namespace tq::agents {

namespace fs = std::filesystem;

namespace {

// A file above this size is refused outright, while a smaller one is cut to kReadMaxChars
// characters and the answer carries no sign of the cut. 2'097'152 is 2 * 1024 * 1024, the 2MB of
// the error text.
constexpr uint64_t kReadMaxBytes = 2'097'152;
constexpr size_t kReadMaxChars = 32'000;
constexpr size_t kStdoutBudget = 4000;
constexpr size_t kStderrBudget = 2000;

// A missing key, a value of another type and args that are no object all give the fallback, not an
// error. A present but empty text is kept: {"path": ""} yields "" and not the default ".".
std::string text_arg(const Json& args, const char* key, std::string_view fallback = {}) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::string(fallback);
}

// Non-negative integers only; fractions, exponents and texts give the default.
uint64_t uint_arg(const Json& args, const char* key, uint64_t fallback) {
    if (!args.is_object() || !args.contains(key)) return fallback;
    const auto& v = args[key];
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // A non-negative value may be stored as signed. Testing the sign before the cast keeps -1 from
    // turning into 18446744073709551615; it gives the fallback instead.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return fallback;
}

Json ok_object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json r = Json::object();
    r["ok"] = true;
    for (const auto& [k, v] : members) r[k] = v;
    return json::sorted(std::move(r));
}

// The steps after the open work on the descriptor, so the size check and the read see the same
// file even if the path is replaced meanwhile.
Json read_file_tool(const fs::path& root, const std::string& path) {
    auto ws = core::WorkspaceRoot::open(root);
    if (!ws) return tool_error(ws.error());
    auto fd = ws->open_file(path);
    if (!fd) {
        if (fd.error().refusal.empty() && core::names_no_file(fd.error()))
            return tool_error("文件不存在");
        return tool_error(core::fs_error_text(fd.error(), "读取文件失败: {}"));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return tool_error(workspace::system_error_text(errno));
    if (static_cast<uint64_t>(st.st_size) > kReadMaxBytes)
        return tool_error("文件超过 2MB 预览上限");
    // The file can grow after fstat, so the read has its own cap and over_cap is tested as well.
    auto read = core::read_fd_capped(fd->get(), kReadMaxBytes);
    if (!read) return tool_error(fmt::format("读取文件失败: {}", workspace::system_error_text(read.error())));
    if (read->over_cap) return tool_error("文件超过 2MB 预览上限");
    const std::string* bytes = &read->bytes;
    // Runs on the whole file before the cut, so one bad byte behind the first 32,000 characters
    // still refuses it.
    if (!util::is_valid_utf8(*bytes))
        return tool_error("读取文件失败: stream did not contain valid UTF-8");
    auto content = core::redact_secrets(util::take_chars(*bytes, kReadMaxChars));
    return ok_object({{"path", path}, {"content", content}});
}

// Without a store the answer is ok with no hits, where memory.save answers an error because
// nothing would be kept.
Json memory_recall_tool(memory::MemoryStore* store, const Json& args) {
    Json hits = Json::array();
    if (store) {
        auto top_k = uint_arg(args, "topK", 5);
        // The minimum is taken in 64 bits before narrowing; a cast first would turn 4294967297
        // into 1.
        auto clamped = static_cast<uint32_t>(std::min<uint64_t>(top_k, memory::kMaxRecallHits));
        for (const auto& hit : memory::hybrid_recall(*store, text_arg(args, "query"), clamped))
            hits.push_back(json::sorted(memory::serialize_recall_hit(hit)));
    }
    return ok_object({{"hits", hits}});
}

Json sandbox_tool(const fs::path& root, const fs::path& data_dir, const Json& args) {
    auto result = workspace::run_sandboxed_command(text_arg(args, "command"), root,
                                                   uint_arg(args, "timeoutMs", 10000),
                                                   workspace::default_sandbox_fences(data_dir));
    result.stdout_text = workspace::compress_command_output(result.stdout_text, kStdoutBudget);
    result.stderr_text = workspace::compress_command_output(result.stderr_text, kStderrBudget);
    Json j;
    workspace::to_json(j, result);
    return json::sorted(std::move(j));
}

}  // namespace

Json tool_error(std::string_view text) {
    Json r = Json::object();
    r["error"] = text;
    r["ok"] = false;
    return r;
}

// Names are compared exactly, so only the dotted form is known here: workspace_read_file gets the
// unknown-tool answer. The restore gate is taken in execute_agent_tool, so a direct caller of the
// writing tools has to see to that itself.
Json execute_workspace_tool(std::string_view name, const Json& args, const fs::path& root,
                            const fs::path& data_dir, memory::MemoryStore* memory) {
    if (name == "workspace.list_files") {
        auto entries = workspace::list_workspace_dir(root, text_arg(args, "path", "."), false);
        if (!entries) return tool_error(entries.error());
        Json list = Json::array();
        for (const auto& e : *entries) {
            Json j;
            workspace::to_json(j, e);
            list.push_back(json::sorted(std::move(j)));
        }
        return ok_object({{"entries", list}});
    }
    if (name == "workspace.read_file") return read_file_tool(root, text_arg(args, "path"));
    if (name == "workspace.write_file") {
        auto path = text_arg(args, "path");
        auto written = core::write_workspace_file(root, path, text_arg(args, "content"));
        if (!written) return tool_error(written.error());
        return ok_object({{"path", path}, {"bytes", *written}});
    }
    if (name == "workspace.search_code") {
        auto hits = workspace::search_workspace_text(root, text_arg(args, "query"),
                                                     uint_arg(args, "maxResults", 30));
        if (!hits) return tool_error(hits.error());
        Json list = Json::array();
        for (const auto& h : *hits) {
            Json j;
            workspace::to_json(j, h);
            list.push_back(json::sorted(std::move(j)));
        }
        return ok_object({{"matches", list}});
    }
    if (name == "memory.recall") return memory_recall_tool(memory, args);
    if (name == "memory.save") {
        if (!memory) return tool_error("记忆库不可用");
        auto saved = memory::append_episodic_log(*memory, text_arg(args, "text"),
                                                 text_arg(args, "tag", "专岗记录"));
        if (!saved) return tool_error(saved.error());
        return ok_object({{"saved", json::sorted(memory::serialize_note_summary(*saved))}});
    }
    if (name == "sandbox.exec") return sandbox_tool(root, data_dir, args);
    return tool_error(fmt::format("未知工具: {}", name));
}

// A disabled entry does not hide a later enabled one of the same name. The result points into the
// caller's list and is valid only as long as that element is.
const tools::HttpToolSpec* find_enabled_http_tool(const tools::HttpToolList* tools, std::string_view name) {
    if (!tools) return nullptr;
    for (const auto& spec : *tools)
        if (spec.enabled && spec.name == name) return &spec;
    return nullptr;
}

namespace {

// The agent tools that write a store a restore replaces (or the workspace
// beside it); each asks the restore gate and holds its turn while it runs.
constexpr std::string_view kWritingTools[] = {
    "bot.create",           "bot.memory_save",      "trigger.create",
    "memory.save",          "workspace.write_file", "workspace.apply_patch",
};

bool agent_tool_writes(std::string_view name) {
    const std::string canonical = canonical_tool_name(name);
    return std::find(std::begin(kWritingTools), std::end(kWritingTools), canonical) != std::end(kWritingTools);
}

Json run_agent_tool(std::string_view name, const Json& args, const ToolContext& ctx);

}  // namespace

Json execute_agent_tool(std::string_view name, const Json& args, const ToolContext& ctx) {
    // Tools outside the list skip the gate and keep working during a restore; without a state
    // there is no gate to ask.
    if (!ctx.state || !agent_tool_writes(name)) return run_agent_tool(name, args, ctx);
    // A write while a restore runs would be answered ok and then swept away:
    // the model hears the reason instead.
    auto turn = ctx.state->restore_gate.writer();
    if (!turn) return tool_error(turn.error());
    // The turn must stay a named local: it lives until the tool has answered, which keeps the gate
    // held throughout.
    return run_agent_tool(name, args, ctx);
}

namespace {

// The order of the tests is part of the routing: the MCP owner sees each name first and an empty
// result passes the call on, the http_ prefix is settled before the office and builtin tables, and
// the workspace tools take the rest.
Json run_agent_tool(std::string_view name, const Json& args, const ToolContext& ctx) {
    if (auto mcp = mcp::run_mcp_agent_tool(
            name, args, {ctx.http.get(), ctx.secrets, ctx.mcp_servers, ctx.data_dir, ctx.memory}))
        return std::move(*mcp);
    // Owners not part of this build (browser, bot self-management) fall through
    // to the unknown-tool answer below.
    if (name == "workspace.apply_patch") {
        auto outcome = workspace::apply_workspace_patch(ctx.data_dir, ctx.workspace_root,
                                                        text_arg(args, "patchText"));
        if (!outcome) return tool_error(outcome.error());
        return json::sorted(json::write_value(*outcome));
    }
    if (name == "ocr.read_image") return automation::run_ocr_read_image(ctx.workspace_root, args);
    if (auto gui = gui_tool_name(name)) {
        auto answer = automation::run_gui_tool(*gui, args, ctx.data_dir, ctx.workspace_root);
        // The ledger learns of every GUI call that did not succeed; its own
        // trouble never changes the answer.
        const auto ok = answer.find("ok");
        // Only a boolean true counts as success; a missing "ok" or the text "true" is recorded as
        // a failure. The end test has to come first because the others dereference the iterator.
        if (!(ok != answer.end() && ok->is_boolean() && ok->get<bool>()) && ctx.memory)
            (void)knowledge::record_connector_outcome(ctx.data_dir, *ctx.memory, *gui, false,
                                                      automation::gui_tool_failure_text(answer));
        return answer;
    }
    if (name == "table.query_sql") return office::run_table_query_sql(ctx.data_dir, args, {.cancel = ctx.cancel});
    if (name == "teach.run_task")
        return automation::run_teach_task_tool(args, ctx.teach_tasks ? *ctx.teach_tasks : Json::array(), ctx.data_dir,
                                               ctx.workspace_root);
    // The family's table also holds browser.observe and browser.act, so these two are answered by
    // this owner.
    if (auto ops = bot_ops_tool_name(name)) {
        return execute_bot_ops_tool(*ops, args, ctx.bot_id, ctx.data_dir, ctx.state);
    }
    // Every "http_" name is the user's own HTTP tool, found or not.
    if (name.size() >= 5 && name.starts_with("http_")) {
        const auto* spec = find_enabled_http_tool(ctx.http_tools, name);
        if (!spec) return tool_error(fmt::format("找不到已启用的自定义 HTTP 工具: {}", name));
        // Asked before the tool is executed; a reason ends the call and becomes its answer.
        if (auto why = tools::http_tool_refusal(ctx.data_dir, *spec)) return tool_error(*why);
        return json::sorted(json::write_value(tools::execute_http_tool(
            *spec, args, ctx.secrets, ctx.http ? *ctx.http : util::HttpClient())));
    }
    if (auto office_name = office_tool_name(name))
        return office::execute_office_tool(*office_name, args, ctx.workspace_root);
    if (auto builtin = normalize_builtin_tool_name(name))
        return tools::dispatch_builtin_tool(*builtin, args, ctx.workspace_root,
                                            ctx.http ? *ctx.http : util::HttpClient(), ctx.secrets);
    // The name goes on as it came, not made canonical as for the families above.
    return execute_workspace_tool(name, args, ctx.workspace_root, ctx.data_dir, ctx.memory.get());
}

}  // namespace

}  // namespace tq::agents
