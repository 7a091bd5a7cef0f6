/*
 * Checks RFC 3339 formatting and parsing, Unix time conversion, local time stamps and the
 * replaceable clock behind the now functions. Most cases are built from one fixed moment, with
 * nanoseconds added where a fraction matters. Two tests change state shared by the whole process,
 * the clock and the TZ variable, and each puts it back before it ends.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

using namespace tq::util;
using namespace std::chrono;

namespace {

// The extra part counts forward even before 1970: at(-1, 500'000'000) is half a second before the
// epoch. The cast allows for a system clock whose ticks are coarser than nanoseconds.
SysTime at(int64_t unix_secs, int64_t extra_ns = 0) {
    return SysTime(
        duration_cast<system_clock::duration>(seconds(unix_secs) + nanoseconds(extra_ns)));
}

constexpr int64_t k20240501_083000 = 1714552200;  // 2024-05-01T08:30:00Z

// A plain function, since set_clock is given its address.
SysTime fixed_clock() { return at(k20240501_083000, 250'000'000); }

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) {
        // The old value is copied at once, because a later setenv may invalidate the pointer from
        // getenv.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        // An unset TZ is not the same as an empty one, so it is removed again instead of being set
        // to "". tzset then makes the C library read the change.
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(Time, FormatShowsFractionInFewestExactDigits) {
    // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 100 ms
    // prints as .100 and 1000 ns as .000001.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "2024-05-01T08:30:00+00:00"},
        {123'000'000, "2024-05-01T08:30:00.123+00:00"},
        {100'000'000, "2024-05-01T08:30:00.100+00:00"},
        {123'456'000, "2024-05-01T08:30:00.123456+00:00"},
        {1'000, "2024-05-01T08:30:00.000001+00:00"},
        {1, "2024-05-01T08:30:00.000000001+00:00"},
        {123'456'789, "2024-05-01T08:30:00.123456789+00:00"},
    };
    for (const auto& [ns, text] : cases) EXPECT_EQ(format_rfc3339(at(k20240501_083000, ns)), text);
    // Before the epoch the seconds round down and the fraction is added, giving 59.500.
    EXPECT_EQ(format_rfc3339(at(-1, 500'000'000)), "1969-12-31T23:59:59.500+00:00");
    EXPECT_EQ(format_rfc3339(at(0)), "1970-01-01T00:00:00+00:00");
}

TEST(Time, ParseAcceptsZuluOffsetsAndFractions) {
    // 16:30 at +08:00 and 03:00 at -05:30 are both 08:30 UTC. Digits after the ninth are cut off.
    // The leap second 23:59:60 maps to the first second of 2017.
    const std::pair<const char*, SysTime> cases[] = {
        {"2024-05-01T08:30:00Z", at(k20240501_083000)},
        {"2024-05-01T08:30:00+00:00", at(k20240501_083000)},
        {"2024-05-01T16:30:00+08:00", at(k20240501_083000)},
        {"2024-05-01T03:00:00-05:30", at(k20240501_083000)},
        {"2024-05-01t08:30:00z", at(k20240501_083000)},
        {"2024-05-01 08:30:00Z", at(k20240501_083000)},
        {"2024-05-01T08:30:00.5Z", at(k20240501_083000, 500'000'000)},
        {"2024-05-01T08:30:00.123456789Z", at(k20240501_083000, 123'456'789)},
        {"2024-05-01T08:30:00.1234567891234Z", at(k20240501_083000, 123'456'789)},
        {"2024-02-29T00:00:00Z", at(1709164800)},
        {"2016-12-31T23:59:60Z", at(1483228800)},
    };
    for (const auto& [text, want] : cases) {
        auto got = parse_rfc3339(text);
        ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
        EXPECT_EQ(*got, want) << text;
    }
}

TEST(Time, ParseRefusesMalformedAndUnrepresentable) {
    // A signed 64-bit count of nanoseconds from 1970 ends in 2262, so year 9999 has to be refused
    // instead of wrapping round.
    const char* bad[] = {
        "",
        "2024-05-01",
        "2024-05-01T08:30:00",       // no offset
        "2024-05-01T08:30Z",         // no seconds
        "2024-05-01T08:30:00+0800",  // offset without colon
        "2024-05-01T08:30:00.Z",     // empty fraction
        "2024-05-01T08:30:00Zjunk",
        "2024-13-01T08:30:00Z",
        "2023-02-29T08:30:00Z",
        "2024-05-01T24:00:00Z",
        "2024-05-01T08:60:00Z",
        "2024-05-01T08:30:00+24:00",
        "2024-5-01T08:30:00Z",
        "9999-12-31T23:59:59Z",  // beyond what a nanosecond time point holds
    };
    for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(Time, FormatAndParseRoundTrip) {
    // These values print with 0, 9, 6 and 9 fraction digits.
    for (int64_t ns : {0LL, 1LL, 1'000LL, 999'999'999LL}) {
        auto tp = at(k20240501_083000, ns);
        EXPECT_EQ(parse_rfc3339(format_rfc3339(tp)).value(), tp);
    }
}

TEST(Time, InjectedClockDrivesNow) {
    set_clock(&fixed_clock);
    EXPECT_EQ(now_rfc3339(), "2024-05-01T08:30:00.250+00:00");
    EXPECT_EQ(now_unix_seconds(), k20240501_083000);
    EXPECT_EQ(now_unix_millis(), k20240501_083000 * 1000 + 250);
    // A null clock brings back the system time. Without this, later tests in the same process
    // would still see the fixed moment.
    set_clock(nullptr);
    EXPECT_GT(now_unix_seconds(), k20240501_083000);
}

TEST(Time, LocalStampsFollowTimeZone) {
    // POSIX counts offsets west of Greenwich as positive, hence the minus sign for a zone to the
    // east.
    ScopedTz tz("CST-8");                                         // UTC+8 without needing tzdata
    auto tp = at(k20240501_083000 + 12 * 3600 + 5, 900'000'000);  // 20:30:05.9Z
    // Adding 8 hours to 20:30:05.9 passes midnight, so the date moves on, and the fraction is cut,
    // not rounded.
    EXPECT_EQ(local_file_stamp(tp), "20240502-043005");
    EXPECT_EQ(local_date(tp), "2024-05-02");
    EXPECT_EQ(local_time_of_day(tp), "04:30:05");
}

TEST(Time, UnixHelpersFloorAndSaturate) {
    // Half a second before the epoch floors to -1; plain integer division would give 0.
    EXPECT_EQ(unix_seconds(at(-1, 500'000'000)), -1);
    EXPECT_EQ(unix_millis(at(-1, 500'000'000)), -500);
    EXPECT_EQ(unix_seconds(from_unix_seconds(k20240501_083000)), k20240501_083000);
    EXPECT_EQ(unix_millis(from_unix_millis(-1234)), -1234);
    // So many seconds overflow a finer tick count, so the result stops at the ends of the range.
    EXPECT_EQ(from_unix_seconds(INT64_MAX), SysTime::max());
    EXPECT_EQ(from_unix_seconds(INT64_MIN), SysTime::min());
}
