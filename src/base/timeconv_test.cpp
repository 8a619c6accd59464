/*
 * Tests the checked time conversions at the exact limits of a 64-bit nanosecond count, where one
 * step further must give no value. Civil dates are compared with hand-worked counts and with
 * chrono's own calendar, and malformed fields must be refused. Counts of seconds and milliseconds
 * are then tried on both sides of their limits.
 */
#include "base/timeconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace mv::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The raw count is in nanoseconds because the clock's duration is; timeconv.cpp asserts this when
// it is compiled.
int64_t Nanos(system_clock::time_point t) { return t.time_since_epoch().count(); }

TEST(TimeFromCivil, EdgesOfTheTimePoint) {
  struct Case {
    CivilTime c;
    std::optional<int64_t> nanos;  // since the epoch; none when out of range
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Nanoseconds count forward even before 1970, so the earliest moment is second -9223372037 plus
  // 145224192 ns. For 2000-02-29 the day count is 11016, and 11016 * 86400 = 951782400 s. With
  // offset 3600, 00:30 on April 12 is 23:30 UTC on April 11, which is 1036 s before 23:47:16. Year
  // 1000 passes the year bound and is refused by the nanosecond range check, while year 1 and the
  // extreme years stop at the bound.
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0, 0}, 0},
      {{1970, 1, 1, 0, 0, 1, 5, 0}, 1'000'000'005},
      {{1969, 12, 31, 23, 59, 59, 0, 0}, -1'000'000'000},
      {{2000, 2, 29, 0, 0, 0, 0, 0}, 951782400LL * 1'000'000'000},
      // The last and first nanoseconds a time point holds, and one past each.
      {{2262, 4, 11, 23, 47, 16, 854775807, 0}, kMax},
      {{2262, 4, 11, 23, 47, 16, 854775808, 0}, std::nullopt},
      {{1677, 9, 21, 0, 12, 43, 145224192, 0}, kMin},
      {{1677, 9, 21, 0, 12, 43, 145224191, 0}, std::nullopt},
      // An offset moves a moment in range out of it, and back.
      {{2262, 4, 11, 23, 0, 0, 0, -3600}, std::nullopt},
      {{2262, 4, 12, 0, 30, 0, 0, 3600}, (9223372036LL - 1036) * 1'000'000'000},
      {{1, 1, 1, 0, 0, 0, 0, 0}, std::nullopt},
      {{1000, 1, 1, 0, 0, 0, 0, 0}, std::nullopt},
      {{1677, 1, 1, 0, 0, 0, 0, 0}, std::nullopt},
      {{2263, 1, 1, 0, 0, 0, 0, 0}, std::nullopt},
      {{9999, 12, 31, 23, 59, 59, 999999999, 0}, std::nullopt},
      {{std::numeric_limits<int64_t>::max(), 1, 1, 0, 0, 0, 0, 0}, std::nullopt},
      {{std::numeric_limits<int64_t>::min(), 1, 1, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.c.year << "-" << tc.c.month << "-" << tc.c.day << " "
                                    << tc.c.hour << ":" << tc.c.minute << ":" << tc.c.second << "."
                                    << tc.c.nanos << " off " << tc.c.offset_seconds);
    auto t = TimeFromCivil(tc.c);
    ASSERT_EQ(t.has_value(), tc.nanos.has_value());
    // Both sides may be empty here, which is a pass with nothing left to compare.
    if (t) {
      EXPECT_EQ(Nanos(*t), *tc.nanos);
    }
  }
}

TEST(TimeFromCivil, AgreesWithChronoInsideTheSpan) {
  using namespace std::chrono;
  // These years lie wholly inside the span, so chrono's sum below cannot overflow. 1700, 1900 and
  // 2100 are century years without a leap day. January and February matter because the day count
  // treats them as the end of the previous year, and day 28 exists in every month.
  for (int y : {1678, 1700, 1900, 1969, 1970, 2024, 2100, 2261}) {
    for (unsigned m : {1u, 2u, 3u, 12u}) {
      const sys_days d{year{y} / month{m} / day{28}};
      auto t = TimeFromCivil({y, static_cast<int>(m), 28, 13, 14, 15, 16, 0});
      ASSERT_TRUE(t.has_value()) << y << "-" << m;
      EXPECT_EQ(*t, system_clock::time_point(d) + hours(13) + minutes(14) + seconds(15) +
                        nanoseconds(16));
    }
  }
}

TEST(TimeFromCivil, RejectsInvalidFields) {
  // Each row breaks one field. 1900 divides by 100 but not by 400, so it has no February 29.
  const CivilTime bad[] = {
      {2023, 2, 29, 0, 0, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0, 0},
      {2024, 0, 1, 0, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0, 0},
      {2024, 1, 1, 0, 0, 60, 0, 0},
      {2024, 1, 1, 0, 0, 0, -1, 0},
      {2024, 1, 1, 0, 0, 0, 1'000'000'000, 0},
  };
  for (const CivilTime& c : bad) {
    EXPECT_FALSE(TimeFromCivil(c).has_value()) << c.year << "-" << c.month << "-" << c.day;
  }
  // 2000 divides by 400, so the same day is valid there.
  EXPECT_TRUE(TimeFromCivil({2000, 2, 29, 0, 0, 0, 0, 0}).has_value());
}

TEST(TimeFromUnix, OverflowGivesNoValue) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 9223372036 s plus 854775807 ns is exactly the largest count, so one more nanosecond or a whole
  // further second must fail.
  EXPECT_EQ(Nanos(*TimeFromUnix(9223372036, 854775807)), kMax);
  EXPECT_FALSE(TimeFromUnix(9223372036, 854775808).has_value());
  EXPECT_FALSE(TimeFromUnix(9223372037).has_value());
  EXPECT_FALSE(TimeFromUnix(kMin).has_value());
  // Both parts are negative here and add up to exactly the smallest count.
  EXPECT_EQ(Nanos(*TimeFromUnix(-9223372036, -854775808)), kMin);

  EXPECT_EQ(Nanos(*TimeFromUnixMillis(1700000000123)), 1700000000123LL * 1'000'000);
  // The largest whole millisecond count either way is 9223372036854; one more, times 1'000'000,
  // passes the 64-bit limit.
  EXPECT_EQ(Nanos(*TimeFromUnixMillis(-9223372036854)), -9223372036854LL * 1'000'000);
  EXPECT_FALSE(TimeFromUnixMillis(9223372036855).has_value());
  EXPECT_FALSE(TimeFromUnixMillis(kMax).has_value());
  EXPECT_FALSE(TimeFromUnixMillis(kMin).has_value());
}

}  // namespace
}  // namespace mv::base
