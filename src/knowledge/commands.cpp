#include "knowledge/commands.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "backup/record_rules.hpp"
#include "core/app_state.hpp"
#include "core/load_state.hpp"
#include "core/shell_hooks.hpp"
#include "knowledge/backfill.hpp"
#include "knowledge/distill.hpp"
#include "knowledge/facts.hpp"
#include "knowledge/knowledge_db.hpp"
#include "knowledge/rsi_ledger.hpp"
#include "knowledge/search.hpp"
#include "memory/memory_store.hpp"
#include "workspace/register.hpp"

namespace tq::knowledge {
namespace {

using core::Args;
using core::AppState;
using Json = nlohmann::ordered_json;

// The warm scan yields to the window and to the user's own work.
constexpr int kSearchWarmNice = 10;

// The warm-up lets the page start first: its walk of many notes, even at
// low priority, competes with the page's processes for the disk and for
// this process's memory map. Searches meanwhile answer from the index the
// last run left.
constexpr std::chrono::seconds kSearchWarmDelay{2};

// Warm-ups still running, for those who must wait for them; a waiter wants
// the work done and cuts the delay short.
std::mutex g_warm_mu;
std::condition_variable g_warm_cv;
int g_warm_running = 0;
bool g_warm_hurry = false;

std::mutex g_reader_mu;
DocumentToText g_reader;

Result<std::string> no_document_reader(std::string_view file_name, std::string_view) {
    return fail(fmt::format("读取文档失败：尚未安装可读取 {} 的文档阅读器", file_name));
}

Result<memory::MemoryStore*> store_of(AppState& state) {
    if (!state.memory) return fail("记忆库未初始化");
    return state.memory.get();
}

Result<Json> fts5_search_cmd(AppState& state, const Args& args) {
    const std::string query = TRY(args.text("query"));
    const std::optional<uint64_t> limit = TRY(args.opt_u64("limit"));
    memory::MemoryStore* store = TRY(store_of(state));
    return serialize_hits(TRY(search_knowledge_base(state.data_dir, *store, query, limit.value_or(kDefaultLimit))));
}

Result<Json> facts_extract_cmd(AppState& state, const Args& args) {
    const std::string raw = TRY(args.text("rawText"));
    const std::optional<std::string> source = TRY(args.opt_text("source"));
    util::Db db = TRY(open_knowledge_db(state.data_dir));
    return serialize_report(TRY(extract_mem_facts(db, raw, source.value_or("manual"))));
}

Result<Json> facts_list_cmd(AppState& state, const Args&) {
    util::Db db = TRY(open_knowledge_db(state.data_dir));
    return serialize_mem_facts(TRY(list_mem_facts(db)));
}

Result<Json> facts_delete_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("id"));
    util::Db db = TRY(open_knowledge_db(state.data_dir));
    return serialize_mem_facts(TRY(delete_mem_fact(db, id)));
}

Result<Json> pageindex_cmd(AppState& state, const Args& args) {
    const std::string rel = TRY(args.text("relPath"));
    const std::optional<std::string> focus = TRY(args.opt_text("focusQuery"));
    DocumentToText reader;
    {
        std::lock_guard lock(g_reader_mu);
        reader = g_reader ? g_reader : DocumentToText(no_document_reader);
    }
    return serialize_page_index(TRY(inspect_page_index(workspace::workspace_root(state), rel, focus, reader)));
}

Result<Json> rsi_dashboard_cmd(AppState& state, const Args&) {
    std::lock_guard lock(rsi_ledger_lock());
    return build_rsi_dashboard(state.data_dir);
}

Result<Json> rsi_credit_cmd(AppState& state, const Args& args) {
    const std::vector<std::string> rels = TRY(args.text_list("relPaths"));
    const std::string outcome = TRY(args.text("outcome"));
    memory::MemoryStore* store = TRY(store_of(state));
    return record_memory_credit(state.data_dir, *store, rels, outcome);
}

Result<Json> rsi_restore_cmd(AppState& state, const Args& args) {
    const std::string rel = TRY(args.text("relPath"));
    memory::MemoryStore* store = TRY(store_of(state));
    return restore_memory(state.data_dir, *store, rel);
}

Result<Json> rsi_report_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("connectorId"));
    const bool ok_flag = TRY(args.boolean("ok"));
    const std::optional<std::string> message = TRY(args.opt_text("errorMessage"));
    memory::MemoryStore* store = TRY(store_of(state));
    return record_connector_outcome(state.data_dir, *store, id, ok_flag, message.value_or(""));
}

Result<Json> rsi_distill_cmd(AppState& state, const Args& args) {
    const std::optional<std::string> session = TRY(args.opt_text("sessionId"));
    const std::string title = TRY(args.text("title"));
    const std::optional<std::vector<std::string>> steps = TRY(args.opt_text_list("steps"));
    return json::write_value(TRY(distill_skill_proposal(state, session, title, steps)));
}

Result<Json> rsi_review_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("proposalId"));
    const bool approve = TRY(args.boolean("approve"));
    const std::optional<std::string> reviewed = TRY(args.opt_text("reviewedContent"));
    if (approve) TRY(backup::import_rule("rsiProposal", "installedSkills"));
    return review_skill_proposal(state, id, approve, reviewed);
}

}  // namespace

void set_document_reader(DocumentToText reader) {
    std::lock_guard lock(g_reader_mu);
    g_reader = std::move(reader);
}

void start_search_warm(const std::shared_ptr<AppState>& state) {
    const char* kb_warm = std::getenv("TAVRO_KB_WARM");
    if (!core::knowledge_backfill_wanted(kb_warm ? std::optional<std::string_view>(kb_warm) : std::nullopt)) return;
    {
        std::lock_guard lock(g_warm_mu);
        ++g_warm_running;
    }
    auto run = [state = state]() mutable {
        // A thread of its own, so lowering it touches no thread that later
        // runs the user's work (giving the priority back needs a privilege
        // an ordinary user lacks).
        (void)::pthread_setname_np(::pthread_self(), "tq-kb-warm");
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kSearchWarmNice);
        {
            std::unique_lock lock(g_warm_mu);
            g_warm_cv.wait_for(lock, kSearchWarmDelay, [] { return g_warm_hurry; });
        }
        if (state->memory) warm_knowledge_search(state->data_dir, *state->memory);
        // The walk's passing allocations leave free pages behind; they go
        // back to the system rather than stay with an idle window.
        (void)::malloc_trim(0);
        state.reset();  // whoever waited for the warm-up may let the state go
        std::lock_guard lock(g_warm_mu);
        if (--g_warm_running == 0) g_warm_hurry = false;
        g_warm_cv.notify_all();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        // Without a thread the first search does the work itself.
        std::lock_guard lock(g_warm_mu);
        if (--g_warm_running == 0) g_warm_hurry = false;
        g_warm_cv.notify_all();
    }
}

void wait_search_warm() {
    std::unique_lock lock(g_warm_mu);
    if (g_warm_running > 0) g_warm_hurry = true;
    g_warm_cv.notify_all();
    g_warm_cv.wait(lock, [] { return g_warm_running == 0; });
}

void register_commands(core::CommandTable& table) {
    table.add("memory_fts5_search", fts5_search_cmd);
    table.add("mem_facts_extract", facts_extract_cmd);
    table.add("mem_facts_list", facts_list_cmd);
    table.add("mem_facts_delete", facts_delete_cmd);
    table.add("pageindex_inspect", pageindex_cmd);
    table.add("rsi_get_dashboard", rsi_dashboard_cmd);
    table.add("rsi_record_credit", rsi_credit_cmd);
    table.add("rsi_restore_memory", rsi_restore_cmd);
    table.add("rsi_report_connector", rsi_report_cmd);
    table.add("rsi_distill_skill", rsi_distill_cmd);
    table.add("rsi_review_proposal", rsi_review_cmd);
    // The start-up back-fill stops after its current batch and is waited for.
    core::set_shutdown_step(core::ShutdownStep::knowledge_backfill, stop_backfill_and_wait);
}

}  // namespace tq::knowledge
