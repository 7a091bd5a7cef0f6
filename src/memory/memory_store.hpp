#pragma once
// The user's Markdown memory notes under {data}/memory (layers semantic and
// episodic), the previous edition's memories shown read-only as the layer
// legacy, and the shared user profile under {data}/shared.
//
// Locking: one reader-writer lock guards the parsed-note cache and the
// recall caches; a scan holds it for its whole walk, writes take it only to
// update the cache. Every rewrite of a note file also holds that file's own
// lock from reading to writing; the file lock is always taken first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/note_terms.hpp"
#include "util/result.hpp"

namespace tq::memory {

using Json = nlohmann::ordered_json;

class NoteWatch;

struct MemoryNoteSummary {
    std::string rel_path;
    std::string layer;  // "semantic", "episodic" or "legacy"
    std::string title;
    std::vector<std::string> tags;
    std::vector<std::string> aliases;
    std::vector<std::string> links;  // unique wiki-link targets, ascending bytes
    std::string updated_at;          // as found in the front matter
    std::string preview;             // at most 180 characters
};

struct MemoryNote {
    // A cached semantic or episodic note leaves summary.preview empty:
    // note_preview() gives it.
    MemoryNoteSummary summary;
    std::string content;  // the whole file text
    TermCounts terms;     // of the title, aliases, tags and text
    int64_t mtime_ms = 0;
    // Lower-cased once here rather than on every recall; empty when the
    // lower-cased text is the text itself (as for most titles), so the
    // note does not hold it twice: read them through lower_title() and
    // lower_alias().
    std::string title_lower;
    std::vector<std::string> aliases_lower;

    const std::string& lower_title() const { return title_lower.empty() ? summary.title : title_lower; }
    const std::string& lower_alias(size_t i) const {
        return aliases_lower.empty() || aliases_lower[i].empty() ? summary.aliases[i] : aliases_lower[i];
    }
};

// Notes are never changed once built; a snapshot shares them.
using NoteRef = std::shared_ptr<const MemoryNote>;

struct MemoryNoteDetail {
    MemoryNoteSummary summary;
    std::string content;
    std::string body;  // without front matter and leading title heading
};

struct FrontMatterSplit {
    std::optional<std::string> front_matter;
    std::string body;
};

struct DenseKey {
    std::string rel_path;
    int64_t mtime_ms = 0;
    std::string model;
    auto operator<=>(const DenseKey&) const = default;
};

struct ModelChoice {
    std::chrono::steady_clock::time_point checked_at;
    std::optional<std::string> model;
};

// Everything behind the store's reader-writer lock.
struct MemoryCache {
    // Keyed by the note's own relPath: an entry that takes a new note takes
    // its key too (erase, then emplace).
    std::map<std::string_view, NoteRef> notes;
    std::vector<NoteRef> legacy_notes;
    uint64_t legacy_mtime = 0;
    // The last scan's answer; dropped whenever a note comes, goes or changes.
    std::optional<std::vector<NoteRef>> sorted;
    // Changes with every note that comes, goes or changes; unique across the
    // stores of this process, so a derived index can tell it is current.
    uint64_t generation = 0;
    // Lets a scan of an unchanged memory folder skip the walk.
    std::shared_ptr<NoteWatch> watch;
    std::map<DenseKey, std::vector<float>> dense_cache;
    std::unordered_map<std::string, ModelChoice> model_cache;  // by Ollama base address
    uint64_t cache_hits = 0;
    uint64_t disk_reloads = 0;
};

struct CacheStats {
    uint64_t cache_hits = 0;
    uint64_t disk_reloads = 0;
};

struct MemoryStoreOptions {
    // The previous edition's memories.json; by default
    // {roaming app data}/tavro/memories.json, looked up at every scan.
    std::optional<std::filesystem::path> legacy_file;
};

class MemoryStore {
  public:
    // Opens the store on the data folder: creates memory/semantic,
    // memory/episodic and shared, and seeds the user profile and the
    // architecture note when missing. Never fails; folder and seed errors
    // are ignored.
    explicit MemoryStore(const std::filesystem::path& data_dir, MemoryStoreOptions options = {});
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& shared_dir() const { return shared_dir_; }
    std::optional<std::filesystem::path> legacy_file() const;

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const MemoryCache&>(cache_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(cache_);
    }

    // The lock that serialises read-change-write of one note file. Take it
    // before the store's own lock, never while holding it.
    std::shared_ptr<std::mutex> file_lock(const std::string& rel_path);

    // The path of a note inside the memory folder, refused when it would
    // lead out of it through a symbolic link.
    Result<std::filesystem::path> confined_path(std::string_view rel_path) const;

    // Whether a scan has walked the memory folder yet; asked without the
    // store's lock, which a first walk of many notes holds for seconds.
    bool walked() const { return walked_.load(std::memory_order_acquire); }
    void mark_walked() { walked_.store(true, std::memory_order_release); }

  private:
    std::filesystem::path root_;
    std::filesystem::path shared_dir_;
    std::filesystem::path canonical_root_;
    MemoryStoreOptions options_;
    mutable std::shared_mutex mutex_;
    MemoryCache cache_;
    std::mutex file_locks_mutex_;
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> file_locks_;
    std::atomic<bool> walked_{false};
};

inline constexpr std::string_view kBadNotePath = "非法笔记路径";
inline constexpr std::string_view kOutsideWhiteBox = "仅允许访问 semantic/ 或 episodic/ 白盒记忆目录";
inline constexpr std::string_view kUserProfileFile = "USER_PROFILE.md";

std::unique_ptr<MemoryStore> open_memory_store(const std::filesystem::path& data_dir);

// ---- note text
FrontMatterSplit split_front_matter(std::string_view text);
std::vector<std::string> parse_front_matter_list(std::string_view value);
MemoryNoteSummary parse_memory_note(std::string_view rel_path, std::string_view layer,
                                    std::string_view content);
// The note's preview, made from its text when the cache dropped it.
std::string note_preview(const MemoryNote& note);
// Milliseconds since the epoch of the file's last write; 0 when unknown or
// before 1970.
int64_t note_file_mtime(const std::filesystem::path& path);
MemoryNote build_memory_note(std::string_view rel_path, std::string_view layer, int64_t mtime_ms,
                             std::string content);
// A note from an already parsed summary (the legacy bridge builds its own).
MemoryNote build_note_from_summary(MemoryNoteSummary summary, int64_t mtime_ms,
                                   std::string content, std::string_view search_text);

// The file as UTF-8 text; the system's error text otherwise.
Result<std::string> read_note_text(const std::filesystem::path& path);

// ---- store operations
// Refreshes the cache from disk and answers every semantic, episodic and
// legacy note, newest updatedAt first, then by relPath.
// `generation`, when given, receives the generation of the answer.
std::vector<NoteRef> load_memory_notes(MemoryStore& store, uint64_t* generation = nullptr);
// The order of that answer (stable: notes that tie keep their order).
void sort_notes(std::vector<NoteRef>& notes);
// The same refresh, answering only the generation (no copy of the list).
uint64_t refresh_memory_notes(MemoryStore& store);
std::vector<MemoryNoteSummary> list_memory_notes(MemoryStore& store);

// A semantic or episodic note file as the folder holds it.
struct NoteFileStat {
    std::string rel_path;
    int64_t size = 0;
    int64_t mtime_ms = 0;
};
// The note files a scan would find, with their sizes and modification
// times; nothing is read and the cache is left alone.
std::vector<NoteFileStat> stat_memory_notes(const MemoryStore& store);
// One semantic or episodic note read from its file now, built as a scan
// builds it; nothing when it cannot be read.
std::optional<NoteRef> read_memory_note_file(const MemoryStore& store, std::string_view rel_path);
// The note path in its one normal form ("." segments and repeated
// separators folded), or the refusal of a path outside the two layers.
Result<std::string> check_note_path(std::string_view rel_path);
// The text without front matter and without a leading heading that repeats
// the title.
std::string note_body(const MemoryNoteSummary& summary, std::string_view content);
Result<MemoryNoteDetail> read_memory_note(const MemoryStore& store, std::string_view rel_path);
// A slug that begins "semantic/" or "episodic/" names the file itself;
// anything else is cleaned into a file name in the chosen layer.
Result<MemoryNoteSummary> write_memory_note(MemoryStore& store, std::string_view layer,
                                            std::string_view slug, std::string_view title,
                                            const std::vector<std::string>& tags,
                                            std::string_view body);
// Where a note brought from elsewhere goes without writing over one here:
// `rel` when it is free (a name outside the layer folders gets a new one in
// `layer`), else `<stem>-restored-N.md` beside it; nothing when the note at
// `rel` already has this title and body.
std::optional<std::string> free_note_name(MemoryStore& store, const std::string& rel, const std::string& layer,
                                          std::string_view title, std::string_view body);
// A note already gone is no error.
Status delete_memory_note(MemoryStore& store, std::string_view rel_path);
CacheStats memory_cache_stats(const MemoryStore& store);
// Forgets the embedding model remembered for every Ollama address.
void clear_embed_model_cache(MemoryStore& store);

// Puts a freshly written note into the cache (the caller holds its file lock).
void cache_written_note(MemoryStore& store, MemoryNote note);

// ---- shared user profile
// Empty when the file is missing, unreadable or not UTF-8.
std::string read_user_profile(const std::filesystem::path& shared_dir);
Status write_user_profile(const std::filesystem::path& shared_dir, std::string_view content);

// ---- JSON
Json serialize_note_summary(const MemoryNoteSummary& summary);
// Writes the eight summary keys into an object that is being built.
void serialize_note_summary_map(const MemoryNoteSummary& summary, Json& object);
Json serialize_note_detail(const MemoryNoteDetail& detail);

}  // namespace tq::memory
