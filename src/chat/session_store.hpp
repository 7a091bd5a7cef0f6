#pragma once
// The session store: one pretty JSON file per session in <data>/sessions with
// an index of ids, mirrored into the SQLite database <data>/tavro-sessions.db.
// The in-memory list is the truth; the database is the source at start-up and
// the files fill it and stand in for it when it cannot be used. Callers hold
// the session list's lock around a save; the saves' shared connection has its
// own.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace tq::chat {

inline constexpr std::string_view kSessionsDirName = "sessions";
inline constexpr std::string_view kSessionIndexName = "index.json";
inline constexpr std::string_view kLegacySessionsName = "sessions.json";
inline constexpr std::string_view kSessionDbName = "tavro-sessions.db";
inline constexpr size_t kMaxStemChars = 64;

// The id's ASCII letters, digits, "_" and "-", at most 64 of them ("session"
// when none). An id that is not already such a stem, or is "index", gets
// "~" and the first 8 hex digits of its SHA-256 appended, so two ids never
// share a file and no session overwrites the index.
std::string session_file_stem(std::string_view id);
// <data>/sessions/{stem}.json
std::filesystem::path session_file_path(const std::filesystem::path& data_dir, std::string_view id);

// The file that holds a listed session: session_file_path, or for an entry
// that stands for an unreadable file whose name carries a hash, that name.
std::filesystem::path stored_session_file_path(const std::filesystem::path& data_dir,
                                               std::string_view id);

// The line log beside a session file ({stem}.jsonl): the turns a save added
// at the end since the file was last written whole, one line per save, on a
// first line that names the file's bytes it follows. Every read of the file
// takes them in; a log begun on other bytes is left unread.
std::filesystem::path session_log_path(const std::filesystem::path& session_file);
// Removes that log: the file written whole holds all of it.
void remove_session_log(const std::filesystem::path& session_file);

// Pretty session text through the atomic write; any log beside it goes.
Status write_session_file(const std::filesystem::path& path, const ChatSession& session);
// Pretty array of ids through the atomic write.
Status write_session_index(const std::filesystem::path& path, const std::vector<std::string>& ids);
Status write_json_pretty_atomic(const std::filesystem::path& path,
                                const std::vector<std::string>& texts);

// full: the save is on disk when it returns. deferred: the file and index
// only, without fsyncs, so it survives the process being killed but not a
// power cut; for a save the user has not been told of yet and that a full
// one soon follows (the next start also brings the row up to date from the
// file). Its errors are the same.
enum class SaveSync { full, deferred };

// Writes the session file, then the index (when its ids changed), then the
// database row (full saves), through one connection kept open per data folder. Returns
// the first failing file write; database failures are dropped.
// A save that only adds turns at the end of a session this process saved
// last appends them to the session's log instead, and leaves the row to
// the next whole write (or the next start); the file is written whole again
// when the log outgrows it or anything else changed.
Status save_session_files(const std::filesystem::path& data_dir, const ChatSession& session,
                          const std::vector<std::string>& ids, SaveSync sync = SaveSync::full);
// save_session_files with the ids of the whole list in list order.
Status persist_session(const std::filesystem::path& data_dir, const ChatSession& session,
                       const std::vector<ChatSession>& sessions, SaveSync sync = SaveSync::full);

inline constexpr std::string_view kTurnsNotLoadedText = "会话内容尚未载入，未保存";
inline constexpr std::string_view kTurnsUnreadableText = "读取会话内容失败";

// A session read at start holds only its head; this brings its turns in,
// from its database row, or from its file when the row cannot be used. The
// caller holds the session list's lock. On failure the session stays as it
// was (and a save of it is refused). Loaded turns stay.
Status load_turns(const std::filesystem::path& data_dir, ChatSession& session);
// Calls `fn` with each session whole, in list order, for readers that sweep
// every session: a loaded one as it is, the others read one at a time and
// dropped after. A session whose turns cannot be read comes with none.
void for_each_whole_session(const std::filesystem::path& data_dir, const std::vector<ChatSession>& sessions,
                            const std::function<void(const ChatSession&)>& fn);
// Copies of sessions (taken under the lock) with every one's turns brought
// in, for answers and exports that carry them all; the list itself keeps
// only what it had. A session whose turns cannot be read fails the call, or
// comes with none.
enum class MissingTurns { fail, none };
Result<std::vector<ChatSession>> with_all_turns(const std::filesystem::path& data_dir,
                                                std::vector<ChatSession> sessions, MissingTurns missing);

// Removes a deleted session's file (also one left under the stem an older
// build used for the same id) and rewrites the index with the remaining ids.
// Returns the index write's error; a failing file removal is ignored.
Status delete_session_files(const std::filesystem::path& data_dir, std::string_view id,
                            const std::vector<std::string>& remaining_ids);
// Removes the session's database row; failures are dropped.
void delete_session_row(const std::filesystem::path& data_dir, std::string_view id);

// Opens (creating when missing) the session database with a 3000 ms busy
// timeout, WAL and the schema.
Result<util::Db> open_session_db(const std::filesystem::path& data_dir);
Status upsert_session_row(util::Db& db, const ChatSession& session);

// The sessions kept as files, newest first; migrates sessions.json first
// when there is no index yet. A file that cannot be read is listed as a
// session named after it (its stem as id) with no turns to load. Never fails.
std::vector<ChatSession> load_session_store(const std::filesystem::path& data_dir);
// The start-up load: files newer than their rows are written into the
// database, then the list is read from it, each session's head alone (its
// turns wait for load_turns); the files stand in when it cannot
// be used. Only the files changed since their row was written (their size
// and modification time, kept beside the rows) are read; an unreadable file
// no row stands for is listed as load_session_store lists it. Never fails.
std::vector<ChatSession> load_session_list(const std::filesystem::path& data_dir);

}  // namespace tq::chat
