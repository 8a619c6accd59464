#include "base/timeconv.h"

#include <limits>

namespace mv::base {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), for any year whose day count
// fits comfortably in 64 bits; the caller bounds the year first.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool ValidCivilTime(const CivilTime& c) {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= DaysInMonth(c.year, c.month) &&
         c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59 && c.second >= 0 &&
         c.second <= 59 && c.nanos >= 0 && c.nanos < kNanosPerSecond;
}

std::optional<TimePoint> TimeFromCivil(const CivilTime& c) {
  if (!ValidCivilTime(c)) return std::nullopt;
  // Far outside the span a TimePoint holds (about ±292 years around 1970); bounding the year
  // here keeps the day and second arithmetic below free of overflow.
  if (c.year < 1000 || c.year > 3000) return std::nullopt;
  if (c.offset_seconds < -7 * 86400 || c.offset_seconds > 7 * 86400) return std::nullopt;
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  const int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - c.offset_seconds;
  return TimeFromUnix(secs, c.nanos);
}

std::optional<TimePoint> TimeFromUnix(int64_t seconds, int64_t nanos) {
  // In 128 bits the product and sum cannot overflow; only the result's range needs a check.
  const __int128 ns = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  // TimePoint counts nanoseconds on this platform; a coarser one would need a checked cast.
  static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
  return TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

std::optional<TimePoint> TimeFromUnixMillis(int64_t millis) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(millis, int64_t{1'000'000}, &ns)) return std::nullopt;
  return TimePoint(std::chrono::nanoseconds(ns));
}

}  // namespace mv::base
