#pragma once
// The one road by which store files are written and read. Writes go through
// a private temporary file in the same folder that is renamed over the
// target, so a store is never half-written and the old copy is never deleted
// first. A store that cannot be read is copied aside before the caller falls
// back to its empty value, so the next write never destroys the only copy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {

// Writes `bytes` unaltered. Errors: "创建目录失败: {}", "写入临时文件失败: {}",
// "原子替换文件失败: {}".
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Pretty-prints and writes; "序列化失败: {}" when the value cannot be written
// as UTF-8 JSON.
Status write_json_atomic(const std::filesystem::path& target, const json::Json& value);

template <class T>
Status write_json_atomic(const std::filesystem::path& target, const T& record) {
    return write_json_atomic(target, json::write_value(record));
}

// How append_file treats the log it adds to.
struct AppendWrite {
    bool create = false;       // the log must not exist yet
    bool sync = false;         // the bytes are on disk when it returns
    bool sync_folder = false;  // and so is the log's folder entry
};

// The one road for line logs that grow by appends instead of being
// replaced: `bytes` in one write at the end, never through a link, a new
// log created 0600. A write that fails part-way may leave a torn tail;
// readers of such logs take whole lines only. Errors: "追加写入文件失败: {}".
Status append_file(const std::filesystem::path& target, std::string_view bytes, AppendWrite how);

// What marks the program's temporary files: ".{name}.tavro-tmp.{pid}.{n}".
// A name a person would not give a file, so the start-up sweep can tell
// them from the user's own.
inline constexpr std::string_view kTempMarker = ".tavro-tmp.";

// The temporary file a write of `target` with write number `n` goes through:
// ".{name}.tavro-tmp.{pid}.{n}" beside the target.
std::filesystem::path temp_path_for(const std::filesystem::path& target, uint64_t n);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// Answers 0 or an errno value.
int write_all(int fd, std::string_view bytes);

// Removes the temporary files (".{name}.tavro-tmp.{pid}.{n}") that processes
// no longer running left in `dir` and the folders below it, down to
// `max_depth` levels, on `dir`'s own mount; a top-level "workspace" folder
// (the user's files) is not entered and links are not followed. The ".tmp."
// form of earlier versions, a name a person might give a file too, goes only
// from `dir` itself and its "sessions" folder, where those versions wrote
// their stores, and only once unchanged for some minutes. Answers how many
// were removed.
size_t sweep_dead_temp_files(const std::filesystem::path& dir, int max_depth = 4);

// The same for the workspace's own writes, through the tree below `root` up
// to a bound on depth and folders: only the marked form, only files
// unchanged for some minutes, only on the root's own mount; links below the
// root are not followed.
size_t sweep_dead_workspace_temp_files(const std::filesystem::path& root);

// How many writes this process has numbered so far (the next write's number).
uint64_t write_count();

// "{name}.corrupt.{unix seconds}.bak" beside the store.
std::filesystem::path backup_path_for(const std::filesystem::path& store, int64_t unix_seconds);

enum class StoreLoad {
    loaded,
    missing,    // absent or not readable: nothing was done
    backed_up,  // damaged: copied aside, the empty value was used
};

struct StoreText {
    StoreLoad state = StoreLoad::missing;
    std::string text;   // when loaded: valid UTF-8
    std::string error;  // when backed up
};

// The most a store file may hold. A larger file is no store this program
// wrote (a backup carries every store within its own 512 MiB), and reading
// it whole could exhaust memory.
inline constexpr uint64_t kMaxStoreBytes = 512ull << 20;

// A store's bytes as they stand, nothing copied aside; nothing when it is
// absent, unreadable or no plain file, or when it holds more than
// kMaxStoreBytes (then `too_large` is set).
std::optional<std::string> read_store_bytes(const std::filesystem::path& store,
                                            bool* too_large = nullptr);

// Reads a store's bytes. Text that is not UTF-8 is copied aside; a file over
// kMaxStoreBytes is moved aside (state backed_up, the error names where).
StoreText read_store_text(const std::filesystem::path& store);

// The stores under `data_dir` moved aside for their size since the last
// call, as texts for the user (each names the file and where it went).
std::vector<std::string> take_stores_moved_aside(const std::filesystem::path& data_dir);

// Copies a damaged store to its backup name (overwriting one of that name),
// unless a backup beside it already holds the same bytes. Failures are ignored: the caller carries on with its empty value.
void back_up_damaged_store(const std::filesystem::path& store, std::string_view bytes);

template <class T>
struct Loaded {
    T value;
    StoreLoad state = StoreLoad::missing;
    std::string error;  // why a damaged store was refused
};

// Reads a store as T. Missing or unreadable: `empty`. Not UTF-8, not JSON or
// the wrong shape: copied aside, then `empty`.
template <class T>
Loaded<T> load_store(const std::filesystem::path& store, T empty = T{}) {
    StoreText file = read_store_text(store);
    if (file.state != StoreLoad::loaded)
        return {std::move(empty), file.state, std::move(file.error)};
    auto value = json::read_text<T>(file.text);
    if (!value) {
        back_up_damaged_store(store, file.text);
        return {std::move(empty), StoreLoad::backed_up, std::move(value).error()};
    }
    return {std::move(*value), StoreLoad::loaded, {}};
}

// load_store for callers that only want the value; it never fails.
template <class T>
T load_json_with_backup(const std::filesystem::path& store, T empty = T{}) {
    return load_store<T>(store, std::move(empty)).value;
}

}  // namespace tq::core
