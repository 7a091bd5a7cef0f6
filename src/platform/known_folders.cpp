/*
 * Finds the user's standard folders from environment variables, the password database and
 * user-dirs.dirs. Each XDG lookup takes an absolute value from its variable, or else a fixed
 * subfolder of profile_dir. downloads_dir goes one step further and reads a settings file inside
 * config_dir. Nothing is cached or created, so each call reflects the environment at that moment.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tq::platform {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, the same as a relative one.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<fs::path> xdg_dir(const char* name, const char* fallback_under_home) {
    if (auto p = absolute_env(name)) return p;
    auto home = profile_dir();
    if (!home) return std::nullopt;
    return *home / fallback_under_home;
}

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// One line of user-dirs.dirs: XDG_NAME_DIR="$HOME/sub" or XDG_NAME_DIR="/abs".
// Other forms are ignored, as the file's own tools do.
std::optional<fs::path> parse_user_dir_line(std::string_view line, std::string_view key,
                                            const fs::path& home) {
    line = skip_blanks(line);
    if (!line.starts_with(key)) return std::nullopt;
    // Whatever follows the key must be an equals sign after optional blanks, so a longer name such
    // as XDG_DOWNLOAD_DIRS does not match XDG_DOWNLOAD_DIR.
    line = skip_blanks(line.substr(key.size()));
    if (line.empty() || line.front() != '=') return std::nullopt;
    line = skip_blanks(line.substr(1));
    if (line.empty() || line.front() != '"') return std::nullopt;
    line.remove_prefix(1);

    bool relative_to_home = false;
    if (line.starts_with("$HOME")) {
        std::string_view rest = line.substr(5);
        // Only a slash or the closing quote may follow $HOME; "$HOMEDIR/x" names another variable
        // and is rejected.
        if (!rest.empty() && rest.front() != '/' && rest.front() != '"') return std::nullopt;
        relative_to_home = true;
        line = rest;
    } else if (line.empty() || line.front() != '/') {
        return std::nullopt;
    }

    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            closed = true;
            break;
        }
        // A backslash makes the next character literal, so \" adds a quote to the value instead of
        // ending it.
        if (c == '\\' && i + 1 < line.size()) c = line[++i];
        value += c;
    }
    if (!closed) return std::nullopt;
    if (!relative_to_home) return fs::path(value);
    while (!value.empty() && value.front() == '/') value.erase(0, 1);
    // The leading slashes had to go because joining an absolute path would replace home.
    // "$HOME/Downloads" gives home / "Downloads", while "$HOME" or "$HOME/" gives home itself.
    return value.empty() ? home : home / value;
}

}  // namespace

std::optional<fs::path> profile_dir() {
    if (auto home = absolute_env("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, so a fixed size is used then.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A return of 0 with found still null means the user has no entry. The strings in pw point
    // into buf, so the path is built before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return std::nullopt;
    return fs::path(found->pw_dir);
}

std::optional<fs::path> roaming_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> local_app_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }
std::optional<fs::path> cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> downloads_dir() {
    auto home = profile_dir();
    if (!home) return std::nullopt;
    std::optional<fs::path> found;
    if (auto config = config_dir()) {
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line;
        // Later lines win, as when the file is sourced by a shell.
        while (std::getline(in, line)) {
            // Lines that do not parse leave an earlier match in place. If the file cannot be
            // opened the loop never runs and the default below applies.
            if (auto p = parse_user_dir_line(line, "XDG_DOWNLOAD_DIR", *home)) found = std::move(p);
        }
    }
    if (found) return found;
    return *home / "Downloads";
}

}  // namespace tq::platform
