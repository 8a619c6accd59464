// Synthetic log lines: one line of a named format (Apache access and error logs, the common log
// format, syslog lines of RFC 3164 and RFC 5424), stamped with a given time and filled with fake
// data.
//
// The demo tailer asks for "apache_combined_simple" lines and builds its server-error lines with
// `RandAuthUserID`. Every random value comes from the shared generator (rand.h).
//
// Thread-safety: the makers keep no state; call them from any number of tasks at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mv::flog {

// A moment as seen in one zone: the lines write the wall time of that zone and its offset.
struct Time {
  std::chrono::system_clock::time_point t;
  int offset_seconds = 0;  // east of UTC

  static Time UTC(std::chrono::system_clock::time_point t) { return {t, 0}; }
  // The moment in the process's local zone.
  static Time Local(std::chrono::system_clock::time_point t);
};

inline constexpr std::string_view kApacheCommon = "apache_common";
inline constexpr std::string_view kApacheCombined = "apache_combined";
inline constexpr std::string_view kApacheCombinedSimple = "apache_combined_simple";
inline constexpr std::string_view kApacheError = "apache_error";
inline constexpr std::string_view kRFC3164 = "rfc3164";
inline constexpr std::string_view kRFC5424 = "rfc5424";
inline constexpr std::string_view kCommonLog = "common_log";

// One line of the format named exactly (case included), without a line feed; the empty text for
// any other name.
std::string NewLog(std::string_view format, const Time& t);

std::string NewApacheCommonLog(const Time& t);
std::string NewApacheCombinedLog(const Time& t);
std::string NewApacheCombinedSimpleLog(const Time& t);
std::string NewApacheErrorLog(const Time& t);
std::string NewRFC3164Log(const Time& t);
std::string NewRFC5424Log(const Time& t);
std::string NewCommonLogFormat(const Time& t);

// One to four "/" segments of escaped buzz phrases, all in lower case.
std::string RandResourceURI();
// "-" or a lower-case user name, each half the time.
std::string RandAuthUserID();

// The request paths and status slots of "apache_combined_simple", the HTTP versions of every
// access format.
std::string_view RandSimplePath();
int RandSimpleStatus();
std::string_view RandHTTPVersion();

// Time forms: "02/01/2006:15:04:05 -0700" (month as a number), "02/Jan/2006:15:04:05 -0700",
// "Mon Jan 02 15:04:05 2006", "Jan _2 15:04:05", "2006-01-02T15:04:05.000Z07:00".
std::string AccessTime(const Time& t);
std::string CommonLogTime(const Time& t);
std::string ErrorLogTime(const Time& t);
std::string RFC3164Time(const Time& t);
std::string RFC5424Time(const Time& t);

}  // namespace mv::flog
