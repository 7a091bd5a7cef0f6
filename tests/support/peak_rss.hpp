#pragma once
// The peak resident memory of this process, for benchmarks that report the
// memory of one operation.
#include <malloc.h>

#include <fstream>
#include <string>

namespace tq::test {

inline long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

// Freed heap goes back to the system first, so an operation's allocations
// show as new resident pages and the peak after the reset is its own.
inline void reset_peak_rss() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tq::test
