/*
 * Opens knowledge.db and readies its schema, giving each call a connection of its own. The folder
 * and a private file come first, then the process-wide registration of the vector extension, then
 * the open with the schema run inside it, and last kb_vec. A schema failure fails the open, while
 * a failed vector registration only means that kb_vec is not created here.
 */
#include "knowledge/knowledge_db.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "util/private_files.hpp"
#include "core/derived_db.hpp"
#include "core/log.hpp"

namespace tq::knowledge {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Runs at each open, so its CREATE statements tolerate tables that already exist. page_size stands
// before journal_mode because SQLite cannot change the page size once a database is in WAL mode.
constexpr std::string_view kSchema = R"sql(
PRAGMA page_size = 65536;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS mem_facts (
    id TEXT PRIMARY KEY,
    fact_key TEXT UNIQUE NOT NULL,
    category TEXT NOT NULL,
    statement TEXT NOT NULL,
    source TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS kb_fts USING fts5(
    rel_path UNINDEXED, title, tags, body, tokenize = 'unicode61'
);
CREATE TABLE IF NOT EXISTS step_journal (
    step_key TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    args_hash TEXT NOT NULL,
    result_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS kb_dense (
    rel_path TEXT PRIMARY KEY,
    text_hash TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vec BLOB NOT NULL
);
)sql";

// Kept out of kSchema because it needs the vec0 module, whose absence would otherwise fail the
// whole open. 256 floats of 4 bytes make the 1,024 bytes of a stored vector.
constexpr std::string_view kVecTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS kb_vec USING vec0(rel_path TEXT PRIMARY KEY, "
    "embedding float[256] distance_metric=cosine);";

std::once_flag g_register_once;
std::atomic<bool> g_vector_ready{false};

}  // namespace

void register_vector_extension() {
    std::call_once(g_register_once, [] { g_vector_ready = static_cast<bool>(util::register_sqlite_vec()); });
}

bool vector_extension_ready() { return g_vector_ready.load(); }

std::string_view vec_table_sql() { return kVecTable; }

Result<util::Db> open_knowledge_db(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);  // the open below reports the problem
    // Made private before SQLite opens it; its journal files take its mode.
    util::make_private_file(data_dir / "knowledge.db");
    register_vector_extension();
    const bool vec = vector_extension_ready();

    // The timeout is set before the schema runs, so a lock held by another connection is waited
    // for, up to 5 seconds, instead of failing the open at once.
    auto opened = core::open_derived_db(data_dir / "knowledge.db", [](util::Db& db) -> Status {
        (void)db.busy_timeout(kBusyTimeout);
        if (auto st = db.exec(kSchema); !st) return fail(fmt::format("初始化 SQLite FTS5 表失败：{}", st.error()));
        return ok();
    });
    if (!opened) return fail(fmt::format("打开 SQLite 知识库失败：{}", opened.error()));
    if (opened->set_aside)
        // The index and the journal refill themselves; the remembered facts do not.
        core::write_log_line(data_dir, "WARN",
                             fmt::format("知识库已损坏，已移至 {} 并新建；其中的记忆事实已丢失",
                                         opened->set_aside->filename().string()));
    util::Db db = std::move(opened->db);
    if (vec) (void)db.exec(kVecTable);  // without it the vector steps are skipped
    return db;
}

}  // namespace tq::knowledge
