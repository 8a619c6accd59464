/*
 * Turns a moment and random draws into one log line. `NewLog` compares the format name with the
 * known ones and hands over to that format's maker. Each maker stamps the line through one of the
 * time functions, which get their wall-clock fields from `Split`, and fills the rest from `fake`
 * and `Shared()`. Three access formats share `AccessLine`, while the simple combined one builds
 * its own line from fixed paths and weighted statuses.
 */
#include "pkg/flog/flog.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/sprintf.h"
#include "pkg/flog/fake.h"
#include "pkg/flog/rand.h"

namespace mv::flog {

namespace {

constexpr std::array<std::string_view, 3> kHTTPVersions = {"HTTP/1.0", "HTTP/1.1", "HTTP/2.0"};
constexpr std::array<std::string_view, 5> kSimplePaths = {
    "/v1/account/balance", "/v1/account/transfer", "/v1/account/history", "/v1/login", "/v1/logout",
};
// Both name tables view string literals, which end in a zero byte; the `%s` of `snprintf` relies
// on that when it is given `.data()`. They are indexed by `tm_mon` (0 is January) and `tm_wday` (0
// is Sunday).
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct Parts {
  std::tm tm{};
  int millis = 0;
};

// The wall-clock fields of the moment in its zone.
Parts Split(const Time& t) {
  using namespace std::chrono;
  // Adding the offset first lets `gmtime_r` produce the wall time of any zone without consulting
  // the process's own. 07:08:09 UTC with an offset of -16200 seconds becomes 02:38:09.
  const auto shifted = t.t + seconds(t.offset_seconds);
  // `floor` rounds down even before 1970, so the milliseconds stay in 0 to 999: a quarter of a
  // second before the epoch gives second -1 and 750 ms, where a plain cast would give -250.
  const auto secs = floor<seconds>(shifted);
  Parts p;
  p.millis = static_cast<int>(duration_cast<milliseconds>(shifted - secs).count());
  const std::time_t tt = system_clock::to_time_t(secs);
  gmtime_r(&tt, &p.tm);
  return p;
}

// "+hhmm", or "+hh:mm" with a colon.
std::string Offset(int offset_seconds, bool colon) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  // Hours and minutes are taken from the magnitude, so that the sign appears once. For -16200 the
  // hours are 16200 / 3600 = 4 and the minutes 270 % 60 = 30, written "-0430". Seconds left over
  // in the offset are dropped.
  const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[64];
  std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, abs / 3600,
                abs / 60 % 60);
  return buf;
}

// The part common to three access formats: address, user, time, request, status and byte count.
// Both byte bounds are included, and `common_time` chooses the month's name over its number.
std::string AccessLine(const Time& t, int64_t min_bytes, int64_t max_bytes, bool common_time) {
  return base::Sprintf("%s - %s [%s] \"%s %s %s\" %d %d", fake::IPv4Address(), RandAuthUserID(),
                       common_time ? CommonLogTime(t) : AccessTime(t), fake::HTTPMethod(),
                       RandResourceURI(), RandHTTPVersion(), fake::HTTPStatusCode(),
                       Shared().IntRange(min_bytes, max_bytes));
}

}  // namespace

Time Time::Local(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The offset is the one in force at `t` itself, not now, so a moment in summer gets summer time
  // even when asked for in winter.
  return {t, static_cast<int>(tm.tm_gmtoff)};
}

std::string_view RandHTTPVersion() {
  return kHTTPVersions[static_cast<size_t>(Shared().Intn(kHTTPVersions.size()))];
}

std::string_view RandSimplePath() {
  return kSimplePaths[static_cast<size_t>(Shared().Intn(kSimplePaths.size()))];
}

int RandSimpleStatus() {
  // 100 slots: 0 -> 500, 1-2 -> 201, 3 -> 206, 4-6 -> 404, 7-8 -> 401, 9 -> 403, else 200.
  const int64_t slot = Shared().Intn(100);
  // The tests must stay in ascending order, as each relies on the earlier ones having returned:
  // `slot <= 2` means 1 or 2 only because 0 is already gone.
  if (slot == 0) return 500;
  if (slot <= 2) return 201;
  if (slot == 3) return 206;
  if (slot <= 6) return 404;
  if (slot <= 8) return 401;
  if (slot == 9) return 403;
  return 200;
}

std::string AccessTime(const Time& t) {
  const Parts p = Split(t);
  char buf[64];
  // `tm_mon` counts from 0 and `tm_year` from 1900, so March 2024 is held as 2 and 124. The blank
  // at the end separates the offset appended below.
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d:%02d:%02d:%02d ", p.tm.tm_mday, p.tm.tm_mon + 1,
                p.tm.tm_year + 1900, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf + Offset(t.offset_seconds, false);
}

std::string CommonLogTime(const Time& t) {
  const Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d ", p.tm.tm_mday,
                kMonths[p.tm.tm_mon].data(), p.tm.tm_year + 1900, p.tm.tm_hour, p.tm.tm_min,
                p.tm.tm_sec);
  return buf + Offset(t.offset_seconds, false);
}

std::string ErrorLogTime(const Time& t) {
  const Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d", kWeekdays[p.tm.tm_wday].data(),
                kMonths[p.tm.tm_mon].data(), p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                p.tm.tm_year + 1900);
  return buf;
}

std::string RFC3164Time(const Time& t) {
  const Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[p.tm.tm_mon].data(), p.tm.tm_mday,
                p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

std::string RFC5424Time(const Time& t) {
  const Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis);
  // RFC 5424 wants "Z" for UTC and "+hh:mm" otherwise.
  return buf + (t.offset_seconds == 0 ? std::string("Z") : Offset(t.offset_seconds, true));
}

std::string RandResourceURI() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const int64_t segments = Shared().IntRange(1, 4);
  for (int64_t i = 0; i < segments; ++i) {
    out.push_back('/');
    // The phrase is made once per segment and lives until the loop ends. Reading it as unsigned
    // char keeps `isalnum` defined and the `kHex` indexes from going negative.
    for (unsigned char c : fake::BuzzPhrase()) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        // Anything else becomes '%' and two hex digits, high half first: '&' is 0x26 and gives
        // "%26".
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
  // Lowers the hex digits along with the words, so '/' ends up as "%2f". "boldly grow ROI & reach"
  // comes out as "/boldly+grow+roi+%26+reach".
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string RandAuthUserID() {
  std::string name = fake::Username();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The coin is tossed after the name is made, so a "-" uses up the name's draws as well.
  if (Shared().Intn(2) == 0) return "-";
  return name;
}

std::string NewApacheCommonLog(const Time& t) { return AccessLine(t, 0, 30000, false); }

std::string NewCommonLogFormat(const Time& t) { return AccessLine(t, 0, 30000, true); }

std::string NewApacheCombinedLog(const Time& t) {
  std::string line = AccessLine(t, 30, 100000, false);
  // The finished line goes in as an argument, not as part of the format, because its escaped path
  // can hold '%' signs.
  return base::Sprintf("%s \"%s\" \"%s\"", line, fake::URL(), fake::UserAgent());
}

std::string NewApacheCombinedSimpleLog(const Time& t) {
  return base::Sprintf("%s - %s [%s] \"%s %s %s\" %d %d \"%s\" \"%s\"", fake::IPv4Address(),
                       RandAuthUserID(), AccessTime(t), fake::HTTPMethod(), RandSimplePath(),
                       RandHTTPVersion(), RandSimpleStatus(), Shared().IntRange(0, 30000),
                       fake::URL(), fake::UserAgent());
}

std::string NewApacheErrorLog(const Time& t) {
  return base::Sprintf("[%s] [%s:%s] [pid %d:tid %d] [client: %s] %s", ErrorLogTime(t),
                       fake::Word(), fake::LogLevel(), Shared().IntRange(1, 10000),
                       Shared().IntRange(1, 10000), fake::IPv4Address(), fake::HackerPhrase());
}

std::string NewRFC3164Log(const Time& t) {
  std::string host = fake::Username();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A syslog priority is facility * 8 + severity, so the top value is 23 * 8 + 7 = 191.
  return base::Sprintf("<%d>%s %s %s[%d]: %s", Shared().IntRange(0, 191), RFC3164Time(t), host,
                       fake::Word(), Shared().IntRange(1, 10000), fake::HackerPhrase());
}

std::string NewRFC5424Log(const Time& t) {
  // The "-" stands where RFC 5424 puts structured data and says there is none.
  return base::Sprintf("<%d>%d %s %s %s %d ID%d %s %s", Shared().IntRange(0, 191),
                       Shared().IntRange(1, 3), RFC5424Time(t), fake::DomainName(), fake::Word(),
                       Shared().IntRange(1, 10000), Shared().IntRange(1, 1000), "-",
                       fake::HackerPhrase());
}

std::string NewLog(std::string_view format, const Time& t) {
  if (format == kApacheCommon) return NewApacheCommonLog(t);
  if (format == kApacheCombined) return NewApacheCombinedLog(t);
  if (format == kApacheCombinedSimple) return NewApacheCombinedSimpleLog(t);
  if (format == kApacheError) return NewApacheErrorLog(t);
  if (format == kRFC3164) return NewRFC3164Log(t);
  if (format == kRFC5424) return NewRFC5424Log(t);
  if (format == kCommonLog) return NewCommonLogFormat(t);
  // The empty text tells the caller that the name is unknown; no maker returns it.
  return {};
}

}  // namespace mv::flog
