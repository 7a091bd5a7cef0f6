/*
 * Returns the bytes of one generated file, running the Python script only when no finished output
 * folder exists for its present source. The folder's name carries a hash of the script, so an
 * edited script gets a new folder and old output is never served for it. Failures come back as a
 * Result with a message.
 */
#include "support/hostile_files.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

namespace tq::test {

namespace fs = std::filesystem;

Result<std::string> hostile_file(std::string_view name) {
    const fs::path script = source_dir() / "tests" / "office" / "make_hostile_files.py";
    const std::string source = read_file(script);
    if (source.empty()) return fail(fmt::format("{} is missing", script.string()));
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    // If the executable's own path can't be read, the cache goes to the system's temporary folder
    // instead.
    const fs::path cache = (ec ? fs::temp_directory_path() : exe.parent_path()) /
                           "office-fixtures" /
                           ("hostile-" + util::sha256_hex(source).substr(0, 16));
    if (!fs::exists(cache)) {
        // Written aside and renamed, so a concurrent run never reads half a set.
        const fs::path partial = fmt::format("{}.{}.part", cache.string(), ::getpid());
        // Clears what an earlier process with the same id may have left half written.
        fs::remove_all(partial, ec);
        util::ProcessSpec spec;
        spec.argv = {"/usr/bin/python3", script.string(), partial.string()};
        spec.time_limit = std::chrono::seconds(120);
        spec.stdout_cap = spec.stderr_cap = 64 * 1024;
        auto run = TRY(util::run_process(spec));
        if (!run.success())
            return fail(
                fmt::format("{} failed (exit {}): {}", script.string(), run.exit_code, run.err));
        // Fails when another process has already put its full folder there; this copy is then
        // dropped and the other one is read below.
        fs::rename(partial, cache, ec);
        if (ec) fs::remove_all(partial, ec);
    }
    const fs::path file = cache / std::string(name);
    if (!fs::exists(file)) return fail(fmt::format("{} writes no {}", script.string(), name));
    return read_file(file);
}

}  // namespace tq::test
