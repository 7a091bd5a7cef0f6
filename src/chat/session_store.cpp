#include "chat/session_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chat/session_text.hpp"
#include "core/derived_db.hpp"
#include "core/log.hpp"
#include "core/quick_replace.hpp"
#include "core/store_files.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tq::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMigratedSuffix = ".migrated";
constexpr std::string_view kFallbackStem = "session";
constexpr size_t kStemHashDigits = 8;
constexpr auto kBusyTimeout = std::chrono::milliseconds(3000);

// The head, turn count and preview of a row's body (SQLite counts
// characters as the preview does).
#define HEAD_COLUMNS(body)                                               \
    "json_remove(" body ", '$.turns'), coalesce(json_array_length(" body \
    ", '$.turns'), 0), "                                                 \
    "coalesce(substr(json_extract(" body ", '$.turns[#-1].text'), 1, 80), '')"

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "  id TEXT PRIMARY KEY NOT NULL,\n"
    "  updated_at TEXT NOT NULL DEFAULT '',\n"
    "  body TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC);\n"
    // Which file each row was last taken from or written with, so the start
    // reads only the files that changed since.
    "CREATE TABLE IF NOT EXISTS session_files (\n"
    "  id TEXT PRIMARY KEY NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  mtime_ns INTEGER NOT NULL\n"
    ");\n"
    // Each row's session without its turns, their count and the last one's
    // preview: the start reads these and leaves the bodies alone. Every row
    // write writes its head beside it; `seq` is the row's rowid, the list's
    // order among equal times; a head whose time differs from its row's was
    // left behind by another writer and is made again at the start.
    "CREATE TABLE IF NOT EXISTS session_heads (\n"
    "  id TEXT PRIMARY KEY NOT NULL,\n"
    "  seq INTEGER NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  head TEXT NOT NULL,\n"
    "  turn_count INTEGER NOT NULL,\n"
    "  preview TEXT NOT NULL\n"
    ");\n"
    // Earlier builds kept the heads with triggers that parsed every body
    // three more times on each write; the saves write them now.
    "DROP TRIGGER IF EXISTS session_heads_insert;\n"
    "DROP TRIGGER IF EXISTS session_heads_update;\n"
    "DROP TRIGGER IF EXISTS session_heads_delete;";

constexpr std::string_view kHeadSql =
    "INSERT INTO session_heads (id, seq, updated_at, head, turn_count, preview)\n"
    "VALUES (?1, (SELECT rowid FROM sessions WHERE id = ?1), ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(id) DO UPDATE SET seq = excluded.seq, updated_at = excluded.updated_at,\n"
    "  head = excluded.head, turn_count = excluded.turn_count, preview = excluded.preview";

constexpr std::string_view kStampSql =
    "INSERT INTO session_files (id, name, size, mtime_ns) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, size = excluded.size, mtime_ns = "
    "excluded.mtime_ns";

constexpr std::string_view kUpsertSql =
    "INSERT INTO sessions (id, updated_at, body) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, body = excluded.body";

// Which file a path names now: a file replaced or removed behind our back
// reads differently.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

constexpr std::string_view kLogExtension = ".jsonl";
// A log's first line is far shorter; reading this much finds its end.
constexpr size_t kLogStartBytes = 256;

// The first line of a session's log, and each line after it.
struct SessionLogStart {
    std::string base;  // SHA-256 hex of the session file's bytes the log follows
};
struct SessionLogEntry {
    uint64_t from = 0;    // how many turns the session held before these
    ChatSession session;  // as saved, with only the turns added
};

const json::Record<SessionLogStart>& json_record(const SessionLogStart*) {
    static const json::Record<SessionLogStart> r("SessionLogStart",
                                                 {json::required("base", &SessionLogStart::base)});
    return r;
}

const json::Record<SessionLogEntry>& json_record(const SessionLogEntry*) {
    static const json::Record<SessionLogEntry> r("SessionLogEntry",
                                                 {json::required("from", &SessionLogEntry::from),
                                                  json::required("session", &SessionLogEntry::session)});
    return r;
}

// A plain file's bytes (at most `cap` of them), never through a link and
// never blocking on a fifo; nothing when it is absent or not a plain file.
std::optional<std::string> read_plain_file(const fs::path& path, size_t cap = SIZE_MAX) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes(std::min(static_cast<size_t>(st.st_size), cap), '\0');
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

// The next whole line; a last line without its line feed is a torn append.
std::optional<std::string_view> take_line(std::string_view& rest) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
}

// The file bytes a log's first line says it follows.
std::optional<std::string> log_base(std::string_view first_line) {
    auto start = json::read_text<SessionLogStart>(first_line);
    if (!start) return std::nullopt;
    return std::move(start->base);
}

bool stem_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The stem older builds used: the allowed characters only, cut to 64.
std::string plain_stem(std::string_view id) {
    std::string stem;
    for (char c : id) {
        if (stem.size() == kMaxStemChars) break;
        if (stem_char(c)) stem.push_back(c);
    }
    if (stem.empty()) stem = kFallbackStem;
    return stem;
}

fs::path sessions_dir(const fs::path& data_dir) { return data_dir / kSessionsDirName; }

// A stem that carries the hash of its id ("{plain}~{8 hex}"): no id is its
// own such stem, so the name can stand for a session whose id is lost.
bool is_hashed_stem(std::string_view stem) {
    const size_t tilde = stem.rfind('~');
    if (tilde == std::string_view::npos || tilde == 0 || tilde > kMaxStemChars ||
        stem.size() - tilde - 1 != kStemHashDigits)
        return false;
    for (size_t i = 0; i < tilde; ++i)
        if (!stem_char(stem[i])) return false;
    for (size_t i = tilde + 1; i < stem.size(); ++i)
        if (!((stem[i] >= '0' && stem[i] <= '9') || (stem[i] >= 'a' && stem[i] <= 'f')))
            return false;
    return true;
}

// The file itself stays where it is and its copy lies beside it; the line
// says which file to look at.
void log_unreadable_session_file(const fs::path& data_dir, const fs::path& file,
                                 std::string_view error) {
    core::write_log_line(
        data_dir, "WARN",
        fmt::format("Skipped unreadable session file {}: {}", file.filename().string(), error));
}

enum class FileRead { loaded, missing, damaged };

// An unreadable file stands in the list as a session of its own, named by
// the file, with no turns to load: the file stays known, so every backup
// carries it and no restore sweeps it away.
ChatSession damaged_entry(const fs::path& path) {
    ChatSession s;
    s.id = path.stem().native();
    const auto stamp = stamp_of(path);
    s.created_at = util::format_rfc3339(stamp ? util::from_unix_millis(stamp->mtime_ns / 1'000'000)
                                              : util::now());
    s.updated_at = s.created_at;
    s.turns = SessionTurns::not_loaded(0, "");
    return s;
}

// Whether a listed session already owns the file an unreadable entry would
// stand for (a good row over a broken file).
bool file_owned_by(const std::vector<ChatSession>& sessions, const std::string& stem) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const ChatSession& s) {
        return s.id == stem || session_file_stem(s.id) == stem || plain_stem(s.id) == stem;
    });
}

struct SessionFile {
    FileRead state = FileRead::missing;
    ChatSession session;
};

// Takes in the turns appended to the file's log, read before the file. Only
// a log begun on these very bytes counts (one left behind by a whole write
// that was cut short, or read just before one, follows other bytes); it is
// read up to its last whole line. A whole line that does not read, or does
// not follow on, ends the reading; the log is then copied aside first, as
// the next whole write removes it.
void merge_session_log(const fs::path& data_dir, const fs::path& log, const std::optional<std::string>& bytes,
                       std::string_view file_text, ChatSession& session) {
    if (!bytes) return;
    std::string_view rest = *bytes;
    const auto first = take_line(rest);
    if (!first || log_base(*first) != util::sha256_hex(file_text)) return;
    while (const auto line = take_line(rest)) {
        auto entry = json::read_text<SessionLogEntry>(*line);
        if (!entry || entry->session.id != session.id || entry->from != session.turns.items().size()) {
            core::back_up_damaged_store(log, *bytes);
            log_unreadable_session_file(data_dir, log, entry ? "line does not follow on" : entry.error());
            return;
        }
        std::vector<ChatTurn> turns = std::move(session.turns.items());
        for (ChatTurn& t : entry->session.turns.items()) turns.push_back(std::move(t));
        session = std::move(entry->session);
        session.turns = std::move(turns);
    }
}

// Reads one session file. A damaged one is copied aside and reported, and
// stays on disk untouched.
SessionFile read_session_file(const fs::path& data_dir, const fs::path& path) {
    SessionFile out;
    // The log first: a whole write that lands in between replaces the file
    // before it removes the log, so the log read then follows other bytes
    // and the new file holds it all. Read the other way round, the old file
    // could come without the log it had.
    const fs::path log = session_log_path(path);
    const auto log_bytes = read_plain_file(log);
    core::StoreText file = core::read_store_text(path);
    if (file.state == core::StoreLoad::missing) return out;
    if (file.state == core::StoreLoad::backed_up) {
        out.state = FileRead::damaged;
        log_unreadable_session_file(data_dir, path, file.error);
        return out;
    }
    auto session = read_chat_session(file.text);
    if (!session) {
        core::back_up_damaged_store(path, file.text);
        out.state = FileRead::damaged;
        log_unreadable_session_file(data_dir, path, session.error());
        return out;
    }
    merge_session_log(data_dir, log, log_bytes, file.text, *session);
    out.state = FileRead::loaded;
    out.session = std::move(*session);
    return out;
}

std::vector<std::string> stored_ids_of(const std::vector<ChatSession>& sessions) {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& s : sessions) ids.push_back(s.id);
    return ids;
}

void sort_newest_first(std::vector<ChatSession>& sessions) {
    std::stable_sort(
        sessions.begin(), sessions.end(),
        [](const ChatSession& a, const ChatSession& b) { return a.updated_at > b.updated_at; });
}

// Adds an entry for each unreadable file no listed session owns.
void list_damaged_files(std::vector<ChatSession>& sessions, const std::vector<fs::path>& damaged) {
    const size_t listed = sessions.size();
    for (const fs::path& path : damaged) {
        ChatSession entry = damaged_entry(path);
        if (file_owned_by(sessions, entry.id)) continue;
        sessions.push_back(std::move(entry));
    }
    if (sessions.size() != listed) sort_newest_first(sessions);
}

// Moves sessions.json into per-session files once. The old file is renamed
// only after every file and the index were written, so a failed migration is
// tried again at the next start instead of hiding the sessions.
std::optional<std::vector<ChatSession>> migrate_legacy_store(const fs::path& data_dir) {
    const fs::path dir = sessions_dir(data_dir);
    const fs::path legacy = data_dir / kLegacySessionsName;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / kSessionIndexName, ec))) return std::nullopt;
    if (!fs::is_regular_file(legacy, ec)) return std::nullopt;

    core::StoreText file = core::read_store_text(legacy);
    if (file.state != core::StoreLoad::loaded) return std::nullopt;
    auto sessions = json::read_text<std::vector<ChatSession>>(file.text);
    if (!sessions) {
        core::back_up_damaged_store(legacy, file.text);
        return std::nullopt;
    }
    if (sessions->empty()) return std::nullopt;

    bool written = true;
    for (const auto& s : *sessions)
        written = write_session_file(session_file_path(data_dir, s.id), s).has_value() && written;
    if (written)
        written = write_json_pretty_atomic(dir / kSessionIndexName, stored_ids_of(*sessions)).has_value();
    if (written) {
        fs::path migrated = legacy;
        migrated += kMigratedSuffix;
        fs::rename(legacy, migrated, ec);
    }
    return std::move(*sessions);
}

std::vector<std::string> read_index_ids(const fs::path& index) {
    core::StoreText file = core::read_store_text(index);
    if (file.state != core::StoreLoad::loaded) return {};
    auto ids = json::read_text<std::vector<std::string>>(file.text);
    if (!ids) {
        core::back_up_damaged_store(index, file.text);
        return {};
    }
    return std::move(*ids);
}

struct FileSessions {
    std::vector<ChatSession> sessions;
    // Which file each session came from, to stand in for a damaged row.
    std::unordered_map<std::string, fs::path> paths;
};

FileSessions load_files(const fs::path& data_dir) {
    FileSessions out;
    if (auto migrated = migrate_legacy_store(data_dir)) {
        out.sessions = std::move(*migrated);
        for (const auto& s : out.sessions)
            out.paths.emplace(s.id, session_file_path(data_dir, s.id));
        return out;
    }
    const fs::path dir = sessions_dir(data_dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;

    std::unordered_set<std::string> seen_ids;
    std::unordered_set<std::string> read_names;  // files already tried, read once
    std::vector<fs::path> damaged;
    auto take = [&](const fs::path& path) {
        read_names.insert(path.filename().native());
        SessionFile f = read_session_file(data_dir, path);
        if (f.state == FileRead::damaged) damaged.push_back(path);
        if (f.state != FileRead::loaded) return;
        if (!seen_ids.insert(f.session.id).second) return;
        out.paths.emplace(f.session.id, path);
        out.sessions.push_back(std::move(f.session));
    };

    for (const auto& id : read_index_ids(dir / kSessionIndexName)) {
        const fs::path path = session_file_path(data_dir, id);
        if (read_names.contains(path.filename().native())) continue;
        take(path);
    }

    // Files the index does not name (written while it was stale or damaged).
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& path = it->path();
            const std::string name = path.filename().native();
            if (name == kSessionIndexName || path.extension() != ".json") continue;
            if (read_names.contains(name)) continue;
            std::error_code type_ec;
            // Only plain files: a fifo would block the start.
            if (!it->is_regular_file(type_ec)) continue;
            take(path);
        }
    }
    sort_newest_first(out.sessions);
    list_damaged_files(out.sessions, damaged);
    return out;
}

struct RowWrite {
    bool serialised = true;
    Status status = ok();
};

// The row's statement and its head's.
struct RowStatements {
    util::Stmt upsert;
    util::Stmt head;
};

std::optional<RowStatements> prepare_row(util::Db& db) {
    auto upsert = db.prepare(kUpsertSql);
    auto head = db.prepare(kHeadSql);
    if (!upsert || !head) return std::nullopt;
    return RowStatements{std::move(*upsert), std::move(*head)};
}

// The session without its turns, compact.
Result<std::string> head_text(const ChatSession& session) {
    std::string text;
    json::TextOut out(nullptr, &text);
    const auto& fields = json_record(static_cast<const ChatSession*>(nullptr)).fields();
    out.begin_object(false);
    for (const auto& f : fields) {
        if (f.key == "turns") continue;
        out.key(f.key);
        f.emit(&session, out);
    }
    out.end_object(false);
    if (!out.good()) return fail(out.error());
    return text;
}

// Runs a kept statement with fresh values and resets it, so no statement
// stays open between saves.
Status run_bound(util::Stmt& stmt, auto&&... values) {
    stmt.reset();
    stmt.clear_bindings();
    Status st = stmt.bind_all(values...);
    if (st) st = stmt.run();
    stmt.reset();
    return st;
}

// The row and then its head; the caller's transaction holds them together.
Status bind_row(RowStatements& stmts, const ChatSession& session, std::string_view body) {
    auto head = head_text(session);
    if (!head) return fail(fmt::format("序列化会话失败：{}", head.error()));
    Status st = run_bound(stmts.upsert, session.id, session.updated_at, body);
    if (st)
        st = run_bound(stmts.head, session.id, session.updated_at, *head,
                       static_cast<int64_t>(session.turns.count()), session.turns.preview());
    if (!st) return fail(fmt::format("写会话失败：{}", st.error()));
    return ok();
}

RowWrite write_row(RowStatements& stmts, const ChatSession& session) {
    auto body = json::write_text_checked(session, json::Style::compact);
    if (!body) return {false, fail(fmt::format("序列化会话失败：{}", body.error()))};
    Status st = bind_row(stmts, session, *body);
    if (!st) return {true, std::move(st)};
    return {};
}

// The file that stands in for a row whose body does not parse.
std::optional<ChatSession> stand_in_for_row(const fs::path& data_dir,
                                            const std::unordered_map<std::string, fs::path>& paths,
                                            const std::string& id) {
    auto it = paths.find(id);
    if (it == paths.end()) return std::nullopt;
    SessionFile f = read_session_file(data_dir, it->second);
    if (f.state != FileRead::loaded || f.session.id != id) return std::nullopt;
    return std::move(f.session);
}

// A file's stamp as the session_files table keeps it.
struct FileRecord {
    std::string id;
    std::string name;
    FileStamp stamp;
};

Status write_stamp(util::Stmt& stmt, const FileRecord& f) {
    return run_bound(stmt, f.id, f.name, static_cast<int64_t>(f.stamp.size), f.stamp.mtime_ns);
}

// Writes the file sessions that have no row, or a newer one than their row,
// and the stamps of the files they were read from, in one transaction: a
// stamp never claims a file whose session did not reach its row. Once a
// statement fails (a locked or broken database) the rest would fail the same
// way after the same wait, so the sync stops.
void sync_files_into_db(util::Db& db, const std::vector<ChatSession>& sessions,
                        const std::vector<FileRecord>& stamps = {},
                        const std::unordered_set<std::string>& logged = {}) {
    // Nothing changed: the rows are not even read.
    if (sessions.empty() && stamps.empty()) return;
    std::unordered_map<std::string, std::string> row_times;
    if (auto stmt = db.prepare("SELECT id, updated_at FROM sessions")) {
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            if (stmt->column_type(0) != util::ColumnType::Text ||
                stmt->column_type(1) != util::ColumnType::Text)
                continue;
            row_times.emplace(stmt->column_text(0), stmt->column_text(1));
        }
    }
    std::vector<const ChatSession*> picked;
    for (const auto& s : sessions) {
        auto it = row_times.find(s.id);
        // Turns appended to a log may leave the time as it was.
        if (it == row_times.end() || s.updated_at > it->second ||
            (s.updated_at == it->second && logged.contains(s.id)))
            picked.push_back(&s);
    }
    if (picked.empty() && stamps.empty()) return;

    auto tx = db.begin();
    if (!tx) return;
    if (auto stmts = prepare_row(db)) {
        for (const ChatSession* s : picked) {
            RowWrite w = write_row(*stmts, *s);
            if (!w.status && w.serialised) return;  // rolled back when tx goes
        }
    }
    if (!stamps.empty()) {
        auto stmt = db.prepare(kStampSql);
        if (!stmt) return;
        for (const FileRecord& f : stamps)
            if (!write_stamp(*stmt, f)) return;
    }
    (void)tx->commit();  // a failed commit rolls back when tx goes
}

// The start's file pass on the database road: files whose stamp matches
// their row's were read before and are only listed; the others are read as
// load_files reads them (index order first) and their stamps returned.
struct ChangedFiles {
    std::vector<ChatSession> sessions;
    std::unordered_map<std::string, fs::path> paths;
    std::vector<FileRecord> stamps;
    std::vector<fs::path> damaged;  // never stamped, so read again at each start
    std::unordered_set<std::string> logged;  // ids of sessions read with their log
};

ChangedFiles load_changed_files(const fs::path& data_dir, util::Db& db) {
    ChangedFiles out;
    const fs::path dir = sessions_dir(data_dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;

    std::unordered_map<std::string, FileRecord> known;  // by file name
    if (auto stmt = db.prepare("SELECT id, name, size, mtime_ns FROM session_files")) {
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            FileRecord f;
            f.id = stmt->column_text(0);
            f.name = stmt->column_text(1);
            f.stamp.size = static_cast<off_t>(stmt->column_int(2));
            f.stamp.mtime_ns = stmt->column_int(3);
            known.emplace(f.name, std::move(f));
        }
    }

    std::vector<fs::path> files;
    std::unordered_set<std::string> logs;  // the files that have a log, by name
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& path = it->path();
            if (path.extension() == kLogExtension) {
                fs::path file = path;
                logs.insert(file.replace_extension(".json").filename().native());
                continue;
            }
            if (path.filename() == kSessionIndexName || path.extension() != ".json") continue;
            std::error_code type_ec;
            // Only plain files: a fifo would block the start.
            if (!it->is_regular_file(type_ec)) continue;
            files.push_back(path);
        }
    }
    std::vector<std::pair<std::string, FileStamp>> changed;  // directory order
    for (const fs::path& path : files) {
        std::string name = path.filename().native();
        auto stamp = stamp_of(path);
        if (!stamp) continue;
        // A log adds to its file: the row holds what both held when it was written.
        if (logs.contains(name)) {
            const auto log = stamp_of(session_log_path(path));
            if (log) {
                stamp->size += log->size;
                stamp->mtime_ns = std::max(stamp->mtime_ns, log->mtime_ns);
            }
        }
        auto k = known.find(name);
        if (k != known.end() && k->second.stamp.size == stamp->size &&
            k->second.stamp.mtime_ns == stamp->mtime_ns) {
            out.paths.emplace(k->second.id, path);
            continue;
        }
        changed.emplace_back(std::move(name), *stamp);
    }
    if (changed.empty()) return out;

    // Index order first, as load_files, so of two files with one id the
    // indexed one wins.
    std::unordered_map<std::string, size_t> rank;
    const auto index_ids = read_index_ids(dir / kSessionIndexName);
    for (size_t i = 0; i < index_ids.size(); ++i)
        rank.emplace(session_file_path(data_dir, index_ids[i]).filename().native(), i);
    std::stable_sort(changed.begin(), changed.end(), [&](const auto& a, const auto& b) {
        auto ra = rank.find(a.first), rb = rank.find(b.first);
        const size_t ia = ra == rank.end() ? index_ids.size() : ra->second;
        const size_t ib = rb == rank.end() ? index_ids.size() : rb->second;
        return ia < ib;
    });
    std::unordered_set<std::string> seen_ids;
    for (auto& [name, stamp] : changed) {
        const fs::path path = dir / name;
        SessionFile f = read_session_file(data_dir, path);
        if (f.state == FileRead::damaged) out.damaged.push_back(path);
        if (f.state != FileRead::loaded) continue;
        if (!seen_ids.insert(f.session.id).second) continue;
        out.paths[f.session.id] = path;
        if (logs.contains(name)) out.logged.insert(f.session.id);
        out.stamps.push_back({f.session.id, name, stamp});
        out.sessions.push_back(std::move(f.session));
    }
    return out;
}

struct RowRead {
    bool prepared = false;
    bool broken = false;  // a step failed part-way
    std::vector<ChatSession> sessions;
    std::vector<ChatSession> repairs;  // rows to rewrite from their files
};

// The ids of rows that have no head (written before heads were kept, or
// with a body that is not JSON) or one older than the row (written by a
// build that kept none). Only the rows' first pages are read.
std::optional<std::vector<std::string>> ids_without_heads(util::Db& db) {
    auto stmt = db.prepare(
        "SELECT s.id FROM sessions s LEFT JOIN session_heads h ON h.id = s.id\n"
        "WHERE h.id IS NULL OR h.updated_at IS NOT s.updated_at");
    if (!stmt) return std::nullopt;
    std::vector<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        ids.push_back(stmt->column_text(0));
    }
    return ids;
}

// Fills the heads of rows that have none; those whose body is not JSON
// stay without.
void fill_missing_heads(util::Db& db, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    auto tx = db.begin();
    if (!tx) return;
    auto stmt = db.prepare(
        "INSERT OR REPLACE INTO session_heads (id, seq, updated_at, head, turn_count, preview)\n"
        "  SELECT id, rowid, updated_at, " HEAD_COLUMNS("body") " FROM sessions\n"
        "  WHERE id = ?1 AND json_valid(body)");
    if (!stmt) return;
    for (const auto& id : ids) {
        stmt->reset();
        stmt->clear_bindings();
        if (!stmt->bind_all(id) || !stmt->run()) return;  // rolled back when tx goes
    }
    (void)tx->commit();
}

#undef HEAD_COLUMNS

// A session and where its row stands in the list's order.
struct ListedRow {
    std::string updated_at;
    int64_t seq = 0;
    ChatSession session;
};

// The start's read: each row's head alone, its turns left in the database
// until they are needed. A row whose head or body does not parse gives way
// to the session's file, read whole.
RowRead read_rows(util::Db& db, const fs::path& data_dir,
                  const std::unordered_map<std::string, fs::path>& file_paths) {
    RowRead out;
    auto missing = ids_without_heads(db);
    if (!missing) return out;
    fill_missing_heads(db, *missing);
    auto stmt = db.prepare(
        "SELECT id, seq, updated_at, head, turn_count, preview FROM session_heads\n"
        "WHERE EXISTS (SELECT 1 FROM sessions s WHERE s.id = session_heads.id)");
    if (!stmt) return out;
    out.prepared = true;

    std::vector<ListedRow> rows;
    std::unordered_set<std::string> headed;
    auto stand_in = [&](const std::string& id, const std::string& updated_at, int64_t seq) {
        // A damaged row never hides a good file of the same session.
        if (auto file = stand_in_for_row(data_dir, file_paths, id)) {
            if (file->updated_at >= updated_at) out.repairs.push_back(*file);
            rows.push_back({updated_at, seq, std::move(*file)});
        }
    };
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            out.broken = true;
            break;
        }
        if (!*row) break;
        std::string id = stmt->column_text(0);
        const int64_t seq = stmt->column_int(1);
        std::string updated_at = stmt->column_text(2);
        headed.insert(id);
        auto session = read_chat_session(stmt->column_text(3));
        if (session && session->id == id) {
            session->turns = SessionTurns::not_loaded(static_cast<uint64_t>(stmt->column_int(4)),
                                                      stmt->column_text(5));
            rows.push_back({std::move(updated_at), seq, std::move(*session)});
            continue;
        }
        stand_in(id, updated_at, seq);
    }
    // Rows still without a head hold a body that is not JSON.
    if (!out.broken) {
        auto body = db.prepare("SELECT rowid, updated_at, body FROM sessions WHERE id = ?1");
        for (const auto& id : *missing) {
            if (headed.contains(id) || !body) continue;
            body->reset();
            body->clear_bindings();
            if (!body->bind_all(id)) continue;
            auto row = body->step();
            if (!row || !*row) continue;
            if (body->column_type(2) != util::ColumnType::Text) continue;
            const int64_t seq = body->column_int(0);
            const std::string updated_at = body->column_text(1);
            if (auto session = read_chat_session(body->column_text(2))) {
                rows.push_back({updated_at, seq, std::move(*session)});
                continue;
            }
            stand_in(id, updated_at, seq);
        }
    }
    // The order the rows were always listed in: newest first, then the
    // later written.
    std::sort(rows.begin(), rows.end(), [](const ListedRow& a, const ListedRow& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.seq > b.seq;
    });
    out.sessions.reserve(rows.size());
    for (auto& r : rows) out.sessions.push_back(std::move(r.session));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- stems and writes

std::string session_file_stem(std::string_view id) {
    std::string stem = plain_stem(id);
    // Only an id that is its own stem keeps it bare; any other would share
    // a file with another id (or with the index).
    if (stem == id && stem != "index") return stem;
    return fmt::format("{}~{}", stem, util::sha256_hex(id).substr(0, kStemHashDigits));
}

fs::path session_file_path(const fs::path& data_dir, std::string_view id) {
    return sessions_dir(data_dir) / (session_file_stem(id) + ".json");
}

fs::path stored_session_file_path(const fs::path& data_dir, std::string_view id) {
    fs::path path = session_file_path(data_dir, id);
    std::error_code ec;
    if (!is_hashed_stem(id) || fs::exists(fs::symlink_status(path, ec))) return path;
    return sessions_dir(data_dir) / fmt::format("{}.json", id);
}

fs::path session_log_path(const fs::path& session_file) {
    fs::path log = session_file;
    log.replace_extension(kLogExtension);
    return log;
}

void remove_session_log(const fs::path& session_file) {
    std::error_code ec;
    fs::remove(session_log_path(session_file), ec);
}

Status write_session_file(const fs::path& path, const ChatSession& session) {
    TRY_VOID(core::write_json_atomic(path, session));
    remove_session_log(path);
    return ok();
}

Status write_session_index(const fs::path& path, const std::vector<std::string>& ids) {
    return write_json_pretty_atomic(path, ids);
}

Status write_json_pretty_atomic(const fs::path& path, const std::vector<std::string>& texts) {
    return core::write_json_atomic(path, json::write_value(texts));
}

namespace {

bool file_holds(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string have;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == text.size()) {
        have.resize(text.size());
        size_t got = 0;
        while (got < have.size()) {
            const ssize_t n = ::read(fd, have.data() + got, have.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        have.resize(got);
    }
    ::close(fd);
    return have.size() == text.size() && have == text;
}

// A session's file and log as this process last wrote them.
struct SavedSession {
    size_t turns = 0;               // how many they hold
    SessionTextCache::Hash hash;    // the fingerprint of those turns
    std::string base;               // the SHA-256 of the file's bytes
    std::optional<FileStamp> file;
    std::optional<FileStamp> log;   // none: no log
    bool log_entry_synced = true;   // the log's folder entry is on disk
};

// What the saves of one data folder keep between calls: the open database
// (opening it costs a schema check and closing it a checkpoint, more than
// the write itself) and the ids the index was last written with, so an
// unchanged index is neither serialised nor read back.
struct SaveCache {
    fs::path data_dir;
    std::optional<util::Db> db;
    std::optional<RowStatements> row;
    std::optional<util::Stmt> stamp;
    FileStamp db_stamp;
    std::vector<std::string> index_ids;
    std::optional<FileStamp> index_stamp;
    // The turns of the session saved last, as text: the next save of it
    // serialises only the turns added since.
    SessionTextCache text;
    // What is on disk of each session saved here, so that a save which only
    // adds turns can append them.
    std::unordered_map<std::string, SavedSession> saved;
    uint64_t last_use = 0;
};

// A few folders at most are in use at once (tests make many); the least
// recently used one gives its connection up.
constexpr size_t kCachedFolders = 4;

struct SaveCaches {
    std::mutex mu;
    std::vector<std::unique_ptr<SaveCache>> entries;
    uint64_t uses = 0;
};

SaveCaches& save_caches() {
    static SaveCaches caches;
    return caches;
}

SaveCache& cache_for(SaveCaches& caches, const fs::path& data_dir) {
    auto& entries = caches.entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e->data_dir == data_dir; });
    if (it == entries.end()) {
        if (entries.size() >= kCachedFolders) {
            auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                return a->last_use < b->last_use;
            });
            entries.erase(oldest);
        }
        entries.push_back(std::make_unique<SaveCache>());
        entries.back()->data_dir = data_dir;
        it = entries.end() - 1;
    }
    (*it)->last_use = ++caches.uses;
    return **it;
}

// The cached connection, reopened when the database file was moved aside,
// removed or replaced since it was opened; nothing when it cannot be opened.
util::Db* cached_db(SaveCache& cache) {
    const fs::path path = cache.data_dir / kSessionDbName;
    if (cache.db) {
        auto now = stamp_of(path);
        if (now && now->dev == cache.db_stamp.dev && now->ino == cache.db_stamp.ino) return &*cache.db;
        cache.row.reset();
        cache.stamp.reset();
        cache.db.reset();
    }
    auto db = open_session_db(cache.data_dir);
    if (!db) return nullptr;
    auto now = stamp_of(path);
    if (!now) return nullptr;
    cache.db = std::move(*db);
    cache.db_stamp = *now;
    return &*cache.db;
}

// The session whole from its row: nothing when the database cannot be
// used or the body does not parse as this session.
std::optional<ChatSession> read_whole_row(const fs::path& data_dir, const std::string& id) {
    SaveCaches& caches = save_caches();
    std::lock_guard lock(caches.mu);
    util::Db* db = cached_db(cache_for(caches, data_dir));
    if (!db) return std::nullopt;
    auto stmt = db->prepare("SELECT body FROM sessions WHERE id = ?1");
    if (!stmt || !stmt->bind_all(id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) != util::ColumnType::Text) return std::nullopt;
    auto session = read_chat_session(stmt->column_text(0));
    if (!session || session->id != id) return std::nullopt;
    return std::move(*session);
}

// The session whole from its file, under its stem or the one older builds used.
std::optional<ChatSession> read_whole_file(const fs::path& data_dir, const std::string& id) {
    std::vector<fs::path> paths{session_file_path(data_dir, id)};
    const fs::path old_path = sessions_dir(data_dir) / (plain_stem(id) + ".json");
    if (old_path != paths.front()) paths.push_back(old_path);
    for (const fs::path& p : paths) {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        SessionFile f = read_session_file(data_dir, p);
        if (f.state == FileRead::loaded && f.session.id == id) return std::move(f.session);
    }
    return std::nullopt;
}

template <class Ids>
const std::string& id_at(const Ids& ids, size_t i) {
    if constexpr (std::is_same_v<typename Ids::value_type, ChatSession>)
        return ids[i].id;
    else
        return ids[i];
}

template <class Ids>
bool same_ids(const std::vector<std::string>& known, const Ids& ids) {
    if (known.size() != ids.size()) return false;
    for (size_t i = 0; i < ids.size(); ++i)
        if (known[i] != id_at(ids, i)) return false;
    return true;
}

// The index changes only when a session comes or goes: one that already
// reads the same is left alone.
template <class Ids>
Status write_index_if_changed(SaveCache& cache, const fs::path& path, const Ids& ids, SaveSync sync) {
    if (cache.index_stamp && same_ids(cache.index_ids, ids) && stamp_of(path) == cache.index_stamp)
        return ok();
    std::vector<std::string> id_list;
    id_list.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) id_list.push_back(id_at(ids, i));
    cache.index_stamp.reset();
    auto text = json::write_checked(json::write_value(id_list), json::Style::pretty);
    if (!text) return fail(fmt::format("序列化失败: {}", text.error()));
    if (!file_holds(path, *text)) {
        TRY_VOID(sync == SaveSync::full ? core::write_file_atomic(path, *text)
                                        : core::replace_file_unsynced(path, *text));
    }
    cache.index_ids = std::move(id_list);
    cache.index_stamp = stamp_of(path);
    return ok();
}

// The log line of the turns from `from` on, with the session's head.
Status write_log_entry(const ChatSession& session, size_t from, std::string& line) {
    json::TextOut out(nullptr, &line);
    out.begin_object(false);
    out.key("from");
    out.unsigned_integer(from);
    out.key("session");
    const auto& fields = json_record(static_cast<const ChatSession*>(nullptr)).fields();
    out.begin_object(false);
    for (const auto& f : fields) {
        out.key(f.key);
        if (f.key != "turns") {
            f.emit(&session, out);
            continue;
        }
        const auto& turns = session.turns.items();
        out.begin_array(from == turns.size());
        for (size_t i = from; i < turns.size(); ++i) {
            out.element();
            json::Codec<ChatTurn>::emit(out, turns[i]);
        }
        out.end_array(from == turns.size());
    }
    out.end_object(false);
    out.end_object(false);
    if (!out.good()) return fail(out.error());
    line.push_back('\n');
    return ok();
}

// Appends the turns a save adds at the end of a session to its log, when
// the file and log are as this process left them, the earlier turns are
// unchanged and the log has not outgrown the file; false leaves the save to
// a whole write (which also mends a log an append failed part-way in).
bool append_turns(SaveCache& cache, const fs::path& file, const ChatSession& session, SaveSync sync) {
    auto it = cache.saved.find(session.id);
    if (it == cache.saved.end()) return false;
    SavedSession& known = it->second;
    const auto& turns = session.turns.items();
    const fs::path log = session_log_path(file);
    if (turns.size() <= known.turns || !known.file ||
        (known.log && known.log->size > known.file->size) || stamp_of(file) != known.file ||
        stamp_of(log) != known.log)
        return false;
    if (session.turns.prefix_hash(known.turns) != known.hash) return false;

    std::string bytes;
    const bool create = !known.log;
    if (create) {
        auto start = json::write_text_checked(SessionLogStart{known.base}, json::Style::compact);
        if (!start) return false;
        bytes = std::move(*start) + "\n";
    }
    if (!write_log_entry(session, known.turns, bytes)) return false;
    const bool full = sync == SaveSync::full;
    // A log a deferred save created has its folder entry synced by the next full one.
    const bool sync_entry = full && (create || !known.log_entry_synced);
    if (!core::append_file(log, bytes, {create, full, sync_entry})) {
        cache.saved.erase(it);
        return false;
    }
    known.turns = turns.size();
    known.hash = session.turns.prefix_hash(turns.size());
    known.log = stamp_of(log);
    if (create || sync_entry) known.log_entry_synced = sync_entry;
    return true;
}

// Whether the log beside a file follows the given file bytes (by their hash).
bool log_follows(const fs::path& log, std::string_view base) {
    auto head = read_plain_file(log, kLogStartBytes);
    if (!head) return false;
    std::string_view rest = *head;
    const auto first = take_line(rest);
    return first && log_base(*first) == base;
}

template <class Ids>
Status save_session(const fs::path& data_dir, const ChatSession& session, const Ids& ids, SaveSync sync) {
    // Turns never brought in would be written as none over the stored ones.
    if (!session.turns.loaded()) return fail(std::string(kTurnsNotLoadedText));
    SaveCaches& caches = save_caches();
    std::lock_guard lock(caches.mu);
    SaveCache& cache = cache_for(caches, data_dir);
    const fs::path file = session_file_path(data_dir, session.id);
    if (append_turns(cache, file, session, sync))
        return write_index_if_changed(cache, sessions_dir(data_dir) / kSessionIndexName, ids, sync);

    // The file's text and the row's (a deferred save needs no row), the
    // turns saved before taken as they were written. The write creates the
    // (private) sessions folder when missing.
    cache.saved.erase(session.id);
    std::string text;
    std::string body;
    if (auto st = cache.text.write(session, &text, sync == SaveSync::full ? &body : nullptr); !st)
        return fail(fmt::format("序列化失败: {}", st.error()));
    // The file written whole holds what its log held. A log that follows
    // these very bytes (turns appended, then taken away again) goes before
    // the write, as it would be read over them; any other after it, so the
    // file and log stand until the new file does.
    SavedSession saved;
    saved.turns = session.turns.items().size();
    saved.hash = cache.text.turns_hash();
    saved.base = util::sha256_hex(text);
    const fs::path log = session_log_path(file);
    const bool log_first = log_follows(log, saved.base);
    if (log_first) remove_session_log(file);
    TRY_VOID(sync == SaveSync::full ? core::write_file_atomic(file, text)
                                    : core::replace_file_unsynced(file, text));
    if (!log_first) remove_session_log(file);
    saved.file = stamp_of(file);
    cache.saved.insert_or_assign(session.id, std::move(saved));

    TRY_VOID(write_index_if_changed(cache, sessions_dir(data_dir) / kSessionIndexName, ids, sync));
    // A deferred save leaves the row to the full one that follows it (or to
    // the next start, which takes files newer than their rows); the row
    // catches up the same way when its write fails.
    if (sync == SaveSync::deferred) return ok();
    util::Db* db = cached_db(cache);
    if (!db) return ok();
    if (!cache.row || !cache.stamp) {
        auto row = prepare_row(*db);
        auto stamp = db->prepare(kStampSql);
        if (!row || !stamp) return ok();
        cache.row = std::move(*row);
        cache.stamp = std::move(*stamp);
    }
    // The row and the stamp of the file it matches commit together.
    auto tx = db->begin();
    if (!tx) return ok();
    const auto stamp = stamp_of(file);
    if (bind_row(*cache.row, session, body) && stamp &&
        write_stamp(*cache.stamp, {session.id, file.filename().native(), *stamp}))
        (void)tx->commit();
    return ok();
}

}  // namespace

Status save_session_files(const fs::path& data_dir, const ChatSession& session,
                          const std::vector<std::string>& ids, SaveSync sync) {
    return save_session(data_dir, session, ids, sync);
}

Status persist_session(const fs::path& data_dir, const ChatSession& session,
                       const std::vector<ChatSession>& sessions, SaveSync sync) {
    return save_session(data_dir, session, sessions, sync);
}

Status load_turns(const fs::path& data_dir, ChatSession& session) {
    if (session.turns.loaded()) return ok();
    // Appended turns reach the row only with the next whole write: while
    // the session has a log, the file and its log hold them.
    std::optional<ChatSession> whole;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(session_log_path(session_file_path(data_dir, session.id)), ec)))
        whole = read_whole_row(data_dir, session.id);
    if (!whole) whole = read_whole_file(data_dir, session.id);
    if (!whole) {
        core::write_log_line(data_dir, "WARN",
                             fmt::format("Could not read the turns of session {}", session.id));
        return fail(std::string(kTurnsUnreadableText));
    }
    session.turns = std::move(whole->turns);
    return ok();
}

void for_each_whole_session(const fs::path& data_dir, const std::vector<ChatSession>& sessions,
                            const std::function<void(const ChatSession&)>& fn) {
    for (const ChatSession& s : sessions) {
        if (s.turns.loaded()) {
            fn(s);
            continue;
        }
        ChatSession whole = s;
        if (!load_turns(data_dir, whole)) whole.turns = std::vector<ChatTurn>{};
        fn(whole);
    }
}

Result<std::vector<ChatSession>> with_all_turns(const fs::path& data_dir, std::vector<ChatSession> sessions,
                                                 MissingTurns missing) {
    for (ChatSession& s : sessions) {
        if (load_turns(data_dir, s)) continue;
        if (missing == MissingTurns::fail) return fail(fmt::format("{}：{}", kTurnsUnreadableText, s.title));
        s.turns = std::vector<ChatTurn>{};
    }
    return sessions;
}

Status delete_session_files(const fs::path& data_dir, std::string_view id,
                            const std::vector<std::string>& remaining_ids) {
    const fs::path dir = sessions_dir(data_dir);
    std::error_code ec;
    const fs::path path = session_file_path(data_dir, id);
    if (fs::is_regular_file(path, ec)) fs::remove(path, ec);
    remove_session_log(path);
    // An entry named after an unreadable file goes with that file, unless
    // the file has since become some other session's.
    if (const fs::path named = dir / fmt::format("{}.json", id);
        is_hashed_stem(id) && named != path && fs::is_regular_file(named, ec)) {
        core::StoreText file = core::read_store_text(named);
        std::optional<ChatSession> s;
        if (file.state == core::StoreLoad::loaded)
            if (auto read = read_chat_session(file.text)) s = std::move(*read);
        if (!s || s->id == id) {
            fs::remove(named, ec);
            remove_session_log(named);
        }
    }
    // A file written under the older stem would bring the session back at
    // the next start; remove it only when it holds this very session.
    const std::string old_stem = plain_stem(id);
    const fs::path old_path = dir / (old_stem + ".json");
    if (old_stem != "index" && old_path != path && fs::is_regular_file(old_path, ec)) {
        core::StoreText file = core::read_store_text(old_path);
        if (file.state == core::StoreLoad::loaded) {
            auto s = read_chat_session(file.text);
            if (s && s->id == id) {
                fs::remove(old_path, ec);
                remove_session_log(old_path);
            }
        }
    }
    return write_session_index(dir / kSessionIndexName, remaining_ids);
}

void delete_session_row(const fs::path& data_dir, std::string_view id) {
    SaveCaches& caches = save_caches();
    std::lock_guard lock(caches.mu);
    SaveCache& cache = cache_for(caches, data_dir);
    cache.text.clear();
    cache.saved.erase(std::string(id));
    if (util::Db* db = cached_db(cache)) {
        (void)db->run("DELETE FROM sessions WHERE id = ?1", id);
        (void)db->run("DELETE FROM session_heads WHERE id = ?1", id);
        (void)db->run("DELETE FROM session_files WHERE id = ?1", id);
    }
}

// ---------------------------------------------------------------- database

Result<util::Db> open_session_db(const fs::path& data_dir) {
    const fs::path path = data_dir / kSessionDbName;
    auto opened = core::open_derived_db(path, [](util::Db& db) -> Status {
        if (auto st = db.busy_timeout(kBusyTimeout); !st)
            return fail(fmt::format("设置会话库超时失败：{}", st.error()));
        if (auto st = db.enable_wal(); !st) return fail(fmt::format("开启 WAL 失败：{}", st.error()));
        if (auto st = db.exec(kSchema); !st) return fail(fmt::format("建表失败：{}", st.error()));
        return ok();
    });
    if (!opened) return fail(fmt::format("打开会话库失败：{}", opened.error()));
    if (opened->set_aside) {
        // The files are the source of truth: the fresh database is refilled from them.
        sync_files_into_db(opened->db, load_files(data_dir).sessions);
        core::write_log_line(data_dir, "WARN",
                             fmt::format("会话库已损坏，已移至 {} 并按会话文件重建",
                                         opened->set_aside->filename().string()));
    }
    return std::move(opened->db);
}

Status upsert_session_row(util::Db& db, const ChatSession& session) {
    auto stmts = prepare_row(db);
    if (!stmts) return fail("写会话失败：无法准备语句");
    // Inside the caller's transaction when there is one; a head left behind
    // by a failure is made again at the next start.
    return write_row(*stmts, session).status;
}

// ---------------------------------------------------------------- loading

std::vector<ChatSession> load_session_store(const fs::path& data_dir) {
    return load_files(data_dir).sessions;
}

std::vector<ChatSession> load_session_list(const fs::path& data_dir) {
    auto db = open_session_db(data_dir);
    if (!db) return load_session_store(data_dir);

    std::unordered_map<std::string, fs::path> file_paths;
    std::vector<fs::path> damaged;
    if (auto migrated = migrate_legacy_store(data_dir)) {
        sync_files_into_db(*db, *migrated);
        for (const auto& s : *migrated) file_paths.emplace(s.id, session_file_path(data_dir, s.id));
    } else {
        ChangedFiles files = load_changed_files(data_dir, *db);
        sync_files_into_db(*db, files.sessions, files.stamps, files.logged);
        file_paths = std::move(files.paths);
        damaged = std::move(files.damaged);
    }  // the file sessions are dropped before the rows are read

    RowRead rows = read_rows(*db, data_dir, file_paths);
    for (const auto& s : rows.repairs) (void)upsert_session_row(*db, s);
    { util::Db closing = std::move(*db); }
    if (!rows.prepared) return load_session_store(data_dir);

    std::vector<ChatSession> sessions = std::move(rows.sessions);
    if (rows.broken) {
        // The database failed part-way: the files hold what it could not give.
        std::unordered_set<std::string> seen;
        for (const auto& s : sessions) seen.insert(s.id);
        for (auto& s : load_session_store(data_dir))
            if (!seen.contains(s.id)) sessions.push_back(std::move(s));
        sort_newest_first(sessions);
    }
    list_damaged_files(sessions, damaged);
    return sessions;
}

}  // namespace tq::chat
