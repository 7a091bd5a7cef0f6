// The process's memory as the benches report it.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace tq::bench {

// The highest resident size so far (ru_maxrss is in KiB).
inline double peak_rss_mib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The resident size now.
inline double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace tq::bench
