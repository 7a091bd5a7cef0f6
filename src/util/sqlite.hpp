#pragma once
// Thin RAII layer over SQLite: connections, prepared statements with typed
// binding, transactions that roll back unless committed, and the sqlite-vec
// extension registered once per process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tq::util {

// Bytes bound or read as a BLOB (not as TEXT).
struct Blob {
    std::string_view bytes;
    static Blob of(std::span<const float> v) {
        return {std::string_view(reinterpret_cast<const char*>(v.data()), v.size_bytes())};
    }
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Stmt {
  public:
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&& other) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Parameters are 1-based, as in SQL's `?1`.
    template <class T>
    requires std::is_integral_v<T> Status bind(int index, T v) {
        return bind_int64(index, static_cast<int64_t>(v));
    }
    Status bind(int index, double v);
    Status bind(int index, std::string_view text);
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, Blob blob);
    Status bind(int index, std::nullptr_t);
    template <class T>
    Status bind(int index, const std::optional<T>& v) {
        return v ? bind(index, *v) : bind(index, nullptr);
    }
    // Index of a named parameter (":name", "@name", "$name"); 0 when absent.
    int parameter_index(std::string_view name) const;

    // Binds the arguments to parameters 1..N in order.
    template <class... Args>
    Status bind_all(const Args&... args) {
        int i = 0;
        Status st = ok();
        ((st = st ? bind(++i, args) : st), ...);
        return st;
    }

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    // Makes the statement ready to run again; bindings are kept.
    void reset();
    void clear_bindings();

    int column_count() const;
    std::string column_name(int col) const;
    ColumnType column_type(int col) const;
    bool is_null(int col) const { return column_type(col) == ColumnType::Null; }
    int64_t column_int(int col) const;
    double column_double(int col) const;
    std::string column_text(int col) const;
    // The same text without a copy, valid until the statement steps again.
    std::string_view column_text_view(int col) const;
    std::string column_blob(int col) const;
    std::optional<std::string> column_text_opt(int col) const;
    std::optional<int64_t> column_int_opt(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

  private:
    friend class Db;
    Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check(int rc) const;
    Status bind_int64(int index, int64_t v);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

struct OpenFlags {
    bool read_only = false;
    bool create = true;  // ignored when read_only
};

class Transaction;

class Db {
  public:
    static Result<Db> open(const std::string& path, OpenFlags flags = {});

    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Runs one or more statements without parameters (schema, pragmas).
    Status exec(std::string_view sql);
    Result<Stmt> prepare(std::string_view sql);
    // Prepares, binds the arguments in order and steps to the end.
    template <class... Args>
    Status run(std::string_view sql, const Args&... args) {
        Stmt st = TRY(prepare(sql));
        TRY_VOID(st.bind_all(args...));
        return st.run();
    }

    Status busy_timeout(std::chrono::milliseconds ms);
    // journal_mode=WAL; fails when the database could not switch (e.g. in-memory).
    Status enable_wal();

    // BEGIN DEFERRED, or BEGIN IMMEDIATE to take the write lock up front.
    Result<Transaction> begin(bool immediate = false);

    int64_t last_insert_rowid() const;
    int64_t changes() const;
    std::string last_error() const;
    // Whether the last failure said the file is not a database or is malformed.
    bool last_error_is_damage() const;
    sqlite3* raw() const { return db_; }

  private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// Rolls back on destruction unless commit() succeeded.
class Transaction {
  public:
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    Status commit();
    Status rollback();

  private:
    friend class Db;
    explicit Transaction(Db* db) : db_(db) {}
    Db* db_ = nullptr;
};

// Loads vec0.so and registers it as an automatic extension, once per
// process; connections opened afterwards have `vec0` and the vector
// functions. Later calls return the first call's outcome. The library is
// looked for in $TAVRO_SQLITE_VEC, then next to the executable, then at the
// path fixed at build time.
Status register_sqlite_vec();

// A name as an SQL identifier: in double quotes, each quote inside doubled,
// so no name can end the identifier early.
std::string quoted_identifier(std::string_view name);

}  // namespace tq::util
