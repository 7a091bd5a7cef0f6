/*
 * Turns wall-clock time points into text and counts and back again. Functions named for "now" take
 * their time from one replaceable clock pointer, so a fixed clock set through it reaches them
 * together. RFC 3339 texts are written in UTC, and parsing folds an offset back into UTC, while
 * the local stamps go through the process's time zone. Conversions to whole units round toward the
 * past, and conversions from a count or a text check for overflow of 64-bit nanoseconds.
 */
#include "util/time.hpp"

#include <fmt/core.h>

#include <atomic>
#include <ctime>
#include <limits>

namespace tq::util {

namespace {

using namespace std::chrono;

// Null means the system clock. Being atomic, the pointer can be swapped while other threads are
// reading the time.
std::atomic<ClockFn> g_clock{nullptr};

SysTime system_now() { return system_clock::now(); }

// Fractions of a second are dropped by flooring. The result is empty when the time cannot be
// broken down into local fields, or when strftime returns 0 because the text does not fit the
// buffer.
std::string format_local(SysTime tp, const char* pattern) {
    std::time_t t = static_cast<std::time_t>(unix_seconds(tp));
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return {};
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

// Reads exactly `width` ASCII digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t width, int& out) {
    // Both pos and out keep their old values on failure, since they are assigned after the last
    // digit has passed.
    if (pos + width > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += width;
    out = v;
    return true;
}

// Consumes c when it is the next character; at the end of the text or on a mismatch pos stays put.
bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

std::string bad_time(std::string_view text) {
    return fmt::format("时间格式无效（应为 RFC 3339）：{}", text);
}

}  // namespace

void set_clock(ClockFn fn) { g_clock.store(fn); }

SysTime now() {
    // Loaded once, so the null test and the call see the same pointer even if set_clock runs in
    // between.
    ClockFn fn = g_clock.load();
    return fn ? fn() : system_now();
}

std::string format_rfc3339(SysTime tp) {
    // Flooring keeps the time of day non-negative before 1970: one second before the epoch is day
    // -1 at 23:59:59, not day 0 minus a second.
    auto day = floor<days>(tp);
    year_month_day ymd{day};
    auto since_midnight = duration_cast<nanoseconds>(tp - day);
    hh_mm_ss<nanoseconds> hms{since_midnight};

    int y = int(ymd.year());
    std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", unsigned(ymd.month()), unsigned(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    long long ns = hms.subseconds().count();
    // The divisibility tests run from coarse to fine, so the shortest exact form wins: 123'000'000
    // ns gives ".123", 123'456'000 gives ".123456", and 5 gives ".000000005".
    if (ns != 0) {
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(now()); }

// Reads left to right with pos as the cursor, checks the field ranges, then computes seconds since
// the epoch and widens them to nanoseconds. The offset is mandatory, and text left over after it
// is an error.
Result<SysTime> parse_rfc3339(std::string_view text) {
    size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
        !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
        !read_digits(text, pos, 2, day))
        return fail(bad_time(text));
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return fail(bad_time(text));
    ++pos;
    if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, second))
        return fail(bad_time(text));

    int64_t frac_ns = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        size_t start = pos;
        // Weight of the first fraction digit in nanoseconds. It shrinks tenfold per digit, so
        // "123" adds 100'000'000 + 20'000'000 + 3'000'000; after nine digits it is 0 and further
        // digits add nothing.
        int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            frac_ns += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A point must be followed by at least one digit.
        if (pos == start) return fail(bad_time(text));
    }

    int offset_min = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
            !read_digits(text, pos, 2, om) || oh > 23 || om > 59)
            return fail(bad_time(text));
        // The sign covers hours and minutes alike: "-03:30" is -210 minutes.
        offset_min = sign * (oh * 60 + om);
    } else {
        return fail(bad_time(text));
    }
    if (pos != text.size()) return fail(bad_time(text));

    year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                       std::chrono::day(unsigned(day))};
    // 60 is a leap second; it lands on the next minute's first second.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail(bad_time(text));

    // The offset is subtracted because the text shows local time: 08:30 at "+08:00" is 00:30 UTC.
    // Arithmetic starts from a 64-bit day count, so it cannot overflow before the nanosecond step.
    int64_t secs = sys_days(ymd).time_since_epoch().count() * int64_t(86400) + hour * 3600 +
                   minute * 60 + second - int64_t(offset_min) * 60;
    // Nanosecond time points span only about 1677..2262.
    int64_t ns = 0;
    if (__builtin_mul_overflow(secs, int64_t(1'000'000'000), &ns) ||
        __builtin_add_overflow(ns, frac_ns, &ns))
        return fail(fmt::format("时间超出可表示范围：{}", text));
    return SysTime(duration_cast<system_clock::duration>(nanoseconds(ns)));
}

std::string local_file_stamp(SysTime tp) { return format_local(tp, "%Y%m%d-%H%M%S"); }
std::string local_date(SysTime tp) { return format_local(tp, "%Y-%m-%d"); }
std::string local_time_of_day(SysTime tp) { return format_local(tp, "%H:%M:%S"); }

// Rounds down rather than toward zero, so half a second before the epoch is -1, not 0.
// format_local relies on this too.
int64_t unix_seconds(SysTime tp) { return floor<seconds>(tp.time_since_epoch()).count(); }
int64_t unix_millis(SysTime tp) { return floor<milliseconds>(tp.time_since_epoch()).count(); }
int64_t now_unix_seconds() { return unix_seconds(now()); }
int64_t now_unix_millis() { return unix_millis(now()); }

namespace {
// Values from stored records may lie outside what a time point can hold.
SysTime from_count(int64_t count, int64_t per_unit_ns) {
    // A product that does not fit is clamped to the nearest end of the range by the sign of the
    // count, so out-of-range records still sort before or after ordinary times.
    int64_t ns = 0;
    if (__builtin_mul_overflow(count, per_unit_ns, &ns))
        return count < 0 ? SysTime::min() : SysTime::max();
    return SysTime(duration_cast<system_clock::duration>(nanoseconds(ns)));
}
}  // namespace

SysTime from_unix_seconds(int64_t secs) { return from_count(secs, 1'000'000'000); }
SysTime from_unix_millis(int64_t millis) { return from_count(millis, 1'000'000); }

}  // namespace tq::util
