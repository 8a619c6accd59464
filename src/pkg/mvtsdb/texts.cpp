/*
 * Turns doubles, times, durations and key parts into texts and reads them back. Floats and times
 * are laid out here digit by digit, while durations and quoting go to the base library. Time texts
 * pass through milliseconds in both directions, so TimeText drops anything finer. Readers return
 * an error, or nothing for a bad key escape, rather than a best guess.
 */
#include "pkg/mvtsdb/texts.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/duration.h"
#include "base/sprintf.h"

namespace mv::mvtsdb {
namespace {

using std::chrono::nanoseconds;

std::string Pad(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

}  // namespace

// Takes the shortest digits and the decimal exponent from the scientific form and lays them out
// again: 1234567.5 arrives as 1.2345675e+06, and its exponent 6 keeps it in exponent form.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and exponent.
  std::string out;
  // Negative zero arrives here as "-0e+00" and keeps its sign, giving "-0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi takes the leading plus that from_chars would refuse: "+06" becomes 6.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp > 5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += Pad(exp < 0 ? -exp : exp, 2);
    return out;
  }
  // For 0.0001 the digits are "1" and the exponent is -4, so three zeros go in between.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The exponent fixes the digits before the point: 100 has digits "1" and exponent 2, so two
  // zeros follow; -3.25 has digits "325" and exponent 0, so it splits after the 3.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

base::Result<double> ParseFloatText(std::string_view text) {
  std::string_view t = text;
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "+Inf" || t == "Inf") return std::numeric_limits<double>::infinity();
  if (t == "-Inf") return -std::numeric_limits<double>::infinity();
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // Checked before the range, so trailing text makes even an overflowing number a syntax error:
  // "1e999x" is invalid syntax, "1e999" is out of range.
  if (t.empty() || res.ec == std::errc::invalid_argument || res.ptr != t.data() + t.size()) {
    return base::Fail("parsing " + Quote(text) + ": invalid syntax");
  }
  if (res.ec == std::errc::result_out_of_range) {
    return base::Fail("parsing " + Quote(text) + ": value out of range");
  }
  return v;
}

std::string TimeText(TimePoint t) {
  using namespace std::chrono;
  // In milliseconds from the start: the day a time of the first or last day of the time point's
  // range falls on lies outside that range in nanoseconds.
  const sys_time<milliseconds> at = floor<milliseconds>(t);
  // Floor, not truncation, keeps the rest of the day non-negative: one millisecond before 1970 is
  // 1969-12-31 plus 86'399'999 ms.
  const sys_days day = floor<days>(at);
  const year_month_day ymd(day);
  const int64_t ms = (at - day).count();
  std::string out = Pad(static_cast<int>(ymd.year()), 4);
  out += '-' + Pad(static_cast<unsigned>(ymd.month()), 2);
  out += '-' + Pad(static_cast<unsigned>(ymd.day()), 2);
  out += 'T' + Pad(ms / 3'600'000, 2);
  out += ':' + Pad(ms / 60'000 % 60, 2);
  out += ':' + Pad(ms / 1000 % 60, 2);
  out += '.' + Pad(ms % 1000, 3);
  out += 'Z';
  return out;
}

base::Result<TimePoint> ParseTimeText(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return base::Fail("parsing time " + Quote(s) + " as \"2006-01-02T15:04:05.000Z\": bad layout");
  };
  // A d stands for one digit, anything else for itself. Passing this check is what lets num below
  // subtract '0' without looking.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (s.size() != kShape.size()) return bad();
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return bad();
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  year_month_day ymd{year(num(0, 4)), month(num(5, 2)), day(num(8, 2))};
  int h = num(11, 2), m = num(14, 2), sec = num(17, 2), ms = num(20, 3);
  // The shape lets through 2023-02-29 and 24:00, which are refused here, as is a leap second.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // Summed in milliseconds, which hold every year of the layout; the time point holds only the
  // years 1677 to 2262.
  const sys_time<milliseconds> at =
      sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(ms);
  int64_t count = 0;
  if (__builtin_mul_overflow(at.time_since_epoch().count(), int64_t{1'000'000}, &count)) {
    return base::Fail("parsing time " + Quote(s) + ": year out of range");
  }
  return TimePoint(nanoseconds(count));
}

std::string TimeString(TimePoint t) {
  using namespace std::chrono;
  // Whole seconds and the nanoseconds past them, split without leaving the 64-bit range (the
  // earliest time point's second starts before it).
  const int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t whole = count / 1'000'000'000;
  int64_t frac = count % 1'000'000'000;
  // Division truncates toward zero, so one nanosecond before 1970 gives 0 and -1, turned here into
  // -1 s and 999'999'999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    whole -= 1;
  }
  const sys_seconds at{seconds(whole)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd(day);
  const int64_t secs = (at - day).count();
  std::string out = Pad(static_cast<int>(ymd.year()), 4) + '-' +
                    Pad(static_cast<unsigned>(ymd.month()), 2) + '-' +
                    Pad(static_cast<unsigned>(ymd.day()), 2) + ' ' + Pad(secs / 3600, 2) + ':' +
                    Pad(secs / 60 % 60, 2) + ':' + Pad(secs % 60, 2);
  if (frac != 0) {
    std::string f = Pad(frac, 9);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out + " +0000 UTC";
}

std::string DurationText(nanoseconds d) { return base::FormatDuration(d); }

base::Result<nanoseconds> ParseDurationText(std::string_view text) {
  return base::ParseDuration(text);
}

std::string Quote(std::string_view s) { return base::Sprintf("%q", s); }

// The percent sign must be escaped as well: without that, the text "a%2Eb" would read back as
// "a.b".
std::string EscapeKeyPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '.') {
      out += "%2E";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts just the two escapes that EscapeKeyPart writes, in upper case, so "%2e" and "%41" give
// none.
std::optional<std::string> UnescapeKeyPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    std::string_view esc = s.substr(i, 3);
    if (esc == "%2E") {
      out += '.';
    } else if (esc == "%25") {
      out += '%';
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

}  // namespace mv::mvtsdb
