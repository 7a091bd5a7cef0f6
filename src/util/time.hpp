#pragma once
// Wall-clock times: RFC 3339 UTC texts for records, local stamps for file
// names and logs. Durations and time-outs use steady_clock, not this.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::util {

using SysTime = std::chrono::system_clock::time_point;
using ClockFn = SysTime (*)();

// The wall clock every helper here reads. Tests install a fixed clock;
// nullptr restores the system clock.
void set_clock(ClockFn fn);
SysTime now();

// "2024-05-01T08:30:00.123+00:00": UTC, "+00:00", and the fraction in the
// fewest of 0, 3, 6 or 9 digits that show it exactly.
std::string format_rfc3339(SysTime tp);
std::string now_rfc3339();
// Accepts "Z"/"z" or a "+hh:mm"/"-hh:mm" offset, 'T', 't' or a space between
// date and time, and any number of fraction digits (beyond nanoseconds are
// dropped).
Result<SysTime> parse_rfc3339(std::string_view text);

// Local time in the process's time zone.
std::string local_file_stamp(SysTime tp);   // "%Y%m%d-%H%M%S"
std::string local_date(SysTime tp);         // "%Y-%m-%d"
std::string local_time_of_day(SysTime tp);  // "%H:%M:%S"

int64_t unix_seconds(SysTime tp);  // floor, also before 1970
int64_t unix_millis(SysTime tp);
int64_t now_unix_seconds();
int64_t now_unix_millis();
SysTime from_unix_seconds(int64_t secs);
SysTime from_unix_millis(int64_t millis);

}  // namespace tq::util
