/*
 * Turns the text of one syslog record into a Parts value, and a Parts value into a line of
 * key:value pairs. ParseRecord asks IsRFC5424 which format to read and calls that parser. Both
 * parsers walk the record from left to right with an offset, pos, which small helpers move past
 * what they have read. A helper reports failure by its return value, and the parser then decides
 * which parts to give back. The functions keep no state between calls; the time of receipt comes
 * in as now.
 */
#include "internal/input/net/syslog.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/sprintf.h"
#include "base/timeconv.h"

namespace mv::input::net {

namespace {

using Clock = std::chrono::system_clock;

// Facility 23 with severity 7, the highest pair: 23 * 8 + 7 = 191.
constexpr int kMaxPri = 191;
// The parts a record without a readable PRI gets: user-level, notice.
constexpr int kDefaultPri = 13;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `s[*pos]`.
bool Digits(std::string_view s, size_t* pos, size_t n, int* out) {
  // Checking the length first lets the loop index without a test per byte. On failure both *pos
  // and *out keep their old values.
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[*pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

bool ValidDate(int y, int m, int d) {
  using namespace std::chrono;
  // ok() knows month lengths and leap years and refuses month 0 and day 0, so 29 February passes
  // in 2024 but not in 2026.
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}
      .ok();
}

// The moment of a valid date and time, or none when it lies outside what the time point holds
// (before 1677-09-21 or after 2262-04-11).
std::optional<Clock::time_point> MakeTime(int y, int mo, int d, int h, int mi, int s, int64_t nanos,
                                          int offset_seconds) {
  return base::TimeFromCivil({y, mo, d, h, mi, s, nanos, offset_seconds});
}

// How a timestamp read: not at all, well, or well written but outside what the time point
// holds (a year such as 1000 or 9999), which callers treat as a time of receipt.
enum class TimeRead { kUnreadable, kOk, kOutOfRange };

// RFC 3339 with seconds and a zone, the whole of `s`.
TimeRead ParseRFC3339(std::string_view s, SyslogTime* out) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, &pos, 4, &y) || !Expect(s, &pos, '-') || !Digits(s, &pos, 2, &mo) ||
      !Expect(s, &pos, '-') || !Digits(s, &pos, 2, &d)) {
    return TimeRead::kUnreadable;
  }
  // RFC 3339 allows the "T" and the "Z" in lower case. A blank between date and time is refused.
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return TimeRead::kUnreadable;
  ++pos;
  if (!Digits(s, &pos, 2, &h) || !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &mi) ||
      !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &sec)) {
    return TimeRead::kUnreadable;
  }
  // Seconds stop at 59, so a leap second written as 23:59:60 makes the timestamp unreadable.
  if (mo < 1 || mo > 12 || !ValidDate(y, mo, d) || h > 23 || mi > 59 || sec > 59) {
    return TimeRead::kUnreadable;
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The weight of the first fraction digit in nanoseconds. ".003" adds 0, 0 and 3 * 1000000,
    // giving 3000000. Digits after the ninth are consumed but not added, so longer fractions are
    // cut off, not rounded.
    int64_t scale = 100000000;
    size_t n = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
      if (n < 9) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    // A dot with no digit after it is malformed.
    if (n == 0) return TimeRead::kUnreadable;
  }
  if (pos >= s.size()) return TimeRead::kUnreadable;
  SyslogTime t;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
    t.zone = SyslogTime::Zone::kUTC;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(s, &pos, 2, &oh) || !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &om) || oh > 23 ||
        om > 59) {
      return TimeRead::kUnreadable;
    }
    t.zone = SyslogTime::Zone::kFixed;
    // "-07:00" gives -1 * (7 * 3600 + 0) = -25200 seconds; the sign covers the minutes as well as
    // the hours.
    t.offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return TimeRead::kUnreadable;
  }
  // Trailing bytes, as in "...15Zx", make the whole token unreadable.
  if (pos != s.size()) return TimeRead::kUnreadable;
  auto time = MakeTime(y, mo, d, h, mi, sec, nanos, t.offset_seconds);
  // *out is written just on kOk, so for kOutOfRange the caller has to supply a time itself.
  if (!time) return TimeRead::kOutOfRange;
  t.time = *time;
  *out = t;
  return TimeRead::kOk;
}

// "<" 1 to 3 digits ">" with a value of at most 191; `*pos` ends after ">".
bool ParsePri(std::string_view s, size_t* pos, int* pri) {
  // Works on a copy of the offset, so a failed read leaves *pos at the "<" and the caller can
  // still use the text from there.
  size_t p = *pos;
  if (!Expect(s, &p, '<')) return false;
  int v = 0;
  size_t n = 0;
  // Stopping after three digits keeps v small; a fourth digit then fails the test for ">". Leading
  // zeros within the three are accepted, so "<034>" reads as 34.
  while (p < s.size() && IsDigit(s[p]) && n < 3) {
    v = v * 10 + (s[p] - '0');
    ++p;
    ++n;
  }
  if (n == 0 || !Expect(s, &p, '>') || v > kMaxPri) return false;
  *pos = p;
  *pri = v;
  return true;
}

// Keeps the three numbers consistent: 165 gives facility 165 / 8 = 20 and severity 165 % 8 = 5.
void SetPri(Parts* p, int pri) {
  p->priority = pri;
  p->facility = pri / 8;
  p->severity = pri % 8;
}

// The bytes up to the next blank (or the end); `*pos` ends on the blank.
std::string_view Token(std::string_view s, size_t* pos) {
  // *pos may equal the size, which yields an empty token, but must not exceed it, or substr
  // throws.
  const size_t start = *pos;
  const size_t sp = s.find(' ', start);
  *pos = sp == std::string_view::npos ? s.size() : sp;
  return s.substr(start, *pos - start);
}

// One header field of RFC 5424 followed by its blank.
bool Field(std::string_view s, size_t* pos, std::string* out) {
  std::string_view tok = Token(s, pos);
  // An empty token means two blanks in a row or the end of the record. The blank is required too,
  // so a record that stops right after a field fails here.
  if (tok.empty() || !Expect(s, pos, ' ')) return false;
  out->assign(tok);
  return true;
}

// One SD-ELEMENT at `*pos` (which holds "["): SD-ID, then blank-separated PARAM-NAME="VALUE"
// pairs whose values escape '"', '\' and ']' with a backslash.
bool SDElement(std::string_view s, size_t* pos) {
  size_t p = *pos + 1;
  // Moves p over one SD-ID or PARAM-NAME: printable ASCII without "=", blank, "]" or a double
  // quote. False when there is no such byte at p.
  auto name = [&] {
    const size_t start = p;
    while (p < s.size() && s[p] != '=' && s[p] != ' ' && s[p] != ']' && s[p] != '"' &&
           static_cast<unsigned char>(s[p]) > 32 && static_cast<unsigned char>(s[p]) < 127) {
      ++p;
    }
    return p > start;
  };
  if (!name()) return false;
  while (p < s.size() && s[p] == ' ') {
    ++p;
    // The value loop below steps over a backslash and the byte after it together, so an escaped
    // quote does not end the value. If the record ends on a backslash, p lands one past the size,
    // and Expect reports that as a failure.
    if (!name() || !Expect(s, &p, '=') || !Expect(s, &p, '"')) return false;
    while (p < s.size() && s[p] != '"') p += s[p] == '\\' ? 2 : 1;
    if (!Expect(s, &p, '"')) return false;
  }
  if (!Expect(s, &p, ']')) return false;
  *pos = p;
  return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss" with the day padded by a blank (or a zero), in the year of `now`, UTC.
TimeRead ParseBSDTime(std::string_view s, size_t* pos, Clock::time_point now, SyslogTime* out) {
  size_t p = *pos;
  // "Jan  5 01:02:03" is 15 bytes long; with that many present, the direct reads of s[p + 3] and
  // of the first day byte stay in bounds.
  if (p + 15 > s.size()) return TimeRead::kUnreadable;
  int mo = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    // The match is exact in case, so "jan" is not a month.
    if (s.substr(p, 3) == kMonths[i]) mo = static_cast<int>(i) + 1;
  }
  if (mo == 0 || s[p + 3] != ' ') return TimeRead::kUnreadable;
  p += 4;
  int d;
  // A blank here is the padding of a one-digit day: "Jan  5" has two blanks. "Jan 5" with a single
  // blank goes to the two-digit branch and fails.
  if (s[p] == ' ') {
    ++p;
    if (!Digits(s, &p, 1, &d)) return TimeRead::kUnreadable;
  } else if (!Digits(s, &p, 2, &d)) {
    return TimeRead::kUnreadable;
  }
  int h, mi, sec;
  if (!Expect(s, &p, ' ') || !Digits(s, &p, 2, &h) || !Expect(s, &p, ':') ||
      !Digits(s, &p, 2, &mi) || !Expect(s, &p, ':') || !Digits(s, &p, 2, &sec)) {
    return TimeRead::kUnreadable;
  }
  using namespace std::chrono;
  const int y = static_cast<int>(year_month_day{floor<days>(now)}.year());
  // The date is checked against the year of receipt, so "Feb 29" is unreadable in a year that is
  // not a leap year.
  if (!ValidDate(y, mo, d) || h > 23 || mi > 59 || sec > 59) return TimeRead::kUnreadable;
  // The time has to end at a blank or at the end of the record. Past this check *pos moves even if
  // the time turns out to be out of range, which lets the caller go on to the hostname.
  if (p < s.size() && s[p] != ' ') return TimeRead::kUnreadable;
  *pos = p;
  auto time = MakeTime(y, mo, d, h, mi, sec, 0, 0);
  if (!time) return TimeRead::kOutOfRange;
  out->zone = SyslogTime::Zone::kUTC;
  out->offset_seconds = 0;
  out->time = *time;
  return TimeRead::kOk;
}

SyslogTime ReceiptTime(Clock::time_point now) {
  SyslogTime t;
  t.zone = SyslogTime::Zone::kLocal;
  // Rounds to the nearest second, so the result can lie up to half a second after now.
  t.time = std::chrono::round<std::chrono::seconds>(now);
  return t;
}

// TAG ":" or TAG "[" PID "]" ":" at the start of the message; without either, all is content.
void TagAndContent(std::string_view msg, Parts* p) {
  size_t i = 0;
  while (i < msg.size() && msg[i] != ':' && msg[i] != '[' && msg[i] != ' ') ++i;
  // A blank before any ":" or "[" means there is no tag: "just some text" stops after "just" and
  // is kept whole.
  if (i == 0 || i == msg.size() || msg[i] == ' ') {
    p->content.assign(msg);
    return;
  }
  size_t rest = i;
  if (msg[i] == '[') {
    // For "su[12]: hi there", i is 2 and close is 5, so rest goes from 6 past the colon and the
    // blank to 8. The tag is "su", the content "hi there", and the PID is not kept.
    const size_t close = msg.find(']', i);
    if (close == std::string_view::npos) {
      p->content.assign(msg);
      return;
    }
    rest = close + 1;
  }
  if (rest < msg.size() && msg[rest] == ':') ++rest;
  // Takes off a single blank; further ones stay in the content.
  if (rest < msg.size() && msg[rest] == ' ') ++rest;
  p->tag.assign(msg.substr(0, i));
  p->content.assign(msg.substr(rest));
}

void AppendInt(std::string* out, int v) {
  char buf[16];
  // 16 bytes hold the longest 32-bit int, 11 characters with its sign, so the error code needs no
  // check.
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr);
}

}  // namespace

bool IsRFC5424(std::string_view r) {
  const size_t sp = r.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  std::string_view head = r.substr(0, sp);
  if (head[0] == '+' || head[0] == '-') head.remove_prefix(1);
  bool number = !head.empty();
  for (char c : head) number = number && IsDigit(c);
  if (number) return false;
  if (r[0] != '<') return false;
  const size_t gt = r.find('>');
  // Exactly one byte may stand between the first ">" and the first blank. "<34>1 x" has gt 3 and
  // sp 5 and passes; "<34>12 x" has sp 6 and does not. The PRI itself is not examined here but in
  // ParsePri.
  if (gt == std::string_view::npos || gt >= sp || sp != gt + 2) return false;
  return IsDigit(r[gt + 1]);
}

Parts ParseRFC5424(std::string_view r, Clock::time_point now) {
  // Returned as it is for an unreadable header, with just the format flag set.
  Parts p;
  p.rfc5424 = true;
  size_t pos = 0;
  int pri;
  if (!ParsePri(r, &pos, &pri)) return p;
  int version = 0;
  size_t n = 0;
  while (pos < r.size() && IsDigit(r[pos]) && n < 3) {
    version = version * 10 + (r[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0 || version == 0 || !Expect(r, &pos, ' ')) return p;
  std::string_view ts = Token(r, &pos);
  SyslogTime time;
  // "-" leaves time at its default, zone kZero.
  if (ts != "-") {
    switch (ParseRFC3339(ts, &time)) {
      case TimeRead::kUnreadable:
        return p;
      case TimeRead::kOutOfRange:
        time = ReceiptTime(now);
        break;
      case TimeRead::kOk:
        break;
    }
  }
  if (!Expect(r, &pos, ' ')) return p;
  // Header fields gather in a second value, so a failure halfway returns p without the fields
  // already read.
  Parts h;
  h.rfc5424 = true;
  if (!Field(r, &pos, &h.hostname) || !Field(r, &pos, &h.app_name) || !Field(r, &pos, &h.proc_id) ||
      !Field(r, &pos, &h.msg_id)) {
    return p;
  }
  SetPri(&h, pri);
  h.version = version;
  h.timestamp = time;

  // Structured data is checked but handed on as raw text, from here to where the check ends,
  // escapes included.
  const size_t sd_start = pos;
  if (pos < r.size() && r[pos] == '-') {
    ++pos;
  } else if (pos < r.size() && r[pos] == '[') {
    while (pos < r.size() && r[pos] == '[') {
      // From here on a failure returns h, which already has the complete header.
      if (!SDElement(r, &pos)) return h;
    }
  } else {
    return h;
  }
  if (pos < r.size() && r[pos] != ' ') return h;
  h.structured_data.assign(r.substr(sd_start, pos - sd_start));
  if (pos < r.size()) {
    std::string_view msg = r.substr(pos + 1);
    // The UTF-8 byte-order mark announces the encoding and is not part of the text.
    if (msg.starts_with("\xEF\xBB\xBF")) msg.remove_prefix(3);
    h.message.assign(msg);
  }
  return h;
}

Parts ParseRFC3164(std::string_view r, Clock::time_point now) {
  Parts p;
  size_t pos = 0;
  int pri;
  if (!ParsePri(r, &pos, &pri)) {
    SetPri(&p, kDefaultPri);
    p.timestamp = ReceiptTime(now);
    p.content.assign(r);
    return p;
  }
  SetPri(&p, pri);
  SyslogTime t;
  TimeRead read = ParseBSDTime(r, &pos, now, &t);
  // ParseBSDTime leaves pos alone when it cannot read the time, so the RFC 3339 attempt starts at
  // the same byte. The token is measured with end, and pos follows just when it was a timestamp;
  // otherwise the token stays in the content.
  if (read == TimeRead::kUnreadable) {
    size_t end = pos;
    std::string_view tok = Token(r, &end);
    read = ParseRFC3339(tok, &t);
    if (read != TimeRead::kUnreadable) pos = end;
  }
  if (read == TimeRead::kUnreadable) {
    p.timestamp = ReceiptTime(now);
    p.content.assign(r.substr(pos));
    return p;
  }
  p.timestamp = read == TimeRead::kOk ? t : ReceiptTime(now);
  if (pos < r.size()) ++pos;  // the blank after the time
  p.hostname.assign(Token(r, &pos));
  // The test keeps pos within the record, so substr below yields an empty message for a record
  // that ends after the hostname.
  if (pos < r.size()) ++pos;
  TagAndContent(r.substr(pos), &p);
  return p;
}

Parts ParseRecord(std::string_view record, Clock::time_point now) {
  return IsRFC5424(record) ? ParseRFC5424(record, now) : ParseRFC3164(record, now);
}

void AppendSyslogTime(const SyslogTime& t, std::string* out) {
  switch (t.zone) {
    case SyslogTime::Zone::kZero:
      // No time is passed on as the default time point, whatever t.time holds.
      base::AppendTimeOffset(out, Clock::time_point{}, 0, "UTC");
      return;
    case SyslogTime::Zone::kUTC:
      base::AppendTimeOffset(out, t.time, 0, "UTC");
      return;
    case SyslogTime::Zone::kLocal:
      out->append(base::FormatTime(t.time));
      return;
    case SyslogTime::Zone::kFixed:
      // No zone name is given here, unlike in the UTC cases; the offset serves as the name.
      base::AppendTimeOffset(out, t.time, t.offset_seconds);
      return;
  }
}

std::string FormatSyslogTime(const SyslogTime& t) {
  std::string out;
  AppendSyslogTime(t, &out);
  return out;
}

// Appends to what *out already holds. The version, proc_id, msg_id and tls_peer parts are not
// printed.
void AppendLine(const Parts& p, std::string* out) {
  out->append("timestamp:");
  AppendSyslogTime(p.timestamp, out);
  out->append(" hostname:");
  out->append(p.hostname);
  if (p.rfc5424) {
    out->append(" client:");
    out->append(p.client);
  }
  out->append(" facility:");
  AppendInt(out, p.facility);
  out->append(" priority:");
  AppendInt(out, p.priority);
  out->append(" severity:");
  AppendInt(out, p.severity);
  if (p.rfc5424) {
    out->append(" app_name:");
    out->append(p.app_name);
    out->append(" message:");
    out->append(p.message);
    out->append(" structured_data:");
    out->append(p.structured_data);
  } else {
    out->append(" tag:");
    out->append(p.tag);
    out->append(" content:");
    out->append(p.content);
  }
  out->push_back('\n');
}

}  // namespace mv::input::net
