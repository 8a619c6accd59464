#include "pkg/exp/local_time.h"

#include <cstring>
#include <ctime>
#include <utility>

namespace mv::exp {
namespace {

// Writes `v` as `width` digits, zeros in front; returns the end.
char* Digits(char* p, long v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}

}  // namespace

void LocalTimeText::Convert(int64_t secs, Second& s) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char* p = s.date;
  const long year = long{tm.tm_year} + 1900;
  if (year < 1000 || year > 9999) {
    p += std::strftime(p, sizeof(s.date), "%Y", &tm);  // as "%Y" writes it
  } else {
    p = Digits(p, year, 4);
  }
  for (const auto& [sep, v] :
       {std::pair{'-', tm.tm_mon + 1}, std::pair{'-', tm.tm_mday}, std::pair{'T', tm.tm_hour},
        std::pair{':', tm.tm_min}, std::pair{':', tm.tm_sec}}) {
    *p++ = sep;
    p = Digits(p, v, 2);
  }
  s.date_size = static_cast<uint8_t>(p - s.date);
  const long off = tm.tm_gmtoff;
  p = s.zone;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    *p++ = off < 0 ? '-' : '+';
    p = Digits(p, a / 3600, 2);
    *p++ = ':';
    p = Digits(p, (a % 3600) / 60, 2);
  }
  s.zone_size = static_cast<uint8_t>(p - s.zone);
  s.secs = secs;
  s.known = true;
}

size_t LocalTimeText::Write(std::chrono::system_clock::time_point t, char* buf) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ns).count();
  long frac = static_cast<long>(ns.count() - secs * 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Second& s = seconds_[static_cast<uint64_t>(secs) % kSeconds];
  if (!s.known || s.secs != secs) Convert(secs, s);
  // Whole arrays: copies of a known size, without a call; `buf` holds the longest text and more.
  static_assert(sizeof(s.date) + 10 + sizeof(s.zone) <= kMaxSize);
  std::memcpy(buf, s.date, sizeof(s.date));
  char* p = buf + s.date_size;
  if (frac != 0) {
    // Two digits at a time, then the zeros at the end dropped, two and one at a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    *p++ = '.';
    uint32_t rest = static_cast<uint32_t>(frac);
    p[8] = static_cast<char>('0' + rest % 10);
    rest /= 10;
    for (int i = 6; i >= 0; i -= 2, rest /= 100) std::memcpy(p + i, kPairs + 2 * (rest % 100), 2);
    p += 9;
    while (p[-1] == '0') --p;
  }
  std::memcpy(p, s.zone, sizeof(s.zone));
  return static_cast<size_t>(p + s.zone_size - buf);
}

}  // namespace mv::exp
