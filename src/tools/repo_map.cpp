/*
 * Builds a ranked symbol map of a workspace from scratch on each call; only the compiled patterns
 * outlive it. The walk reads each recognised source file and extracts its declarations, keeping
 * the text beside the record. Ranking then needs all those texts together, because a file scores
 * by how many of them contain its symbol names. Only after that are the texts dropped and the
 * files sorted, cut to the requested number and rendered as markdown. During ranking, names are
 * views into the recorded symbol strings, so the records must stay in place until the counts are
 * read.
 */
#include "tools/repo_map.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "workspace/walker.hpp"

namespace tq::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingRootText = "工作区目录不存在：{}";
constexpr std::string_view kHeaderText = "# RepoMap 符号地图（扫描 {} 个源码文件，提取 {} 个核心符号）\n\n";
constexpr uint64_t kMinFiles = 10;
constexpr uint64_t kMaxFiles = 200;
// Limits the markdown rows only; the `files` list of the report keeps every extracted symbol, up
// to kRepoMapMaxSymbols.
constexpr size_t kShownSymbols = 10;
// Names are counted as substrings, so very short ones would be found inside many unrelated words.
// Names below this length are not counted and add a flat 1 to the rank.
constexpr size_t kMinCountedNameBytes = 4;

// The values index the array in symbol_pattern, so both must keep the same order.
enum class PatternKind { Rust, Script, Python, Generic };

struct SourceKind {
    std::string_view ext;
    std::string_view label;
    PatternKind pattern;
};

// Extensions are written in lower case without the dot, because source_kind_of lowers the file's
// extension before comparing. Several extensions may share one label, which becomes the file's
// `lang`.
constexpr SourceKind kSourceKinds[] = {
    {"c", "c", PatternKind::Generic},       {"h", "c", PatternKind::Generic},
    {"cpp", "c", PatternKind::Generic},     {"hpp", "c", PatternKind::Generic},
    {"rs", "rust", PatternKind::Rust},      {"js", "js", PatternKind::Script},
    {"jsx", "js", PatternKind::Script},     {"mjs", "js", PatternKind::Script},
    {"cjs", "js", PatternKind::Script},     {"ts", "ts", PatternKind::Script},
    {"tsx", "ts", PatternKind::Script},     {"py", "python", PatternKind::Python},
    {"go", "go", PatternKind::Generic},     {"java", "jvm", PatternKind::Generic},
    {"kt", "jvm", PatternKind::Generic},
};

// In each pattern group 1 must be the keyword and group 2 the name, since extract_symbols builds
// "keyword name" from them. `(?m)` lets `^` match at each line, and the `\s*` after it admits
// indented declarations, such as the methods of a Python class.
const util::Regex& symbol_pattern(PatternKind kind) {
    // Compiled once, on first use; the statics' initialisation is thread-safe.
    static const std::array<util::Regex, 4> patterns = {
        util::Regex::must(
            R"((?m)^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?(fn|struct|enum|trait|mod|type)\s+([A-Za-z_][A-Za-z0-9_]*))",
            "rust symbols"),
        util::Regex::must(
            R"((?m)^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?(function|class|interface|type)\s+([A-Za-z_$][A-Za-z0-9_$]*))",
            "script symbols"),
        util::Regex::must(R"((?m)^\s*(?:async\s+)?(def|class)\s+([A-Za-z_][A-Za-z0-9_]*))", "python symbols"),
        util::Regex::must(
            R"((?m)^\s*(func|type|class|struct|interface)\s+(?:\([^)]*\)\s*)?([A-Za-z_][A-Za-z0-9_]*))",
            "generic symbols"),
    };
    return patterns[static_cast<size_t>(kind)];
}

// Only the part after the last dot counts: "a.test.ts" gives "ts" and "X.CPP" gives "cpp". A name
// without a dot, or whose only dot comes first, like ".c", has no kind.
const SourceKind* source_kind_of(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    const std::string ext = util::to_lower_ascii(name.substr(dot + 1));
    for (const auto& k : kSourceKinds)
        if (k.ext == ext) return &k;
    return nullptr;
}

bool excluded_folder(std::string_view rel) {
    return rel.starts_with("target/") || rel.starts_with("node_modules/") ||
           rel.find("/vendor/") != std::string_view::npos;
}

// The file's bytes when it is a regular file of at most `cap` bytes.
std::optional<std::string> read_small_file(int dir_fd, std::string_view name, uint64_t cap) {
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps the open from waiting on a named pipe. Type
    // and size are then checked on the open descriptor, so they describe the very file that is
    // read. The copy into a std::string supplies the terminating zero that a view need not have.
    util::UniqueFd fd(::openat(dir_fd, std::string(name).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.open()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap)
        return std::nullopt;
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    while (have < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // The file became shorter after fstat; the resize below cuts the unused tail. If it grew
        // instead, only the size first seen is read.
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
}

// What the patterns' `\s` matches: the ASCII spaces and Unicode white space.
bool is_pattern_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// A carriage return is in the accepted range, so the empty lines of a CRLF file count as blank as
// well. An empty `line` is blank.
bool blank_line(std::string_view line) {
    for (size_t i = 0; i < line.size();) {
        const auto step = util::decode_utf8(line, i);
        if (!is_pattern_space(step.code_point)) return false;
        i += step.length;
    }
    return true;
}

// The text without its blank lines. A match that would start on a blank line
// starts, with the same groups, on the next line that is not blank, and every
// `\s+` that crossed the dropped lines still has the earlier line's break; so
// the matches are the same, without the engine retrying `^\s*` at every line
// of a long blank stretch (quadratic in its length).
std::string without_blank_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // `end` includes the line break while `line` does not, so kept lines are copied with their
        // own break: "a\n \nb" becomes "a\nb".
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
        if (!blank_line(line)) out.append(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// Returns distinct "keyword name" strings in order of first appearance. If matching fails the list
// is empty, and the file is still recorded without symbols.
std::vector<std::string> extract_symbols(std::string_view text, PatternKind kind) {
    std::vector<std::string> symbols;
    const std::string scanned = without_blank_lines(text);
    auto matches = symbol_pattern(kind).find_all(scanned);
    if (!matches) return symbols;
    for (const auto& m : *matches) {
        const std::string_view name = m.group(2);
        if (name.empty() || name.starts_with("test_")) continue;
        std::string symbol = fmt::format("{} {}", m.group(1), name);
        // The keyword takes part in the comparison, so "struct Foo" and "type Foo" both stay. The
        // linear search remains cheap because the list stops at kRepoMapMaxSymbols.
        if (std::find(symbols.begin(), symbols.end(), symbol) != symbols.end()) continue;
        symbols.push_back(std::move(symbol));
        if (symbols.size() == kRepoMapMaxSymbols) break;
    }
    return symbols;
}

// The keyword contains no space, so everything after the first one is the name. The result points
// into `symbol` and lives no longer than it.
std::string_view symbol_name(std::string_view symbol) {
    const size_t blank = symbol.find(' ');
    return blank == std::string_view::npos ? std::string_view() : symbol.substr(blank + 1);
}

// Counts, for each name, the texts that contain it, with one pass over each
// text: an Aho-Corasick automaton over the names' alphabet (the patterns only
// capture ASCII letters, digits, "_" and "$"), expanded into a full table.
class NameCounter {
public:
    // The order matters: the alphabet first, then the root as node 0, then all names, and link()
    // last. link() fills the zero entries by which insert() recognises a missing child, so no name
    // can be added afterwards.
    explicit NameCounter(const std::vector<std::string_view>& names)
        : counts_(names.size(), 0), seen_in_(names.size(), kNone) {
        for (size_t i = 0; i < 256; ++i) class_of_[i] = kOther;
        // Letters, digits, "_" and "$" get 26 + 26 + 10 + 2 = 64 classes, exactly kClasses: "a" is
        // 0, "A" 26, "0" 52 and "$" 63.
        uint8_t next = 0;
        for (int c = 'a'; c <= 'z'; ++c) class_of_[c] = next++;
        for (int c = 'A'; c <= 'Z'; ++c) class_of_[c] = next++;
        for (int c = '0'; c <= '9'; ++c) class_of_[c] = next++;
        class_of_[static_cast<unsigned char>('_')] = next++;
        class_of_[static_cast<unsigned char>('$')] = next++;
        add_node();
        for (uint32_t id = 0; id < names.size(); ++id) insert(names[id], id);
        link();
    }

    // `text_index` must be different for each text and never kNone, because seen_in_ is compared
    // with it and is not cleared between texts. A name adds at most 1 per text, however often it
    // occurs.
    void count_text(std::string_view text, uint32_t text_index) {
        uint32_t state = 0;
        for (const char ch : text) {
            const uint8_t cls = class_of_[static_cast<unsigned char>(ch)];
            if (cls == kOther) {
                // No name contains such a byte, so no match can continue across it. Within a run
                // of name characters there is no word check: "open" is also found in "reopened".
                state = 0;
                continue;
            }
            state = next_[state * kClasses + cls];
            // Every name on the output chain ends here. Once one was seen in
            // this text, so were the shorter names that end it.
            for (uint32_t node = output_[state] != kNone ? state : dict_[state]; node != kNone;
                 node = dict_[node]) {
                const uint32_t id = output_[node];
                if (seen_in_[id] == text_index) break;
                seen_in_[id] = text_index;
                ++counts_[id];
            }
        }
    }

    uint64_t count(uint32_t id) const { return counts_[id]; }

private:
    static constexpr uint32_t kClasses = 64;
    static constexpr uint8_t kOther = 255;
    static constexpr uint32_t kNone = UINT32_MAX;

    // Appends one entry to each per-node vector and a row of kClasses to next_, keeping them in
    // step. next_ may move in memory here, so callers hold node numbers, not references, across
    // the call.
    uint32_t add_node() {
        next_.resize(next_.size() + kClasses, 0);
        output_.push_back(kNone);
        fail_.push_back(0);
        dict_.push_back(kNone);
        return static_cast<uint32_t>(output_.size() - 1);
    }

    void insert(std::string_view name, uint32_t id) {
        uint32_t node = 0;
        for (const char ch : name) {
            const uint8_t cls = class_of_[static_cast<unsigned char>(ch)];
            if (cls == kOther) return;  // cannot occur in a captured name
            uint32_t child = next_[node * kClasses + cls];
            // Zero can mean "no child" because node 0 is the root, which is nobody's child.
            if (child == 0) {
                child = add_node();
                next_[node * kClasses + cls] = child;
            }
            node = child;
        }
        // The first id wins. rank_files passes each name once; a repeated name's later id would
        // keep a count of 0.
        if (output_[node] == kNone) output_[node] = id;
    }

    // Breadth first: failure links, dictionary links and the missing
    // transitions, so counting never follows a failure link.
    void link() {
        std::vector<uint32_t> queue;
        // The root's children keep the failure link 0 that add_node gave them, and the root's own
        // empty entries already lead back to it.
        for (uint32_t c = 0; c < kClasses; ++c)
            if (uint32_t child = next_[c]; child != 0) queue.push_back(child);
        for (size_t head = 0; head < queue.size(); ++head) {
            const uint32_t node = queue[head];
            const uint32_t f = fail_[node];
            // Points to the longest proper suffix that is itself a name. `f` is nearer the root
            // than `node`, so breadth-first order has already completed its dictionary link and
            // its row.
            dict_[node] = output_[f] != kNone ? f : dict_[f];
            for (uint32_t c = 0; c < kClasses; ++c) {
                uint32_t& slot = next_[node * kClasses + c];
                if (slot != 0) {
                    // With the names "xabcd" and "abcd", node "xab" fails to "ab", so its child
                    // "xabc" fails to the child of "ab" by "c", which is "abc".
                    fail_[slot] = next_[f * kClasses + c];
                    queue.push_back(slot);
                } else {
                    slot = next_[f * kClasses + c];
                }
            }
        }
    }

    std::array<uint8_t, 256> class_of_{};
    // One row of kClasses entries per node, reached as node * kClasses + class; after link() each
    // entry is the next state.
    std::vector<uint32_t> next_;
    std::vector<uint32_t> output_;
    std::vector<uint32_t> fail_;
    std::vector<uint32_t> dict_;
    std::vector<uint64_t> counts_;
    std::vector<uint32_t> seen_in_;
};

struct Recorded {
    RepoMapFile file;
    std::string text;
};

std::vector<Recorded> record_files(const fs::path& root) {
    std::vector<Recorded> recorded;
    // The folder descriptor is valid only during the visit, so the file is read right here.
    // Returning true skips a file and goes on; unreadable, oversized and non-UTF-8 files therefore
    // appear in no total.
    workspace_file_walk(root, [&](const WorkspaceFile& f) {
        const SourceKind* kind = source_kind_of(f.name);
        if (!kind || excluded_folder(f.rel_path)) return true;
        auto text = read_small_file(f.dir_fd, f.name, kRepoMapMaxFileBytes);
        if (!text || !util::is_valid_utf8(*text)) return true;
        Recorded r;
        r.file.rel_path = f.rel_path;
        r.file.lang = std::string(kind->label);
        r.file.lines = count_text_lines(*text);
        r.file.symbols = extract_symbols(*text, kind->pattern);
        r.text = std::move(*text);
        recorded.push_back(std::move(r));
        // The walk stops once kRepoMapMaxRecorded files are held, so files further on affect
        // neither totals nor ranks.
        return recorded.size() < kRepoMapMaxRecorded;
    });
    return recorded;
}

void rank_files(std::vector<Recorded>& recorded) {
    std::unordered_map<std::string_view, uint32_t> ids;
    std::vector<std::string_view> names;
    for (const auto& r : recorded)
        for (const auto& s : r.file.symbols) {
            const std::string_view name = symbol_name(s);
            // The id is the size of `names` before the push, so it equals the name's position
            // there and in the counter. A name already known is not pushed again.
            if (name.size() >= kMinCountedNameBytes && ids.emplace(name, names.size()).second)
                names.push_back(name);
        }
    NameCounter counter(names);
    for (uint32_t i = 0; i < recorded.size(); ++i) counter.count_text(recorded[i].text, i);
    for (auto& r : recorded) {
        // Three points per symbol, plus the number of recorded texts containing its name, its own
        // included. With the symbols "fn run" and "fn load", and "load" found in 5 texts, the rank
        // is 6 + 1 + 5 = 12.
        uint64_t rank = 3 * r.file.symbols.size();
        for (const auto& s : r.file.symbols) {
            auto it = ids.find(symbol_name(s));
            rank += it == ids.end() ? 1 : counter.count(it->second);
        }
        r.file.rank = rank;
    }
}

// The totals in the header cover all recorded files, while `files` holds only those left after the
// cut, so the rows may be fewer than the heading says.
std::string render_markdown(uint64_t total_files, uint64_t total_symbols, const std::vector<RepoMapFile>& files) {
    std::string md = fmt::format(fmt::runtime(kHeaderText), total_files, total_symbols);
    for (const auto& f : files) {
        md += fmt::format("- `{}` ({} · {} 行)", f.rel_path, f.lang, f.lines);
        if (!f.symbols.empty()) {
            const size_t shown = std::min(f.symbols.size(), kShownSymbols);
            md += " — ";
            md += util::join(std::vector<std::string>(f.symbols.begin(), f.symbols.begin() + shown), ", ");
        }
        md += '\n';
    }
    return md;
}

}  // namespace

void workspace_file_walk(const fs::path& root, const std::function<bool(const WorkspaceFile&)>& visit) {
    workspace::WalkOptions options;
    options.max_depth = kWorkspaceWalkDepth;
    workspace::walk_tree(root, options, [&](const workspace::WalkEntry& e) {
        // True here means carry on, so entries that are not files never end the walk; only the
        // visitor's own false does.
        if (e.kind != workspace::EntryKind::File) return true;
        return visit(WorkspaceFile{e.path, util::sanitize_utf8(e.rel), e.dir_fd, e.name()});
    });
}

uint64_t count_text_lines(std::string_view text) {
    if (text.empty()) return 0;
    const auto breaks = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    // "a\nb" has one break and an unfinished last line, giving 2; "a\nb\n" has two breaks and also
    // gives 2.
    return text.back() == '\n' ? breaks : breaks + 1;
}

RepoMapReport build_repo_map(const fs::path& root, std::optional<uint64_t> max_files) {
    // Absent gives 60, 3 is raised to 10 and 500 lowered to 200. This limits only the files
    // listed; the scan and the ranks are not affected.
    const uint64_t limit = std::clamp(max_files.value_or(kRepoMapDefaultFiles), kMinFiles, kMaxFiles);
    std::vector<Recorded> recorded = record_files(root);
    rank_files(recorded);

    RepoMapReport report;
    report.total_files = recorded.size();
    std::vector<RepoMapFile> files;
    files.reserve(recorded.size());
    for (auto& r : recorded) {
        // Added before the list is cut and before the record is moved away, so the total includes
        // files that are not listed.
        report.total_symbols += r.file.symbols.size();
        files.push_back(std::move(r.file));
    }
    recorded.clear();  // the texts are not needed past the ranks
    // The path breaks ties, so equal ranks come out in a fixed order. Paths that became equal when
    // invalid UTF-8 was replaced keep their walk order through the stable sort.
    std::stable_sort(files.begin(), files.end(), [](const RepoMapFile& a, const RepoMapFile& b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.rel_path < b.rel_path;
    });
    if (files.size() > limit) files.resize(limit);
    report.markdown_map = render_markdown(report.total_files, report.total_symbols, files);
    report.files = std::move(files);
    return report;
}

Result<RepoMapReport> repo_map_generate(const fs::path& root, std::optional<uint64_t> max_files) {
    std::error_code ec;
    // With the error code overload, a root that cannot be examined gives false and this same
    // failure instead of an exception.
    if (!fs::is_directory(root, ec)) return fail(fmt::format(fmt::runtime(kMissingRootText), root.string()));
    return build_repo_map(root, max_files);
}

void to_json(nlohmann::ordered_json& j, const RepoMapFile& f) {
    j = nlohmann::ordered_json{{"relPath", f.rel_path},
                               {"lang", f.lang},
                               {"lines", f.lines},
                               {"rank", f.rank},
                               {"symbols", f.symbols}};
}

// The `files` member is converted element by element through the overload above; ordered_json
// keeps the keys in the order written.
void to_json(nlohmann::ordered_json& j, const RepoMapReport& r) {
    j = nlohmann::ordered_json{{"totalFiles", r.total_files},
                               {"totalSymbols", r.total_symbols},
                               {"markdownMap", r.markdown_map},
                               {"files", r.files}};
}

}  // namespace tq::tools
