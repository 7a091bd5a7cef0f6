#pragma once
// Checks on a browser's processes: that they are gone, and what they hold.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The live processes of a process group.
inline std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0, group = 0;
        rest >> state >> ppid >> group;
        if (group == pgid && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// TCP sockets in LISTEN state held by any process of the group, as
// "pid:socket:[inode]", looked up in each process's own network namespace.
inline std::vector<std::string> listening_sockets_of_group(pid_t pgid) {
    std::vector<std::string> out;
    for (pid_t pid : group_members(pgid)) {
        const std::filesystem::path proc = "/proc/" + std::to_string(pid);
        std::set<std::string> listening;
        for (const char* table : {"net/tcp", "net/tcp6"}) {
            std::istringstream lines(read_file(proc / table));
            std::string line;
            std::getline(lines, line);  // the heading
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::vector<std::string> f;
                for (std::string w; fields >> w;) f.push_back(w);
                if (f.size() > 9 && f[3] == "0A") listening.insert("socket:[" + f[9] + "]");
            }
        }
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
            if (!link_ec && listening.contains(target)) out.push_back(std::to_string(pid) + ":" + target);
        }
    }
    return out;
}

// The command lines of the group's processes, arguments joined by blanks,
// the group's leader first (once process ids wrap, a child's may be lower).
inline std::vector<std::string> group_command_lines(pid_t pgid) {
    std::vector<std::string> out;
    auto members = group_members(pgid);
    std::stable_partition(members.begin(), members.end(), [&](pid_t pid) { return pid == pgid; });
    for (pid_t pid : members) {
        std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out.push_back(cmd);
    }
    return out;
}

}  // namespace tq::test
