#pragma once
// Children that must not outlive this process (a controlled browser): each
// leads its own process group and gets SIGKILL when we die. They are forked
// from one launcher thread that lives as long as the process, because the
// kernel sends the death signal when the forking thread ends, not the process.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tq::platform {

// Starts argv[0] (a path) with this process's environment, stdio on
// /dev/null. `extra_fds` are placed at 3, 4, ... in the child, in order (a
// browser driven over pipes); they are the only descriptors beyond stdio it
// inherits. The caller keeps and closes its own copies.
Result<pid_t> spawn_owned_child(const std::vector<std::string>& argv, const std::vector<int>& extra_fds = {});
// The exit code of an ended child without reaping it; -1 when a signal ended
// it; nothing while it runs.
std::optional<int> peek_exit_code(pid_t pid);
// SIGKILL to the child's group, then waits for the child.
void end_owned_child(pid_t pid);

}  // namespace tq::platform
