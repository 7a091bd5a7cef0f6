/*
 * Walks a folder tree depth first, in name order, and hands a visitor each entry that the ignore
 * rules let through. Walk keeps a stack of Level values, one per readable folder from the file
 * system's root down to the folder being listed, and ignored() reads it from the innermost end. A
 * folder's level must be pushed before its entries are judged and popped afterwards, or rules leak
 * into its siblings. The functions at the end build option presets and find git's per-user ignore
 * file, which run() loads when the options name none.
 */
#include "workspace/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "core/workspace_path.hpp"
#include "workspace/ignore_rules.hpp"

namespace tq::workspace {

namespace fs = std::filesystem;

namespace {

// Ignore files are small; anything larger is not an ignore file anyone wrote.
constexpr size_t kMaxIgnoreFileBytes = 8u << 20;

// Only regular files are read: a pipe or device under an ignore file's name
// is passed over instead of waited on.
std::optional<std::string> read_fd(int fd) {
    // A failed open is passed straight in, so callers need no check. This function owns the
    // descriptor and closes it on each way out.
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    std::array<char, 16384> buf;
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal may interrupt the read; what was gathered so far stays valid, so the read
            // is repeated.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
        // An oversized file counts as absent rather than being cut, since a cut could leave half a
        // pattern. The test follows the append, so the buffer overshoots by one chunk at most.
        if (out.size() > kMaxIgnoreFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

// Ignore files inside the tree are read only when they are regular files, as
// git does; a link named ".gitignore" is not followed.
std::optional<std::string> read_at(int dirfd, const char* name) {
    // O_NONBLOCK matters before the type check in read_fd: opening a pipe that has no writer would
    // otherwise hang right here.
    return read_fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// Unlike read_at, this follows symbolic links; it serves configuration files and repository files
// named by path.
std::optional<std::string> read_path(const fs::path& p) {
    return read_fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

std::string trim_ascii(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// ASCII only. The size test comes first because std::equal takes no end for `b`.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
               };
               return lower(x) == lower(y);
           });
}

// The folder holding a repository's files for a ".git" entry: the folder
// itself, or the one a "gitdir:" file points to (worktrees, submodules), with
// its "commondir" when it has one.
std::optional<fs::path> exclude_file_for(const fs::path& dir) {
    const fs::path dotgit = dir / ".git";
    std::error_code ec;
    fs::path gitdir;
    if (fs::is_directory(dotgit, ec)) {
        gitdir = dotgit;
    } else if (fs::is_regular_file(dotgit, ec)) {
        const auto text = read_path(dotgit);
        if (!text || !text->starts_with("gitdir:")) return std::nullopt;
        // Skips the 7 characters of "gitdir:". With "gitdir: /r/.git/worktrees/w" and a commondir
        // of "../..", the result is /r/.git/worktrees/w/../../info/exclude, which is the main
        // repository's file.
        gitdir = trim_ascii(std::string_view(*text).substr(7));
        if (gitdir.is_relative()) gitdir = dir / gitdir;
        if (const auto common = read_path(gitdir / "commondir")) {
            fs::path c = trim_ascii(*common);
            gitdir = c.is_relative() ? gitdir / c : c;
        }
    } else {
        return std::nullopt;
    }
    // The path is not checked for existence; read_path gives nothing for a missing file and the
    // level then has no exclude rules.
    return gitdir / "info" / "exclude";
}

// The rules found in one folder. Patterns are matched against paths relative to `dir`.
struct Level {
    std::string dir;  // absolute; "/" only for the file system's root
    IgnoreRules ignore;
    IgnoreRules gitignore;
    IgnoreRules exclude;
    bool has_git = false;
};

Level load_level(int dirfd, std::string dir, const WalkOptions& o, bool rules) {
    Level level;
    level.dir = std::move(dir);
    struct stat st {};
    // Either a folder or a file named .git marks a repository, so worktrees and submodules count
    // too.
    level.has_git = ::fstatat(dirfd, ".git", &st, 0) == 0;
    // Even without rules the level records has_git, so a repository above the root still satisfies
    // require_git.
    if (!rules) return level;
    if (o.ignore_files)
        if (auto t = read_at(dirfd, ".ignore")) level.ignore = IgnoreRules::parse(*t);
    if (o.git_ignore)
        if (auto t = read_at(dirfd, ".gitignore")) level.gitignore = IgnoreRules::parse(*t);
    if (level.has_git && o.git_exclude)
        if (auto p = exclude_file_for(level.dir))
            if (auto t = read_path(*p)) level.exclude = IgnoreRules::parse(*t);
    return level;
}

// Needs `abs` to lie strictly below `dir`. "/a/b/c" under "/a" skips 3 characters and gives "b/c";
// under "/" only the slash is skipped.
std::string_view relative_to(std::string_view abs, std::string_view dir) {
    return abs.substr(dir == "/" ? 1 : dir.size() + 1);
}

// The root is treated as empty so that "/" and "usr" give "/usr", not "//usr".
std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir == "/" ? std::string_view{} : dir);
    out += '/';
    out += name;
    return out;
}

// Serves a single run: the levels of the root and its ancestors stay on the stack when run()
// returns.
class Walk {
  public:
    Walk(const WalkOptions& o, const std::function<bool(const WalkEntry&)>& visit)
        : o_(o), visit_(visit) {}

    // `root_fd`, when given, is the open folder `root_in` names; the walk
    // then never reopens the root by name.
    void run(const fs::path& root_in, int root_fd = -1) {
        std::error_code ec;
        fs::path root = fs::absolute(root_in, ec).lexically_normal();
        if (ec) return;
        // Normalising "/a/b/." leaves "/a/b/"; the trailing slash has to go because relative_to
        // counts one separator after the folder's length.
        std::string root_str = root.string();
        while (root_str.size() > 1 && root_str.back() == '/') root_str.pop_back();
        root_dir_ = root_str;

        if (o_.git_ignore && o_.git_global) {
            const auto p =
                o_.global_ignore_file ? o_.global_ignore_file : global_git_ignore_from_env();
            if (p)
                if (auto t = read_path(*p)) global_ = IgnoreRules::parse(*t);
        }

        // The folders above the root, outermost first: their rules are
        // honoured, and a repository above the root makes git's rules apply.
        std::vector<fs::path> ancestors;
        // For "/a/b" this collects "/a" and then "/"; a root of "/" has no ancestors.
        for (fs::path p = fs::path(root_str); p.has_relative_path();) {
            p = p.parent_path();
            ancestors.push_back(p);
        }
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // An ancestor that can't be opened adds no level, and the walk goes on without its
            // rules.
            if (fd < 0) continue;
            push(load_level(fd, it->string(), o_, o_.parents));
            ::close(fd);
        }

        // walk_dir closes what it is given, so the caller's descriptor is duplicated and stays
        // open for the caller.
        const int fd = root_fd >= 0
                           ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                           : ::open(root_str.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        push(load_level(fd, root_str, o_, true));
        // The root itself is not visited; its direct entries have depth 1.
        walk_dir(fd, root_str, "", 1);  // takes the descriptor
    }

  private:
    // git_levels_ counts the stacked levels that hold a .git, so push and pop must stay paired for
    // ignored() to answer correctly.
    void push(Level level) {
        if (level.has_git) ++git_levels_;
        levels_.push_back(std::move(level));
    }
    void pop() {
        if (levels_.back().has_git) --git_levels_;
        levels_.pop_back();
    }

    // For each kind of rule file the innermost level with a match decides. A match other than
    // Ignore keeps the entry, even if a weaker kind of rule would drop it.
    bool ignored(const std::string& abs, bool is_dir) const {
        const bool any_git = o_.git_ignore && (!o_.require_git || git_levels_ > 0);
        IgnoreMatch m_ignore = IgnoreMatch::None, m_git = IgnoreMatch::None,
                    m_exclude = IgnoreMatch::None;
        bool saw_git = false;
        const Level* repo = nullptr;
        for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
            const Level& l = *it;
            // Not bound by saw_git: .ignore files above a repository still apply inside it.
            if (m_ignore == IgnoreMatch::None && !l.ignore.empty())
                m_ignore = l.ignore.match(relative_to(abs, l.dir), is_dir);
            // Git's own rules stop at the repository that holds the path.
            if (any_git && !saw_git) {
                if (m_git == IgnoreMatch::None && !l.gitignore.empty())
                    m_git = l.gitignore.match(relative_to(abs, l.dir), is_dir);
                if (m_exclude == IgnoreMatch::None && !l.exclude.empty())
                    m_exclude = l.exclude.match(relative_to(abs, l.dir), is_dir);
            }
            // Set after this level's rules were tried, so the repository's own top folder still
            // counts. With /a/.git and /a/b/.git, /a/b/c is judged by b's .gitignore but not by
            // a's.
            if (l.has_git) {
                saw_git = true;
                if (!repo) repo = &l;
            }
        }
        // Order is precedence: .ignore beats .gitignore, which beats the exclude file; the global
        // rules come last.
        for (const IgnoreMatch m : {m_ignore, m_git, m_exclude})
            if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
        if (any_git && !global_.empty()) {
            // Global patterns have no folder of their own, so they are anchored at the nearest
            // repository, or at the walk's root when there is none.
            const std::string& base = repo ? repo->dir : root_dir_;
            return global_.match(relative_to(abs, base), is_dir) == IgnoreMatch::Ignore;
        }
        return false;
    }

    // Takes ownership of `fd`: the directory stream adopts it and closedir releases it. Until then
    // it also serves the stat, the child opens and the visitor.
    void walk_dir(int fd, const std::string& abs_dir, const std::string& rel_dir, size_t depth) {
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        std::vector<std::pair<std::string, EntryKind>> entries;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            EntryKind kind = EntryKind::Other;
            unsigned char type = e->d_type;
            // Some file systems don't report a type. The stat doesn't follow links, so a link to a
            // folder stays a Symlink and isn't entered.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
            }
            if (type == DT_DIR)
                kind = EntryKind::Dir;
            else if (type == DT_REG)
                kind = EntryKind::File;
            else if (type == DT_LNK)
                kind = EntryKind::Symlink;
            entries.emplace_back(std::string(name), kind);
        }
        // readdir's order is arbitrary; sorting makes the visiting order repeatable. Names are
        // unique within a folder, so the kind never decides.
        std::sort(entries.begin(), entries.end());

        for (const auto& [name, kind] : entries) {
            // A refusal deep in the tree sets stop_, and each enclosing loop ends here while still
            // popping its level and closing its stream.
            if (stop_) break;
            if (o_.skip_hidden && name.starts_with('.')) continue;
            const bool is_dir = kind == EntryKind::Dir;
            // A pruned folder is not reported either; a file with the same name is unaffected.
            if (is_dir && o_.prune_dir && o_.prune_dir(name)) continue;
            std::string abs = join(abs_dir, name);
            // An ignored folder is never opened, so rules inside it can't bring its contents back.
            if (ignored(abs, is_dir)) continue;
            const WalkEntry entry{abs, rel_dir.empty() ? name : rel_dir + "/" + name, kind, depth,
                                  fd};
            if (!visit_(entry)) {
                stop_ = true;
                break;
            }
            // The limit is tested after the visit: with max_depth 4, folders at depth 4 are
            // reported but not entered.
            if (!is_dir || (o_.max_depth && depth >= *o_.max_depth)) continue;
            // Should the folder have been replaced by a link since it was listed, O_NOFOLLOW makes
            // the open fail instead of leading elsewhere.
            const int child =
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            struct stat st {};
            // The check uses the opened descriptor, so the folder examined is the very one that
            // would be walked.
            if (::fstat(child, &st) != 0 || core::is_program_folder(st)) {
                ::close(child);  // the program's own folders are never walked
                continue;
            }
            push(load_level(child, abs, o_, true));
            walk_dir(child, abs, entry.rel, depth + 1);
            pop();
        }
        ::closedir(d);
    }

    // Both are references, so the options and the visitor must outlive the Walk.
    const WalkOptions& o_;
    const std::function<bool(const WalkEntry&)>& visit_;
    std::vector<Level> levels_;
    IgnoreRules global_;
    std::string root_dir_;
    size_t git_levels_ = 0;
    bool stop_ = false;
};

// core.excludesFile from one git configuration file, when it sets it.
std::optional<std::string> excludes_file_setting(std::string_view text) {
    std::optional<std::string> found;
    bool in_core = false;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string line = trim_ascii(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // The whole bracket content must equal "core" in any case, so a header with a
            // subsection doesn't match.
            in_core = close != std::string::npos &&
                      iequals(trim_ascii(line.substr(1, close - 1)), "core");
            // A setting may share the header's line, as in "[core] excludesFile = x"; the rest is
            // parsed as an ordinary line.
            line = close == std::string::npos ? std::string{} : trim_ascii(line.substr(close + 1));
            if (line.empty()) continue;
        }
        if (!in_core) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || !iequals(trim_ascii(line.substr(0, eq)), "excludesfile"))
            continue;
        std::string value = trim_ascii(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // No early return: a later assignment in the same file replaces an earlier one.
        found = value;
    }
    return found;
}

}  // namespace

void walk_tree(const fs::path& root, const WalkOptions& options,
               const std::function<bool(const WalkEntry&)>& visit) {
    Walk(options, visit).run(root);
}

// `root` still supplies the path text and the ancestors; `dir_fd` only replaces opening the root
// itself.
void walk_tree_at(int dir_fd, const fs::path& root, const WalkOptions& options,
                  const std::function<bool(const WalkEntry&)>& visit) {
    Walk(options, visit).run(root, dir_fd);
}

// With require_git off, .gitignore files count even outside a repository, while the user's global
// ignore file is left out.
WalkOptions search_walk_options() {
    WalkOptions o;
    o.git_global = false;
    o.require_git = false;
    o.max_depth = 10;
    o.prune_dir = [](std::string_view name) {
        static constexpr std::array<std::string_view, 7> kPruned = {
            "node_modules", ".git", "target", "dist", "build", "__pycache__", ".venv"};
        // Whole names are compared without regard to case: "Build" is pruned, "builds" is not.
        return std::any_of(kPruned.begin(), kPruned.end(),
                           [&](std::string_view p) { return iequals(name, p); });
    };
    return o;
}

WalkOptions pack_walk_options() {
    WalkOptions o;
    o.max_depth = 4;
    return o;
}

// Returns where the file should be, whether or not it exists; nothing comes back only when neither
// base folder is known.
std::optional<fs::path> find_global_git_ignore(const fs::path& home,
                                               const std::optional<fs::path>& xdg_config_home) {
    const bool has_xdg = xdg_config_home && !xdg_config_home->empty();
    if (home.empty() && !has_xdg) return std::nullopt;
    const fs::path config_dir = has_xdg ? *xdg_config_home : home / ".config";
    // Git reads the XDG file before ~/.gitconfig; the later setting wins.
    std::optional<std::string> setting;
    for (const fs::path& p :
         {config_dir / "git" / "config", home.empty() ? fs::path{} : home / ".gitconfig"}) {
        if (p.empty()) continue;
        if (const auto text = read_path(p))
            if (auto s = excludes_file_setting(*text)) setting = std::move(s);
    }
    if (setting && !setting->empty()) {
        // With a home of /h, "~/x" becomes /h/x. Other values are returned unchanged.
        if (setting->starts_with("~/")) return home / setting->substr(2);
        return fs::path(*setting);
    }
    return config_dir / "git" / "ignore";
}

// An empty XDG_CONFIG_HOME is treated like an unset one, so ~/.config is used.
std::optional<fs::path> global_git_ignore_from_env() {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    return find_global_git_ignore(home ? fs::path(home) : fs::path{},
                                  xdg && *xdg ? std::optional<fs::path>(xdg) : std::nullopt);
}

}  // namespace tq::workspace
