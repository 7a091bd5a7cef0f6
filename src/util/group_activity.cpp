/*
 * Takes a snapshot of a process group from /proc and compares two of them to tell whether the
 * group has been working. group_activity collects the CPU time of each member and notes whether
 * one was busy at that moment; advanced_to is called on the earlier snapshot with the later one.
 */
#include "util/group_activity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/unique_fd.hpp"

namespace tq::util {

bool GroupActivity::advanced_to(const GroupActivity& later) const {
    if (later.runnable) return true;
    // Members that have ended since do not count as progress.
    for (const auto& [pid, ticks] : later.cpu_ticks) {
        // Zero ticks sorts before any other entry of the same pid, so the search lands on that pid
        // if it is present.
        auto it = std::lower_bound(cpu_ticks.begin(), cpu_ticks.end(),
                                   std::pair<pid_t, uint64_t>{pid, 0});
        if (it == cpu_ticks.end() || it->first != pid || it->second < ticks) return true;
    }
    return false;
}

GroupActivity group_activity(pid_t group) {
    GroupActivity seen;
    DIR* proc = ::opendir("/proc");
    // An unreadable /proc gives the same empty result as a group without members.
    if (!proc) return seen;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as "self".
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd.open()) continue;  // ended meanwhile
        char buf[512];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        buf[n] = '\0';
        // The name in parentheses may hold anything, blanks and ')' included.
        const char* rest = std::strrchr(buf, ')');
        if (!rest) continue;
        char state = 0;
        int pgrp = 0;
        // Skipped fields do not count towards sscanf's result, hence 4.
        unsigned long utime = 0, stime = 0;
        if (std::sscanf(rest + 1, " %c %*d %d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state,
                        &pgrp, &utime, &stime) != 4 ||
            pgrp != group)
            continue;
        if (state == 'R' || state == 'D') seen.runnable = true;
        seen.cpu_ticks.emplace_back(static_cast<pid_t>(pid), utime + stime);
    }
    ::closedir(proc);
    // advanced_to's binary search relies on this order, which readdir does not promise.
    std::sort(seen.cpu_ticks.begin(), seen.cpu_ticks.end());
    return seen;
}

}  // namespace tq::util
