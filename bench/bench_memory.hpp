// The process's memory as the benches report it.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tq::bench {

// The highest resident size so far (ru_maxrss is in KiB).
inline double peak_rss_mib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The highest resident size since the process began or since its mark was
// last reset (writing "5" to /proc/self/clear_refs), which ru_maxrss does
// not follow.
inline double hwm_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The resident size now.
inline double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace tq::bench
