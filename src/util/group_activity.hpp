#pragma once
// What the members of a process group have done so far, as far as /proc
// shows it: tells a child that is still at work (loading, or waiting for a
// child of its own that is) from one that sits idle.
#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tq::util {

struct GroupActivity {
    // Each member's CPU time in clock ticks, by pid, ascending.
    std::vector<std::pair<pid_t, uint64_t>> cpu_ticks;
    // A member was on a CPU, waiting for one, or waiting for the disk.
    bool runnable = false;

    // Whether `later` shows the group at work since this snapshot: a member
    // runnable, a new member, or a member that used more CPU time.
    bool advanced_to(const GroupActivity& later) const;
};

GroupActivity group_activity(pid_t group);

}  // namespace tq::util
