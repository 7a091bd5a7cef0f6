#pragma once
// The kernel's Landlock file-system confinement, for the sandbox when
// bubblewrap cannot run (a child restricts itself to the ruleset right
// before exec, util::ProcessSpec) and for the document reader, which
// restricts itself before it reads a file.
#include <filesystem>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tq::platform {

// The Landlock ABI version the kernel offers; 0 when it has none.
int landlock_abi();

// A ruleset that allows reading and running the system folders (/usr, /bin,
// /sbin, /lib*, /etc, /opt, /proc, /sys), reading and writing the usual
// character devices, full use of each `read_write` folder, and nothing else:
// no other file, no TCP, no signal or abstract socket outside the sandbox
// (as far as the kernel's ABI reaches). Fails when Landlock is missing.
Result<util::UniqueFd> sandbox_landlock_ruleset(
    const std::vector<std::filesystem::path>& read_write);

// What a ruleset of landlock_ruleset allows; all else is refused (TCP,
// signals and abstract sockets outside too, as far as the kernel reaches).
// Paths that do not exist are skipped, but for `read_write`.
struct LandlockPaths {
    // Reading files and listing folders beneath each.
    std::vector<std::filesystem::path> read;
    // Running as a program (a program's loader counts): files or folders.
    std::vector<std::filesystem::path> execute;
    // Reading and writing, for character devices.
    std::vector<std::filesystem::path> devices;
    // Every right but running a program from it.
    std::vector<std::filesystem::path> read_write;
};
// `abi_cap` (when above 0) holds the ruleset to what that older ABI knows.
Result<util::UniqueFd> landlock_ruleset(const LandlockPaths& paths, int abi_cap = 0);

}  // namespace tq::platform
