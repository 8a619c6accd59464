#include "pkg/exp/local_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace mv::exp {
namespace {

std::chrono::system_clock::time_point At(int64_t secs, int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
}

// The text each time has always had, made the plain way: a local-time conversion and formats.
std::string Reference(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  time_t secs = std::chrono::floor<std::chrono::seconds>(ns).count();
  const long frac = static_cast<long>(ns.count() - int64_t{secs} * 1000000000);
  tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  std::string text(buf, strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm));
  if (frac != 0) {
    std::snprintf(buf, sizeof(buf), ".%09ld", frac);
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  const long off = tm.tm_gmtoff, a = off < 0 ? -off : off;
  if (off == 0) {
    text += 'Z';
  } else {
    std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    text += buf;
  }
  return text;
}

// One writer converts a page's worth of times: the same second again and again, with other
// seconds between that share its place among the seconds kept, on both sides of second
// boundaries (before 1970 too), across a change of summer time and at the ends of the clock's
// range, in zones east and west of UTC, with offsets of part of an hour, and with summer time.
// Every text is the one the time has always had; each zone's writer is made after the zone is set.
TEST(LocalTimeTextTest, WritesWhatTheLocalTimeHasAlwaysBeen) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz == nullptr ? "" : old_tz;
  const int64_t base = 1797532278;  // 2026-12-17T18:31:18Z
  // 2026-03-29T01:00:00Z: central Europe moves to summer time.
  const int64_t spring = 1774746000;
  std::vector<std::chrono::system_clock::time_point> times;
  for (int64_t s : {base, base + 8, base - 8, base + 1, base, base + 16, base}) {
    for (int64_t ns : {0, 1, 999999999, 500000000, 120000000, -1}) times.push_back(At(s, ns));
  }
  for (int64_t s : {spring - 1, spring, spring + 8, spring - 1, spring + 3600}) {
    for (int64_t ns : {0, 999999999, 1, -1}) times.push_back(At(s, ns));
  }
  // The clock's nanoseconds reach from 1677 to 2262.
  for (int64_t s : {int64_t{0}, int64_t{-1}, int64_t{-8}, int64_t{7}, int64_t{-9223372035},
                    int64_t{9223372035}}) {
    for (int64_t ns : {0, 1, -1, 999999999}) times.push_back(At(s, ns));
  }
  for (const char* tz : {"UTC0", "XST-5:30", "YST3:30", "ZST-14", "CET-1CEST,M3.5.0,M10.5.0/3",
                         "NST3:30NDT,M3.2.0,M11.1.0"}) {
    setenv("TZ", tz, 1);
    tzset();
    LocalTimeText writer;
    for (const auto& t : times) {
      char buf[LocalTimeText::kMaxSize];
      const std::string got(buf, writer.Write(t, buf));
      ASSERT_EQ(got, Reference(t)) << tz << " at " << t.time_since_epoch().count();
    }
  }
  if (old_tz == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

}  // namespace
}  // namespace mv::exp
