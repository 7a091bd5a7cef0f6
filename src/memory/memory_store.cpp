/*
 * Keeps the Markdown notes of the semantic and episodic folders in step with an in-memory cache,
 * and reads, writes and deletes them. A refresh runs under the store's lock: unless the watch is
 * quiet it walks the folders, reads notes whose modification time differs and drops those gone,
 * then joins the legacy notes. A change discards the sorted list and takes a new generation
 * number. Note paths from callers pass a check of their text and then one that resolves links.
 * Writers take the note's file lock first and the store's lock inside it; the reverse order could
 * deadlock.
 */
#include "memory/memory_store.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/store_files.hpp"
#include "memory/legacy_bridge.hpp"
#include "memory/note_watch.hpp"
#include "platform/known_folders.hpp"
#include "util/ids.hpp"
#include "util/private_files.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tq::memory {
namespace fs = std::filesystem;

namespace {

constexpr size_t kPreviewChars = 180;
constexpr size_t kPreviewLines = 4;
constexpr size_t kSlugChars = 64;
// Files sit at most two folders below their layer folder.
constexpr int kWalkDepth = 3;

constexpr std::string_view kDefaultProfile =
    "# 用户共同偏好与长期上下文\n\n- 工作模式：本地优先（断网仅用 Ollama 也可正常使用）\n- "
    "回复风格：简洁直给、基于事实、优先给出可执行结论\n";
constexpr std::string_view kSeedNoteName = "tavro-qenta-architecture.md";
constexpr std::string_view kSeedNote =
    "---\n"
    "title: Tavro Qenta 白盒记忆说明\n"
    "tags: [架构, 白盒记忆, 本地优先]\n"
    "aliases: [记忆系统, 知识记忆]\n"
    "updatedAt: 2026-11-27\n"
    "---\n"
    "\n"
    "# Tavro Qenta 白盒记忆说明\n"
    "\n"
    "所有记忆均以纯 Markdown 文件存于本机，支持 `[[双链]]` 知识图谱扩散、BM25 词法召回与 256 "
    "维本地增量缓存向量混合排序（RRF），在线时还可自动融合本机 Ollama 语义向量。\n";
constexpr std::string_view kDeepNotePath = "笔记路径过深：最多两级子目录";

}  // namespace

namespace {

// Takes over the descriptor and closes it on success as well as on a read error, so callers must
// not close it again. Text that is not valid UTF-8 is refused, not repaired.
Result<std::string> read_fd_text(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the error of the read is saved first.
            const int e = errno;
            ::close(fd);
            return fail(std::strerror(e));
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!util::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
}

}  // namespace

Result<std::string> read_note_text(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    return read_fd_text(fd);
}

namespace {

// Removes whole runs of either quote mark from both ends, paired or not, and leaves those inside
// alone: "it's" in double quotes gives it's.
std::string strip_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return std::string(s);
}

// Splitting a CRLF text at "\n" leaves a "\r" at the end of the line.
std::string_view chomp_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The first non-blank lines of a note's body, joined, cut to the preview's length.
std::string preview_of_body(std::string_view body) {
    std::vector<std::string> lines;
    for (const std::string& raw : util::split(body, "\n")) {
        const std::string_view line = chomp_cr(raw);
        if (util::trim_view(line).empty()) continue;
        lines.emplace_back(line);
        if (lines.size() == kPreviewLines) break;
    }
    // The lines are joined before the cut, so the spaces between them count towards the 180
    // characters.
    return util::take_chars(util::join(lines, " "), kPreviewChars);
}

// The front-matter key of a line, lower-cased; none for a line without ":".
std::optional<std::string> front_matter_key(std::string_view line) {
    // Only the first colon divides key from value, so "title: Plan: part 2" has the key "title",
    // and parse_memory_note reads "Plan: part 2" as its value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return util::to_lower_unicode(util::trim_view(line.substr(0, colon)));
}

// Group 1 stops at "|", so "[[Plan|the plan]]" yields the target "Plan" and not the label. The
// pattern is compiled once, on first use.
const util::Regex& wiki_link_pattern() {
    static const util::Regex re =
        util::Regex::must(R"(\[\[([^\]|]+)(?:\|[^\]]+)?\]\])", "wiki link");
    return re;
}

std::string default_title(std::string_view rel_path) {
    const fs::path p{std::string(rel_path)};
    if (!p.has_filename()) return std::string(rel_path);
    return p.stem().string();
}

// Besides alphabetic characters this accepts the three number categories, so characters such as
// "²" and "½" count as well as plain digits.
bool is_unicode_alnum(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Drops characters outside the accepted set, slashes and blanks among them, along with invalid
// bytes. The limit of 64 counts kept characters, not bytes, and an added ".md" comes on top of it.
// A decoding step of length 0 still moves on by one byte, so the loop ends.
std::string clean_slug(std::string_view slug) {
    std::string out;
    size_t kept = 0;
    for (size_t at = 0; at < slug.size() && kept < kSlugChars;) {
        const util::Utf8Step step = util::decode_utf8(slug, at);
        const std::string_view raw = slug.substr(at, step.length ? step.length : 1);
        at += raw.size();
        const char32_t c = step.code_point;
        if (!step.valid) continue;
        if (is_unicode_alnum(c) || c == '-' || c == '_' || c == '.' || (c >= 0x4E00 && c <= 0x9FFF)) {
            out.append(raw);
            ++kept;
        }
    }
    return out;
}

// A stored note must be one the listing finds: no empty component, a
// file name with the extension "md", at most two folders below the layer.
Status check_listable(std::string_view rel_path) {
    const std::vector<std::string> parts = util::split(rel_path, "/");
    for (const std::string& part : parts)
        if (part.empty()) return fail(std::string(kBadNotePath));
    // A name that is just ".md" is a dot file without an extension to std::filesystem, so it is
    // refused here, in line with the walk, which wants more than three characters.
    if (fs::path(parts.back()).extension() != ".md") return fail(std::string(kBadNotePath));
    // The parts are the layer, up to two folders and the file: "semantic/a/b/x.md" has four and
    // passes, while one folder more makes five and is refused.
    if (parts.size() > static_cast<size_t>(kWalkDepth) + 1) return fail(std::string(kDeepNotePath));
    return ok();
}

// A slug that begins with a layer folder is taken as a path and overrides the layer argument;
// another slug becomes one file name in the layer's folder. With the layer "episodic",
// "semantic/a/b" gives "semantic/a/b.md", while "a/b" loses its slash and gives "episodic/ab.md".
// A slug with nothing left after cleaning is named after the current second.
Result<std::string> rel_path_for_write(std::string_view layer, std::string_view slug) {
    const std::string layer_dir = layer == "episodic" ? "episodic" : "semantic";
    const std::string given = util::replace_all(util::trim(slug), "\\", "/");
    std::string rel;
    if (given.size() > 8 && (given.starts_with("semantic/") || given.starts_with("episodic/"))) {
        rel = TRY(check_note_path(given));
        if (!rel.ends_with(".md")) rel += ".md";
    } else {
        std::string name = clean_slug(given);
        if (name.empty())
            name = fmt::format("note-{}.md", util::now_unix_seconds());
        else if (!name.ends_with(".md"))
            name += ".md";
        rel = fmt::format("{}/{}", layer_dir, name);
        // A cleaned name may still be one the path check refuses ("..").
        TRY(check_note_path(rel));
    }
    TRY_VOID(check_listable(rel));
    return rel;
}

// Front-matter lines of the old file that a rewrite keeps: all but the ones
// it writes itself.
std::string kept_front_matter(const std::optional<std::string>& old_text) {
    if (!old_text) return {};
    const FrontMatterSplit split = split_front_matter(*old_text);
    if (!split.front_matter) return {};
    std::string kept;
    for (const std::string& raw : util::split(*split.front_matter, "\n")) {
        const std::string_view line = chomp_cr(raw);
        if (util::trim_view(line).empty()) continue;
        if (auto key = front_matter_key(line)) {
            if (*key == "title" || *key == "tags" || *key == "updatedat" || *key == "updated_at")
                continue;
        }
        // Lines such as "aliases: [...]" survive a rewrite this way. Each kept line ends in "\n",
        // so the closing "---" that write_memory_note puts after them starts a line of its own.
        kept.append(line);
        kept.push_back('\n');
    }
    return kept;
}

std::string layer_of(std::string_view rel_path) {
    return rel_path.starts_with("episodic/") ? "episodic" : "semantic";
}

// Milliseconds since the epoch: 5 s and 250000000 ns give 5250. Times before the epoch become 0.
int64_t mtime_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// A note as the cache keeps it: without its preview, which the listing
// makes again from the text (the cache holds every note for as long as
// the program runs).
NoteRef cached_note(MemoryNote note) {
    // Swapping with an empty temporary gives the buffer back, where clear() would usually keep its
    // capacity.
    std::string().swap(note.summary.preview);
    return std::make_shared<const MemoryNote>(std::move(note));
}

// The fields choose what a walk does with a note it finds: with seen it records the path, with
// stats the path, size and time, and with neither it updates the cache. seen is tested first, and
// cache must be set only for the last case.
struct WalkState {
    MemoryCache* cache = nullptr;
    // Set on a second walk, run only when notes have gone: it only collects
    // the paths found.
    std::vector<std::string>* seen = nullptr;
    // Set on a walk that reads nothing and leaves the cache alone.
    std::vector<NoteFileStat>* stats = nullptr;
    size_t present = 0;  // found notes that are in the cache after the walk
    bool changed = false;
    // Watches each folder before it is read (the first walk only).
    NoteWatch* watch = nullptr;
    const fs::path* root = nullptr;
};

// Walks one folder through its descriptor: readdir gives the entry type and
// one fstatat per note its modification time, so no full path is built or
// resolved for a note whose cached copy is current. `rel` holds the folder's
// path below the memory folder, as found on disk; it is used as the buffer
// for the paths below and given back unchanged.
void walk_layer(WalkState& walk, int dir_fd, std::string& rel, int depth, std::string_view layer) {
    // On success the stream owns dir_fd and closedir closes it, so the descriptor stays usable for
    // fstatat and openat during the loop. Only a failed fdopendir leaves it to be closed by hand.
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    const size_t base = rel.size();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        struct stat st {};
        bool have_stat = false;
        // Some file systems do not report the entry type, so it is taken from fstatat, whose
        // result is then used again for the note's time. A link stays DT_UNKNOWN here and is
        // skipped below.
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        // Cuts off the previous entry's name first, so the buffer goes from "semantic/a.md" back
        // to "semantic" before "/b.md" is added.
        rel.resize(base);
        rel.push_back('/');
        rel.append(name);
        if (type == DT_DIR) {
            // The layer folder is walked at depth 1, so folders at depths 2 and 3 are entered and
            // anything deeper is left out, the same limit check_listable sets for writing.
            if (depth >= kWalkDepth) continue;
            // O_NOFOLLOW also covers an entry that became a link after readdir reported a folder.
            // The nested call takes over sub and closes it.
            const int sub = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            if (walk.watch) walk.watch->watch_folder(sub, *walk.root / rel, false);
            walk_layer(walk, sub, rel, depth + 1, layer);
            continue;
        }
        // Links are never followed; only regular files are read (a pipe
        // named like a note would block the scan).
        if (type != DT_REG) continue;
        if (!(name.size() > 3 && name.ends_with(".md"))) continue;
        if (!have_stat && ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The entry may have been replaced between readdir and fstatat, so the type is tested
        // again on the fresh result.
        if (!S_ISREG(st.st_mode)) continue;
        std::string odd;  // only a path with a backslash or bad UTF-8 needs its own copy
        if (rel.find('\\') != std::string::npos) odd = util::replace_all(rel, "\\", "/");
        if (!util::is_valid_utf8(odd.empty() ? rel : odd)) odd = util::sanitize_utf8(odd.empty() ? rel : odd);
        // The key can differ from the name on disk, which is why the file is opened below by its
        // entry name within dir_fd and not by this key.
        const std::string& key = odd.empty() ? rel : odd;
        if (walk.seen) {
            walk.seen->push_back(key);
            continue;
        }
        const int64_t mtime = mtime_ms_of(st);
        if (walk.stats) {
            walk.stats->push_back({key, static_cast<int64_t>(st.st_size), mtime});
            continue;
        }
        MemoryCache& cache = *walk.cache;
        auto cached = cache.notes.find(key);
        // Any difference counts, not just a newer time, so a file put back with an older
        // modification time is read again.
        if (cached != cache.notes.end() && cached->second->mtime_ms == mtime) {
            cache.cache_hits += 1;
            walk.present += 1;
            continue;
        }
        const bool was_cached = cached != cache.notes.end();
        // The time was taken before this read. If the file changes in between, the cache holds the
        // earlier time and the next walk can see the difference.
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        auto text = fd >= 0 ? read_fd_text(fd) : Result<std::string>(fail(std::strerror(errno)));
        if (text) {
            // The old entry goes first, because emplace does not replace an entry whose key is
            // already there.
            if (was_cached) cache.notes.erase(cached);
            NoteRef note = cached_note(build_memory_note(key, layer, mtime, std::move(*text)));
            cache.notes.emplace(note->summary.rel_path, std::move(note));
            cache.disk_reloads += 1;
            walk.changed = true;
        }
        // A cached note whose reading fails keeps its old copy and still counts as present, so it
        // is not taken for a deleted one. A new note that cannot be read is not in the cache and
        // must not be counted.
        if (text || was_cached) walk.present += 1;
    }
    rel.resize(base);
    ::closedir(dir);
}

Json string_list(const std::vector<std::string>& items) {
    // Starting from an array makes an empty list come out as [] and not as null.
    Json arr = Json::array();
    for (const auto& s : items) arr.push_back(s);
    return arr;
}

// One counter serves every store in the process, so two changes do not share a number, even when
// they happen in different stores.
std::atomic<uint64_t> g_generation{0};

// Drops the sorted answer and moves the store to a new generation.
void mark_changed(MemoryCache& cache) {
    cache.sorted.reset();
    cache.generation = ++g_generation;
}

// Compares whole components, so "/d/memory2/x" is not inside "/d/memory" although the text begins
// the same way. The root itself counts as inside. Both paths must already be resolved, since ".."
// is not interpreted here.
bool is_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

// Newest first, with the stamps compared as text: "2026-11-27T08:00" comes before the bare date
// "2026-11-27", and notes without a stamp, such as the legacy ones, go last. Equal stamps are
// ordered by path, and the stable sort keeps the given order where paths are equal too.
void sort_notes(std::vector<NoteRef>& notes) {
    std::stable_sort(notes.begin(), notes.end(), [](const NoteRef& a, const NoteRef& b) {
        if (a->summary.updated_at != b->summary.updated_at)
            return a->summary.updated_at > b->summary.updated_at;
        return a->summary.rel_path < b->summary.rel_path;
    });
}

// ------------------------------------------------------------------ store

MemoryStore::MemoryStore(const fs::path& data_dir, MemoryStoreOptions options)
    : root_(data_dir / "memory"), shared_dir_(data_dir / "shared"), options_(std::move(options)) {
    std::error_code ec;
    for (const fs::path& dir : {root_, root_ / "semantic", root_ / "episodic", shared_dir_})
        util::make_private_dir(dir);
    // The starting files are written only where they are missing, so a user's edits stay, while a
    // deleted seed note returns when the store is next built. Write errors are dropped on purpose:
    // the store can still open without these files.
    if (!fs::exists(shared_dir_ / kUserProfileFile, ec))
        (void)core::write_file_atomic(shared_dir_ / kUserProfileFile, kDefaultProfile);
    const fs::path seed = root_ / "semantic" / kSeedNoteName;
    if (!fs::exists(seed, ec)) (void)core::write_file_atomic(seed, kSeedNote);
    cache_.generation = ++g_generation;
    // Resolved after the folders were made, so links on the way to the data folder are followed
    // here just as confined_path follows them; otherwise its comparison would refuse good paths.
    canonical_root_ = fs::weakly_canonical(root_, ec);
    if (ec) canonical_root_ = root_.lexically_normal();
}

std::optional<fs::path> MemoryStore::legacy_file() const {
    if (options_.legacy_file) return options_.legacy_file;
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / "tavro" / "memories.json";
}

// The inner lock guards only the map. The shared pointer keeps the note's mutex alive for the
// caller after that lock is released. Callers must pass the normal form from check_note_path, as
// two spellings of one path would get two mutexes.
std::shared_ptr<std::mutex> MemoryStore::file_lock(const std::string& rel_path) {
    std::lock_guard g(file_locks_mutex_);
    auto& slot = file_locks_[rel_path];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// weakly_canonical resolves links in the part of the path that exists and accepts a missing rest,
// so a note not yet written can be checked too. If "semantic/x" were a link to "/tmp",
// "semantic/x/a.md" would resolve to "/tmp/a.md" and be refused. The answer is the unresolved
// path.
Result<fs::path> MemoryStore::confined_path(std::string_view rel_path) const {
    const fs::path path = root_ / std::string(rel_path);
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec || !is_inside(resolved, canonical_root_)) return fail(std::string(kBadNotePath));
    return path;
}

std::unique_ptr<MemoryStore> open_memory_store(const fs::path& data_dir) {
    return std::make_unique<MemoryStore>(data_dir);
}

// ------------------------------------------------------------------ note text

FrontMatterSplit split_front_matter(std::string_view text) {
    FrontMatterSplit out;
    // The whole text is the body unless both fences are found. For "---\ntitle: A\n---\n\nHi" the
    // search starts after the first fence, "\n---" is found at 8, the front matter is "title: A",
    // and the body is "Hi" once the line breaks after the fence are gone.
    out.body = std::string(text);
    if (text.size() < 4) return out;
    std::string_view rest;
    if (text.starts_with("---\n"))
        rest = text.substr(4);
    else if (text.starts_with("---\r\n"))
        rest = text.substr(5);
    else
        return out;
    size_t match = rest.find("\n---");
    if (match == std::string_view::npos) match = rest.find("\r\n---");
    if (match == std::string_view::npos) return out;
    out.front_matter = std::string(rest.substr(0, match));
    std::string_view after = rest.substr(match);
    after.remove_prefix(after.starts_with("\r\n---") ? 5 : 4);
    while (!after.empty() && (after.front() == '\r' || after.front() == '\n')) after.remove_prefix(1);
    out.body = std::string(after);
    return out;
}

std::vector<std::string> parse_front_matter_list(std::string_view value) {
    std::string_view v = util::trim_view(value);
    while (!v.empty() && v.front() == '[') v.remove_prefix(1);
    while (!v.empty() && v.back() == ']') v.remove_suffix(1);
    std::vector<std::string> out;
    // Full-width commas separate items like plain ones, the brackets are optional, and empty items
    // vanish: [a， "b", ] gives a and b.
    for (const std::string& part : util::split(util::replace_all(v, "，", ","), ",")) {
        std::string item = strip_quotes(util::trim_view(part));
        if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
}

MemoryNoteSummary parse_memory_note(std::string_view rel_path, std::string_view layer,
                                    std::string_view content) {
    MemoryNoteSummary s;
    s.rel_path = std::string(rel_path);
    s.layer = std::string(layer);
    // The file name without its extension stands in until a title line replaces it. A key that
    // appears again overwrites the earlier value, except that an empty title line is passed over.
    s.title = default_title(rel_path);
    const FrontMatterSplit split = split_front_matter(content);
    if (split.front_matter) {
        for (const std::string& raw : util::split(*split.front_matter, "\n")) {
            const std::string_view line = raw;
            const auto key = front_matter_key(line);
            if (!key) continue;
            const std::string_view value = util::trim_view(line.substr(line.find(':') + 1));
            if (*key == "title") {
                if (!value.empty()) s.title = strip_quotes(value);
            } else if (*key == "tags") {
                s.tags = parse_front_matter_list(value);
            } else if (*key == "aliases") {
                s.aliases = parse_front_matter_list(value);
            } else if (*key == "updatedat" || *key == "updated_at") {
                s.updated_at = strip_quotes(value);
            }
        }
    }
    // The heading is used when the title was given as empty quotes or equals the whole path. A
    // note without a title line normally keeps its file name, even if its body has a heading.
    if (s.title.empty() || s.title == rel_path) {
        for (const std::string& line : util::split(split.body, "\n")) {
            if (line.starts_with("# ")) {
                s.title = util::trim(std::string_view(line).substr(2));
                break;
            }
        }
    }
    // The set drops repeated targets and puts them in a fixed order, so the list does not depend
    // on where the links stand in the text.
    std::set<std::string> links;
    if (auto matches = wiki_link_pattern().find_all(split.body)) {
        for (const auto& m : *matches) {
            std::string target = util::trim(m.group(1));
            if (!target.empty()) links.insert(std::move(target));
        }
    }
    s.links.assign(links.begin(), links.end());
    s.preview = preview_of_body(split.body);
    return s;
}

std::string note_preview(const MemoryNote& note) {
    // A legacy note keeps the preview it was built with. A cached file note had its preview
    // emptied, so it is made again from the content by the function that parse_memory_note uses.
    if (note.summary.layer == "legacy" || !note.summary.preview.empty()) return note.summary.preview;
    return preview_of_body(split_front_matter(note.content).body);
}

int64_t note_file_mtime(const fs::path& path) {
    struct stat st {};
    // Answers 0 when the file cannot be examined. A note cached with that time will not match its
    // file's real one, so the next walk reads it again.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return mtime_ms_of(st);
}

// Lower-cased copies are stored only where they differ, so an empty title_lower means the title
// serves as it is. aliases_lower is either empty or as long as aliases, with an empty string for
// an unchanged one: {"Abc", "x"} gives {"abc", ""}, while {"x"} gives nothing.
MemoryNote build_note_from_summary(MemoryNoteSummary summary, int64_t mtime_ms,
                                   std::string content, std::string_view search_text) {
    MemoryNote note;
    note.terms = TermCounts::of_text(search_text);
    if (std::string lower = util::to_lower_unicode(summary.title); lower != summary.title)
        note.title_lower = std::move(lower);
    bool aliases_differ = false;
    std::vector<std::string> aliases_lower;
    for (const std::string& alias : summary.aliases) {
        std::string lower = util::to_lower_unicode(alias);
        aliases_differ = aliases_differ || lower != alias;
        aliases_lower.push_back(lower == alias ? std::string() : std::move(lower));
    }
    if (aliases_differ) note.aliases_lower = std::move(aliases_lower);
    note.summary = std::move(summary);
    note.content = std::move(content);
    note.mtime_ms = mtime_ms;
    return note;
}

MemoryNote build_memory_note(std::string_view rel_path, std::string_view layer, int64_t mtime_ms,
                             std::string content) {
    MemoryNoteSummary summary = parse_memory_note(rel_path, layer, content);
    // The search text repeats the title, aliases and tags ahead of the content, which still holds
    // the front matter. It must be put together before summary and content are moved away below.
    const std::string search =
        fmt::format("{} {} {} {}", summary.title, util::join(summary.aliases, " "),
                    util::join(summary.tags, " "), content);
    return build_note_from_summary(std::move(summary), mtime_ms, std::move(content), search);
}

// ------------------------------------------------------------------ operations

namespace {

constexpr std::string_view kLayers[] = {"semantic", "episodic"};

void walk_layers(const MemoryStore& store, WalkState& walk) {
    for (std::string_view layer : kLayers) {
        // The layer folder itself must not lead out of the memory folder.
        if (!store.confined_path(layer)) continue;
        const fs::path dir = store.root() / layer;
        // Unlike the folders below it, a layer folder may itself be a link, as long as
        // confined_path found it inside the memory folder; hence no O_NOFOLLOW. walk_layer takes
        // over the descriptor.
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        if (walk.watch) walk.watch->watch_folder(fd, dir, true);
        std::string rel(layer);
        walk_layer(walk, fd, rel, 1, layer);
    }
}

// Brings the cache up to date with the memory folder; the caller holds the
// store's lock. Walks the folder unless the watch knows nothing changed.
void refresh_notes(MemoryStore& store, MemoryCache& cache, const std::optional<fs::path>& legacy) {
    // The watch is made at the first refresh and then stays with the cache, so later refreshes can
    // skip the walk.
    if (!cache.watch) {
        std::vector<fs::path> anchors{store.root()};
        for (std::string_view layer : kLayers) anchors.push_back(store.root() / layer);
        cache.watch = std::make_shared<NoteWatch>(std::move(anchors));
    }
    NoteWatch& watch = *cache.watch;
    bool changed = false;
    if (watch.quiet()) {
        cache.cache_hits += cache.notes.size();  // every note served as the walk would have
    } else {
        watch.begin_walk();
        watch.watch_folder(-1, store.root(), true);
        WalkState walk{&cache};
        walk.watch = &watch;
        walk.root = &store.root();
        walk_layers(store, walk);
        changed = walk.changed;
        // New notes raise both numbers, so they differ only when something cached was not met.
        // With three notes cached, one deleted and one added, the cache holds four after the walk
        // but present is three.
        if (walk.present != cache.notes.size()) {
            // Some cached note was not found: list the notes again, reading
            // nothing, to learn which.
            std::vector<std::string> seen;
            WalkState again{&cache, &seen};
            walk_layers(store, again);
            // binary_search below needs the paths in order.
            std::sort(seen.begin(), seen.end());
            std::erase_if(cache.notes, [&](const auto& kv) {
                return !std::binary_search(seen.begin(), seen.end(), kv.first);
            });
            changed = true;
        }
        watch.finish_walk();
        store.mark_walked();
    }
    // The lists are compared by pointer, so a legacy file that was parsed again counts as changed
    // even if its text is the same. Two empty lists are equal, so a file that yields nothing does
    // not move the generation.
    const std::vector<NoteRef> legacy_before = cache.legacy_notes;
    refresh_legacy_notes(cache, legacy);
    if (changed || cache.legacy_notes != legacy_before) mark_changed(cache);
}

}  // namespace

// Brings the cache up to date without building the sorted list. Comparing the number with the one
// load_memory_notes gave tells a caller whether its list is still current.
uint64_t refresh_memory_notes(MemoryStore& store) {
    const auto legacy = store.legacy_file();
    return store.write([&](MemoryCache& cache) {
        refresh_notes(store, cache, legacy);
        return cache.generation;
    });
}

std::vector<NoteRef> load_memory_notes(MemoryStore& store, uint64_t* generation) {
    const auto legacy = store.legacy_file();
    return store.write([&](MemoryCache& cache) {
        refresh_notes(store, cache, legacy);
        // The sorted list is kept until mark_changed drops it, so repeated loads without a change
        // do not sort again.
        if (!cache.sorted) {
            std::vector<NoteRef> out;
            out.reserve(cache.notes.size() + cache.legacy_notes.size());
            for (const auto& [rel, note] : cache.notes) out.push_back(note);
            out.insert(out.end(), cache.legacy_notes.begin(), cache.legacy_notes.end());
            sort_notes(out);
            cache.sorted = std::move(out);
        }
        // Read under the same lock as the list, so the number belongs to exactly the notes
        // returned. The caller gets its own copy of the list, while the notes in it are shared and
        // constant.
        if (generation) *generation = cache.generation;
        return *cache.sorted;
    });
}

// Leaves the cache alone and reads no note text, so it needs no store lock; the sizes and times
// come straight from the folder entries, in no sorted order.
std::vector<NoteFileStat> stat_memory_notes(const MemoryStore& store) {
    std::vector<NoteFileStat> stats;
    WalkState walk;
    walk.stats = &stats;
    walk_layers(store, walk);
    return stats;
}

std::optional<NoteRef> read_memory_note_file(const MemoryStore& store, std::string_view rel_path) {
    auto rel = check_note_path(rel_path);
    if (!rel) return std::nullopt;
    auto path = store.confined_path(*rel);
    if (!path) return std::nullopt;
    // As the walk reads a note: a link is not followed, only a regular file read.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type and time are
    // then taken from the open descriptor, so they belong to the file that is read, even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    auto text = read_fd_text(fd);
    if (!text) return std::nullopt;
    return std::make_shared<const MemoryNote>(
        build_memory_note(*rel, layer_of(*rel), mtime_ms_of(st), std::move(*text)));
}

std::vector<MemoryNoteSummary> list_memory_notes(MemoryStore& store) {
    std::vector<MemoryNoteSummary> out;
    for (const NoteRef& note : load_memory_notes(store)) {
        out.push_back(note->summary);
        // The cached note is constant and has no preview, so the preview is filled into the copy.
        out.back().preview = note_preview(*note);
    }
    return out;
}

Result<std::string> check_note_path(std::string_view rel_path) {
    // Backslashes are turned first, so "\x.md" meets the same tests as "/x.md". The ".." test
    // looks at the whole text and refuses "semantic/a..b.md" as well. This function looks only at
    // the text; links are the concern of confined_path.
    const std::string given = util::replace_all(util::trim(rel_path), "\\", "/");
    if (given.find("..") != std::string::npos || given.starts_with("/") || given.find(':') != std::string::npos)
        return fail(std::string(kBadNotePath));
    // One normal form for writing, marking and comparing: "semantic/./x.md"
    // and "semantic//x.md" are the file the listing names "semantic/x.md".
    std::vector<std::string> parts;
    for (std::string& part : util::split(given, "/"))
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    // A trailing "/" is kept so that a path naming a folder is not turned into one naming a file:
    // "semantic//a/" becomes "semantic/a/". The minimum of 9 is the length of "semantic/" itself.
    const std::string p = util::join(parts, "/") + (given.ends_with("/") && !parts.empty() ? "/" : "");
    if (p.size() < 9 || !(p.starts_with("semantic/") || p.starts_with("episodic/")))
        return fail(std::string(kOutsideWhiteBox));
    return p;
}

// Takes off the heading that write_memory_note puts above the body, so a note that is read, edited
// and saved does not gain a second one.
std::string note_body(const MemoryNoteSummary& summary, std::string_view content) {
    std::string body = util::trim(split_front_matter(content).body);
    const std::string heading = "# " + util::trim(summary.title);
    if (body.starts_with(heading)) {
        std::string_view rest = std::string_view(body).substr(heading.size());
        while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
        body = std::string(rest);
    }
    return body;
}

Result<MemoryNoteDetail> read_memory_note(const MemoryStore& store, std::string_view rel_path) {
    const std::string rel = TRY(check_note_path(rel_path));
    const fs::path path = TRY(store.confined_path(rel));
    // Read from disk and not from the cache, so the detail shows the file's present text without a
    // refresh.
    auto text = read_note_text(path);
    if (!text) return fail(fmt::format("读取笔记失败: {}", text.error()));
    MemoryNoteDetail detail;
    detail.summary = parse_memory_note(rel, layer_of(rel), *text);
    detail.body = note_body(detail.summary, *text);
    detail.content = std::move(*text);
    return detail;
}

// Expects the note as written, with the file's new modification time, so that the next walk counts
// it as current. The callers here still hold the note's file lock, which keeps two writers of one
// note from caching in the wrong order.
void cache_written_note(MemoryStore& store, MemoryNote note) {
    NoteRef ref = cached_note(std::move(note));
    store.write([&](MemoryCache& cache) {
        cache.notes.erase(ref->summary.rel_path);
        cache.notes.emplace(ref->summary.rel_path, ref);
        mark_changed(cache);
    });
}

Result<MemoryNoteSummary> write_memory_note(MemoryStore& store, std::string_view layer,
                                            std::string_view slug, std::string_view title,
                                            const std::vector<std::string>& tags,
                                            std::string_view body) {
    const std::string rel = TRY(rel_path_for_write(layer, slug));
    const fs::path path = TRY(store.confined_path(rel));

    const std::string clean_title = util::trim(title);
    std::string clean_body = util::trim(body);
    // Front matter is recognised only at the very start, so the body is trimmed before the split
    // and again after it. A body that brings its own front matter loses it, as the note gets a
    // fresh one.
    clean_body = util::trim(split_front_matter(clean_body).body);

    // Held from reading the old text to updating the cache, so another writer cannot change the
    // front matter between its reading and its return to the file.
    auto file_lock = store.file_lock(rel);
    std::lock_guard file_guard(*file_lock);
    std::optional<std::string> old_text;
    // A file that is missing or cannot be read gives no old text, and then no front-matter lines
    // are carried over.
    if (auto t = read_note_text(path)) old_text = std::move(*t);

    const std::string text =
        fmt::format("---\ntitle: {}\ntags: [{}]\nupdatedAt: {}\n{}---\n\n# {}\n\n{}\n", clean_title,
                    util::join(tags, ", "), util::now_rfc3339(), kept_front_matter(old_text),
                    clean_title, clean_body);
    TRY_VOID(core::write_file_atomic(path, text));

    MemoryNote note = build_memory_note(rel, layer_of(rel), note_file_mtime(path), text);
    MemoryNoteSummary summary = note.summary;
    cache_written_note(store, std::move(note));
    return summary;
}

// Answers a path to write to, or none when the same note is already there; it creates nothing. If
// "semantic/a.md" holds another note, the answer is "semantic/a-restored-2.md", or the next number
// that is free.
std::optional<std::string> free_note_name(MemoryStore& store, const std::string& rel, const std::string& layer,
                                          std::string_view title, std::string_view body) {
    const std::string dir = layer == "episodic" ? "episodic" : "semantic";
    auto taken = [&](const std::string& name) {
        auto path = store.confined_path(name);
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link whose target is gone still counts as
        // taken. A path that confined_path refuses counts as taken too.
        return !path || fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
    };
    // A note already here with this title and body, under its own name or
    // one an earlier restore gave it, is not added again.
    auto same = [&](const std::string& name) {
        auto here = read_memory_note(store, name);
        return here && util::trim(here->summary.title) == util::trim(title) &&
               util::trim(here->body) == util::trim(body);
    };
    auto checked = check_note_path(rel);
    // A path that fails the check or lacks ".md" is replaced by a made-up name in the layer's
    // folder, so the note can still be restored.
    std::string wanted = checked ? std::move(*checked) : std::string();
    if (wanted.empty() || !wanted.ends_with(".md") ||
        !(wanted.starts_with("semantic/") || wanted.starts_with("episodic/")))
        wanted = fmt::format("{}/restored-{}.md", dir, util::make_id("", 8, util::IdForm::Simple));
    if (!taken(wanted)) return wanted;
    if (same(wanted)) return std::nullopt;
    const std::string stem = wanted.substr(0, wanted.size() - 3);
    // Tries the numbers 2 to 999 and then falls back to a made-up name. A numbered copy with the
    // same title and body ends the search, so restoring twice does not pile up copies.
    for (int n = 2; n < 1000; ++n) {
        const std::string name = fmt::format("{}-restored-{}.md", stem, n);
        if (!taken(name)) return name;
        if (same(name)) return std::nullopt;
    }
    return fmt::format("{}/restored-{}.md", dir, util::make_id("", 12, util::IdForm::Simple));
}

Status delete_memory_note(MemoryStore& store, std::string_view rel_path) {
    const std::string rel = TRY(check_note_path(rel_path));
    const fs::path path = TRY(store.confined_path(rel));
    auto file_lock = store.file_lock(rel);
    std::lock_guard file_guard(*file_lock);
    // unlink, never rmdir: a path naming a folder is refused, not emptied away.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("删除笔记失败: {}", std::strerror(errno)));
    // Also reached when the file was already gone, so a stale cached copy goes too. The generation
    // moves only if there was one.
    store.write([&](MemoryCache& cache) {
        if (cache.notes.erase(rel)) mark_changed(cache);
    });
    return ok();
}

CacheStats memory_cache_stats(const MemoryStore& store) {
    return store.read([](const MemoryCache& c) { return CacheStats{c.cache_hits, c.disk_reloads}; });
}

void clear_embed_model_cache(MemoryStore& store) {
    store.write([](MemoryCache& c) { c.model_cache.clear(); });
}

std::string read_user_profile(const fs::path& shared_dir) {
    auto text = read_note_text(shared_dir / kUserProfileFile);
    // A missing or unreadable profile looks the same to the caller as an empty one.
    return text ? std::move(*text) : std::string();
}

Status write_user_profile(const fs::path& shared_dir, std::string_view content) {
    return core::write_file_atomic(shared_dir / kUserProfileFile, content);
}

// ------------------------------------------------------------------ JSON

void serialize_note_summary_map(const MemoryNoteSummary& s, Json& object) {
    // Writes into the caller's object and leaves its other keys in place, so these fields can be
    // merged into a larger answer.
    object["relPath"] = s.rel_path;
    object["layer"] = s.layer;
    object["title"] = s.title;
    object["tags"] = string_list(s.tags);
    object["aliases"] = string_list(s.aliases);
    object["links"] = string_list(s.links);
    object["updatedAt"] = s.updated_at;
    object["preview"] = s.preview;
}

Json serialize_note_summary(const MemoryNoteSummary& summary) {
    Json out = Json::object();
    serialize_note_summary_map(summary, out);
    return out;
}

Json serialize_note_detail(const MemoryNoteDetail& detail) {
    Json out = Json::object();
    out["summary"] = serialize_note_summary(detail.summary);
    // content is the file's full text, while body lacks the front matter and the title heading.
    out["content"] = detail.content;
    out["body"] = detail.body;
    return out;
}

}  // namespace tq::memory
