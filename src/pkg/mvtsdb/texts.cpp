#include "pkg/mvtsdb/texts.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace mv::mvtsdb {
namespace {

using std::chrono::nanoseconds;

std::string Pad(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

}  // namespace

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and exponent.
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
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
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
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
  auto day = floor<days>(t);
  year_month_day ymd(day);
  auto ms = floor<milliseconds>(t - day).count();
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
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  return TimePoint(sys_days(ymd)) + hours(h) + minutes(m) + seconds(sec) + milliseconds(ms);
}

std::string TimeString(TimePoint t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd(day);
  auto ns = duration_cast<nanoseconds>(t - day).count();
  int64_t secs = ns / 1'000'000'000;
  std::string out = Pad(static_cast<int>(ymd.year()), 4) + '-' +
                    Pad(static_cast<unsigned>(ymd.month()), 2) + '-' +
                    Pad(static_cast<unsigned>(ymd.day()), 2) + ' ' + Pad(secs / 3600, 2) + ':' +
                    Pad(secs / 60 % 60, 2) + ':' + Pad(secs % 60, 2);
  int64_t frac = ns % 1'000'000'000;
  if (frac != 0) {
    std::string f = Pad(frac, 9);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out + " +0000 UTC";
}

std::string DurationText(nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Writes u / 10^prec with the fraction's trailing zeros dropped.
  auto frac = [](uint64_t x, int prec) {
    std::string whole = std::to_string(x / static_cast<uint64_t>(std::pow(10, prec)));
    std::string f = Pad(static_cast<int64_t>(x % static_cast<uint64_t>(std::pow(10, prec))), prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? whole : whole + "." + f;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t rest = u % 1'000'000'000ULL;
    std::string s = frac((secs % 60) * 1'000'000'000ULL + rest, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      if (mins >= 60) s = std::to_string(mins / 60) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

base::Result<nanoseconds> ParseDurationText(std::string_view text) {
  auto bad = [&] { return base::Fail("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return bad();
  // Accumulated in unsigned nanoseconds with overflow checks.
  unsigned __int128 total = 0;
  while (!s.empty()) {
    size_t i = 0;
    unsigned __int128 whole = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > (static_cast<unsigned __int128>(1) << 64)) return bad();
      ++i;
    }
    bool had_whole = i > 0;
    unsigned __int128 fnum = 0, fden = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (fden < static_cast<unsigned __int128>(1e18)) {
          fnum = fnum * 10 + static_cast<unsigned>(s[i] - '0');
          fden *= 10;
        }
        had_frac = true;
        ++i;
      }
    }
    if (!had_whole && !had_frac) return bad();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    uint64_t scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      scale = 1000;
    } else if (unit == "ms") {
      scale = 1'000'000;
    } else if (unit == "s") {
      scale = 1'000'000'000ULL;
    } else if (unit == "m") {
      scale = 60'000'000'000ULL;
    } else if (unit == "h") {
      scale = 3'600'000'000'000ULL;
    } else if (unit.empty()) {
      return base::Fail("time: missing unit in duration " + Quote(text));
    } else {
      return base::Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(text));
    }
    total += whole * scale + fnum * scale / fden;
    if (total > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) {
      return bad();
    }
    s.remove_prefix(u);
  }
  if (!neg && total > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    return bad();
  }
  int64_t v = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(total))
                  : static_cast<int64_t>(static_cast<uint64_t>(total));
  return nanoseconds(v);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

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
