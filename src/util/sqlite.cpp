/*
 * Wraps SQLite's C handles in owning objects and turns its result codes into Status and Result
 * values. A Db opens the connection and hands out Stmt and Transaction objects. A Stmt keeps the
 * raw connection handle to fetch error messages, while a Transaction keeps the address of its Db,
 * so that Db must be neither moved nor destroyed while the transaction is open. The vector
 * extension has to be registered before a connection is opened, since registration takes effect at
 * open time.
 */
#include "util/sqlite.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tq::util {

namespace {

// The connection's message is more specific than the generic text for rc, but it describes the
// latest call on that connection, so read it before making another one.
std::string error_text(sqlite3* db, int rc) {
    if (db) return fmt::format("SQLite error: {}", sqlite3_errmsg(db));
    return fmt::format("SQLite error: {}", sqlite3_errstr(rc));
}

}  // namespace

// --- Stmt -------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
    if (this != &other) {
        // Finalizing a null statement is a no-op, so a moved-from target needs no check. The
        // self-move test above keeps a statement from finalizing itself.
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Status Stmt::check(int rc) const {
    if (rc == SQLITE_OK) return ok();
    return fail(error_text(db_, rc));
}

// SQLite refuses to bind to a statement that has been stepped and not yet reset, so call reset()
// before binding new values.
Status Stmt::bind_int64(int index, int64_t v) { return check(sqlite3_bind_int64(stmt_, index, v)); }

Status Stmt::bind(int index, double v) { return check(sqlite3_bind_double(stmt_, index, v)); }

Status Stmt::bind(int index, std::string_view text) {
    // The explicit length means the view needs no terminator. SQLITE_TRANSIENT makes SQLite copy
    // the text, so the caller's buffer may go away right after the call.
    return check(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::bind(int index, Blob blob) {
    // A zero-length blob must still be a BLOB, not NULL.
    if (blob.bytes.empty()) return check(sqlite3_bind_zeroblob(stmt_, index, 0));
    return check(
        sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
}

Status Stmt::bind(int index, std::nullptr_t) { return check(sqlite3_bind_null(stmt_, index)); }

int Stmt::parameter_index(std::string_view name) const {
    // The C API wants a terminated string, which a view does not promise, hence the temporary
    // copy.
    return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
}

Result<bool> Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error_text(db_, rc));
}

// Rows are stepped over and dropped, so a statement that does return some still runs to
// completion. An error from step() leaves the loop through TRY.
Status Stmt::run() {
    while (true) {
        bool row = TRY(step());
        if (!row) return ok();
    }
}

// The return code is dropped because it repeats the error of the last step, which step() has
// already reported.
void Stmt::reset() { sqlite3_reset(stmt_); }
void Stmt::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string Stmt::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

// Ask for the type before reading the value: a read that converts the column leaves its reported
// type undefined.
ColumnType Stmt::column_type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

// SQLite converts on read, so the text '12' gives 12 and NULL gives 0. Use column_int_opt where
// NULL must differ from 0.
int64_t Stmt::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::column_text(int col) const { return std::string(column_text_view(col)); }

std::string_view Stmt::column_text_view(int col) const {
    // The text call comes first because it may convert the value to UTF-8, and the byte count must
    // describe the converted form.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back as
// an empty string; is_null tells them apart.
std::string Stmt::column_blob(int col) const {
    auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::column_text_opt(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_text(col);
}

std::optional<int64_t> Stmt::column_int_opt(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_int(col);
}

// --- Db ---------------------------------------------------------------------

Result<Db> Db::open(const std::string& path, OpenFlags flags) {
    // Without the create flag a missing file is an error rather than a new empty database.
    int f = flags.read_only ? SQLITE_OPEN_READONLY
                            : (SQLITE_OPEN_READWRITE | (flags.create ? SQLITE_OPEN_CREATE : 0));
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, f, nullptr);
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is therefore built first and the handle closed after it.
    if (rc != SQLITE_OK) {
        std::string msg = fmt::format("cannot open database {}: {}", path,
                                      db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return fail(std::move(msg));
    }
    sqlite3_extended_result_codes(db, 1);
    return Db(db);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Statements survive a move of their Db because they hold the sqlite3 handle itself, which keeps
// its address.
Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// close_v2 defers the close until statements still alive are finalised.
Db::~Db() { sqlite3_close_v2(db_); }

// Statements run in order and stop at the first failure; outside a transaction, those before it
// stay applied.
Status Db::exec(std::string_view sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return ok();
    std::string msg = fmt::format("SQLite error: {}", err ? err : sqlite3_errstr(rc));
    // SQLite allocated the message, so it goes back through sqlite3_free, after the text has been
    // copied into msg.
    sqlite3_free(err);
    return fail(std::move(msg));
}

Result<Stmt> Db::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
    if (rc != SQLITE_OK) return fail(error_text(db_, rc));
    // Blank or comment-only SQL compiles successfully to a null statement, which is turned into an
    // error here.
    if (!stmt) return fail("SQLite error: empty statement");
    // Text after the first statement would be silently ignored otherwise.
    std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    // "SELECT 1; " passes because only a blank is left over. "SELECT 1; -- note" is refused, since
    // a comment after the semicolon counts as more text.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        // No Stmt owns the handle yet, so it has to be finalized by hand.
        sqlite3_finalize(stmt);
        return fail("SQLite error: more than one statement given to prepare");
    }
    return Stmt(db_, stmt);
}

// A zero or negative time turns waiting off, so a locked database then fails at once.
Status Db::busy_timeout(std::chrono::milliseconds ms) {
    int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms.count()));
    if (rc != SQLITE_OK) return fail(error_text(db_, rc));
    return ok();
}

Status Db::enable_wal() {
    Stmt st = TRY(prepare("PRAGMA journal_mode=WAL"));
    bool row = TRY(st.step());
    std::string mode = row ? st.column_text(0) : "";
    if (mode != "wal")
        return fail(fmt::format("could not switch to WAL (journal mode is {})", mode));
    return ok();
}

Result<Transaction> Db::begin(bool immediate) {
    // If BEGIN fails, for example because a transaction is already open, this returns before a
    // Transaction exists, so nothing gets rolled back.
    TRY_VOID(exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(this);
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Db::changes() const { return sqlite3_changes64(db_); }
bool Db::last_error_is_damage() const {
    if (!db_) return false;
    // The low byte of an extended code is its primary code: SQLITE_CORRUPT_VTAB is 267, and 267 &
    // 0xff is 11, SQLITE_CORRUPT.
    const int code = sqlite3_extended_errcode(db_) & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

std::string Db::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

// --- Transaction ------------------------------------------------------------

Transaction::~Transaction() {
    // A destructor cannot report failure, so the status is dropped. db_ is null after a commit, a
    // rollback or a move.
    if (db_) (void)rollback();
}

Status Transaction::commit() {
    if (!db_) return fail("transaction already finished");
    // A failed COMMIT, such as one that meets a lock, leaves db_ set, so the caller can try again
    // or let the destructor roll back.
    TRY_VOID(db_->exec("COMMIT"));
    db_ = nullptr;
    return ok();
}

Status Transaction::rollback() {
    if (!db_) return fail("transaction already finished");
    // Cleared before the outcome is known, so a failed rollback is not repeated by the destructor.
    Db* db = std::exchange(db_, nullptr);
    // SQLite may already have rolled back on its own (e.g. after SQLITE_FULL).
    if (sqlite3_get_autocommit(db->raw())) return ok();
    return db->exec("ROLLBACK");
}

// --- sqlite-vec -------------------------------------------------------------

namespace {

constexpr const char* kVecEnv = "TAVRO_SQLITE_VEC";
constexpr const char* kVecFile = "vec0.so";

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

Status load_vec() {
    std::string path;
    // An empty variable counts as unset. A path given here is final: if it does not load, the
    // other places are not tried.
    if (const char* env = std::getenv(kVecEnv); env && *env) {
        path = env;
    } else {
        auto beside = executable_dir() / kVecFile;
        std::error_code ec;
        path = (!beside.empty() && std::filesystem::is_regular_file(beside, ec))
                   ? beside.string()
                   : std::string(TQ_VEC0_DEFAULT_PATH);
    }
    // Kept loaded for the life of the process: the auto extension points into it.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // Reading dlerror clears it, so it is fetched once and kept.
        const char* e = ::dlerror();
        return fail(fmt::format("vector search unavailable: cannot load {}: {}", path,
                                e ? e : "unknown error"));
    }
    void* init = ::dlsym(lib, "sqlite3_vec_init");
    if (!init) {
        ::dlclose(lib);
        return fail(fmt::format("vector search unavailable: {} has no sqlite3_vec_init", path));
    }
    // SQLite will call this entry point for connections opened from now on; those already open are
    // unaffected.
    int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    if (rc != SQLITE_OK)
        return fail(fmt::format("vector search unavailable: {}", sqlite3_errstr(rc)));
    return ok();
}

}  // namespace

Status register_sqlite_vec() {
    static std::once_flag once;
    static Status outcome;
    // Concurrent first callers wait here until the load finishes. A failure is stored like a
    // success, so it is not retried later in the process.
    std::call_once(once, [] { outcome = load_vec(); });
    return outcome;
}

// For example, a"b becomes "a""b", with the outer quotes included.
std::string quoted_identifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
    return out;
}

}  // namespace tq::util
