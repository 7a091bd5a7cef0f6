#pragma once
// Checks that a browser's processes are gone.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace tq::test {

// The killed group's members are reaped by init a moment after the leader.
inline bool group_gone(pid_t pgid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(-pgid, 0) == -1 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Live processes whose command line mentions `needle` (zombies have none).
inline int processes_naming(const std::string& needle) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string cmd = read_file(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        n += cmd.find(needle) != std::string::npos;
    }
    return n;
}

}  // namespace tq::test
