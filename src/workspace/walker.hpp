#pragma once
// A depth-first walk that honours ignore files the way git does: ".ignore"
// everywhere, ".gitignore" and the repository's "info/exclude" (inside a
// repository, or everywhere when asked), the user's global git ignore file,
// and the ignore files of the folders above the walk's root.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tq::workspace {

struct WalkOptions {
    bool skip_hidden = true;   // names beginning with "."
    bool ignore_files = true;  // ".ignore"
    bool git_ignore = true;    // ".gitignore"
    bool git_exclude = true;   // "info/exclude" of the repository
    bool git_global = true;    // core.excludesFile, else the XDG git ignore file
    bool require_git = true;   // git's rules only apply inside a repository
    bool parents = true;       // ignore files of the folders above the root
    // Entries deeper than this are not reported; the root's own entries are at depth 1.
    std::optional<size_t> max_depth;
    // The global ignore file to use instead of the one git's configuration names.
    std::optional<std::filesystem::path> global_ignore_file;
    // A folder for which this answers true is neither reported nor entered.
    std::function<bool(std::string_view name)> prune_dir;
};

enum class EntryKind { File, Dir, Symlink, Other };

struct WalkEntry {
    std::filesystem::path path;  // the root joined with `rel`
    std::string rel;             // relative to the root, "/"-separated
    EntryKind kind;
    size_t depth;
    int dir_fd = -1;  // the open folder holding the entry, during the visit only

    std::string_view name() const {
        const size_t slash = rel.rfind('/');
        return slash == std::string::npos ? std::string_view(rel)
                                          : std::string_view(rel).substr(slash + 1);
    }
};

// Visits every entry that survives the rules, a folder before its contents,
// the entries of one folder in byte order of their names. Links are reported
// as links and never followed. Unreadable folders are passed over. The visitor
// answers false to end the walk.
void walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<bool(const WalkEntry&)>& visit);

// The same from the open folder `dir_fd` that `root` names, so the folder
// walked is the one opened, whatever becomes of its name meanwhile.
void walk_tree_at(int dir_fd, const std::filesystem::path& root, const WalkOptions& options,
                  const std::function<bool(const WalkEntry&)>& visit);

// The rules of the workspace search: hidden entries and build or dependency
// folders skipped, ".gitignore" honoured outside repositories too, no global
// ignore file, ten levels.
WalkOptions search_walk_options();
// The walker's defaults at four levels, for packing a folder.
WalkOptions pack_walk_options();

// The global ignore file git would read for this home and XDG config folder:
// core.excludesFile of the user's git configuration, else "git/ignore" in
// the XDG config folder. Nothing when neither names a file.
std::optional<std::filesystem::path> find_global_git_ignore(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& xdg_config_home);
// The same for the current process's environment.
std::optional<std::filesystem::path> global_git_ignore_from_env();

}  // namespace tq::workspace
