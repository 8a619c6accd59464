// Checked conversions into the system clock's time point.
//
// `std::chrono::system_clock::time_point` counts nanoseconds in 64 bits, so it holds only the
// moments from 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z. Adding up a
// civil date or a count of seconds or milliseconds with chrono's operators overflows silently
// (undefined behaviour) outside that span. Parsers of outside input (syslog timestamps,
// Kubernetes event times, AMQP enqueued times) convert through these functions, which give no
// value instead, so that the caller can treat the time as unreadable.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace mv::base {

// A civil date and time of day. `offset_seconds` is the zone's offset east of UTC (the time
// written "…+02:00" has 7200), so the moment is the civil time minus the offset.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;      // 1..12
  int day = 1;        // 1..days of the month
  int hour = 0;       // 0..23
  int minute = 0;     // 0..59
  int second = 0;     // 0..59 (a leap second 60 is not accepted)
  int64_t nanos = 0;  // 0..999'999'999
  int64_t offset_seconds = 0;
};

// True when the fields name a real date and time of day (month, day of that month, hour, minute,
// second and nanoseconds in range), whatever the year.
bool ValidCivilTime(const CivilTime& c);

// The moment `c` names, or no value when the fields are not valid or the moment lies outside
// what the time point holds.
std::optional<std::chrono::system_clock::time_point> TimeFromCivil(const CivilTime& c);

// `seconds` and `nanos` after 1970-01-01T00:00:00Z (either may be negative), or no value when
// the sum lies outside what the time point holds.
std::optional<std::chrono::system_clock::time_point> TimeFromUnix(int64_t seconds,
                                                                  int64_t nanos = 0);

// `millis` after 1970-01-01T00:00:00Z, or no value outside what the time point holds.
std::optional<std::chrono::system_clock::time_point> TimeFromUnixMillis(int64_t millis);

}  // namespace mv::base
