#pragma once
// The kernel's Landlock file-system confinement, for the sandbox when
// bubblewrap cannot run: a ruleset is built here and a child process
// restricts itself to it right before exec (util::ProcessSpec).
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
Result<util::UniqueFd> sandbox_landlock_ruleset(const std::vector<std::filesystem::path>& read_write);

}  // namespace tq::platform
