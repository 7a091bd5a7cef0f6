/*
 * Resolves a program name to a path and picks out which folders may supply it. find_program splits
 * PATH with search_dirs_from and hands the list to find_program_in, which returns the first
 * candidate that is_executable_file accepts. ProgramBeside skips that search and builds a path
 * next to the running executable, unless a replacement is set; a mutex guards the replacement.
 */
#include "util/program_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tq::util {

// Order and duplicates are kept: "/usr/bin::bin:/bin" gives /usr/bin and /bin.
std::vector<std::filesystem::path> search_dirs_from(std::string_view path_value) {
    std::vector<std::filesystem::path> dirs;
    while (true) {
        auto colon = path_value.find(':');
        auto entry = path_value.substr(0, colon);
        // An empty or relative entry would mean the working folder.
        if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        path_value.remove_prefix(colon + 1);
    }
    return dirs;
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    // Directories commonly carry execute permission too, so the file type is tested first.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // AT_EACCESS checks the effective ids, which exec goes by, not the real ones.
    return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     const std::vector<std::filesystem::path>& dirs) {
    // c_str() would end at an embedded NUL and test a shorter path than the one named.
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    for (const auto& dir : dirs) {
        if (!dir.is_absolute()) continue;
        auto candidate = dir / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const char* path_value = std::getenv("PATH");
    return find_program_in(name, search_dirs_from(path_value ? path_value : ""));
}

std::filesystem::path ProgramBeside::path() const {
    {
        std::lock_guard lock(mu_);
        if (!replaced_.empty()) return replaced_;
    }
    std::error_code ec;
    // A failed read falls back to the bare name, without a folder.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(name_) : exe.parent_path() / name_;
}

void ProgramBeside::replace(std::filesystem::path program) {
    std::lock_guard lock(mu_);
    replaced_ = std::move(program);
}

}  // namespace tq::util
