/*
 * Checks detection, both parsers and the printed line, mostly by comparing whole lines. A record
 * goes through Line, which parses it with the fixed receipt time kNow, fills in a client address
 * and prints the parts. The fixture pins the local time zone, because a record without a usable
 * time prints its time of receipt in that zone. Further tests probe the two ends of the time
 * point's span and call IsRFC5424 directly.
 */
#include "internal/input/net/syslog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace mv::input::net {
namespace {

using namespace std::chrono;

// TZ belongs to the whole process, so the fixture saves it before each test and puts it back
// afterwards; other tests in the same binary then see their own zone.
class SyslogParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copies the text, because the pointer from getenv may no longer be valid once setenv changes
    // the variable.
    old_tz_ = tz ? tz : "";
    // Tells an unset TZ from an empty one, which old_tz_ alone cannot do.
    had_tz_ = tz != nullptr;
    // A local zone away from UTC, so the time of receipt shows which zone it is in.
    setenv("TZ", "<+0100>-1", 1);
    // Makes the C library read TZ again. In a POSIX zone string the number is what is added to
    // local time to reach UTC, so "-1" puts the zone one hour ahead of UTC, and the text in angle
    // brackets is its name.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      // TZ was not set before the test, so it is removed rather than set to an empty string.
      unsetenv("TZ");
    }
    tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

// 2026-03-04 05:06:07.6 UTC: rounds up to 06:06:08 in the local zone.
const system_clock::time_point kNow = sys_days{2026y / 3 / 4} + 5h + 6min + 7s + 600ms;
// One "+0100" is the offset and the other the zone's name, which SetUp chose to look the same.
constexpr const char* kReceipt = "2026-03-04 06:06:08 +0100 +0100";

// The client is set for both formats, so a line without "client:" shows that AppendLine leaves it
// out for RFC 3164 and not that it was missing.
std::string Line(std::string_view record) {
  Parts p = ParseRecord(record, kNow);
  p.client = "10.0.0.5:51000";
  std::string out;
  AppendLine(p, &out);
  return out;
}

TEST_F(SyslogParseTest, DetectsAndParsesRecords) {
  // A std::string, so that the table below can join it to literals with +.
  const std::string receipt = kReceipt;
  struct Case {
    const char* name;
    std::string record;
    std::string line;  // without its newline
  };
  // The rows cover a good record of each kind and then the fall-backs. Month 13 empties every part
  // although the PRI can be read, since the header counts as a whole. In "[unclosed x" the name
  // "x" lacks its "=", so the header stays while message and structured data are empty. "<34>12 x"
  // is not detected as RFC 5424 and keeps "12 x" as content.
  const Case cases[] = {
      {"rfc5424 example", "<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - Hello",
       "timestamp:2003-10-11 22:14:15.003 +0000 UTC hostname:mymachine client:10.0.0.5:51000 "
       "facility:4 priority:34 severity:2 app_name:su message:Hello structured_data:-"},
      {"rfc5424 negative offset, microseconds",
       "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time",
       "timestamp:2003-08-24 05:14:15.000003 -0700 -0700 hostname:192.0.2.1 "
       "client:10.0.0.5:51000 facility:20 priority:165 severity:5 app_name:myproc message:%% "
       "It's time structured_data:-"},
      {"rfc5424 structured data with escapes",
       R"(<13>1 2026-01-02T03:04:05+02:00 host app 1 m [ex@1 a="b\"]c" d="e"][x@2] body text)",
       R"(timestamp:2026-01-02 03:04:05 +0200 +0200 hostname:host client:10.0.0.5:51000 )"
       R"(facility:1 priority:13 severity:5 app_name:app message:body text )"
       R"(structured_data:[ex@1 a="b\"]c" d="e"][x@2])"},
      {"rfc5424 nil values, no message", "<0>1 - - - - - -",
       "timestamp:0001-01-01 00:00:00 +0000 UTC hostname:- client:10.0.0.5:51000 facility:0 "
       "priority:0 severity:0 app_name:- message: structured_data:-"},
      {"rfc5424 message after a byte-order mark",
       "<14>1 - h a - - - \xEF\xBB\xBFgr\xC3\xBC\xC3\x9F",
       "timestamp:0001-01-01 00:00:00 +0000 UTC hostname:h client:10.0.0.5:51000 facility:1 "
       "priority:14 severity:6 app_name:a message:gr\xC3\xBC\xC3\x9F structured_data:-"},
      {"rfc5424 unreadable header: every part empty",
       "<34>1 2003-13-11T22:14:15Z host app - - - month 13",
       "timestamp:0001-01-01 00:00:00 +0000 UTC hostname: client:10.0.0.5:51000 facility:0 "
       "priority:0 severity:0 app_name: message: structured_data:"},
      {"rfc5424 header cut short", "<34>1 2003-10-11T22:14:15Z host app",
       "timestamp:0001-01-01 00:00:00 +0000 UTC hostname: client:10.0.0.5:51000 facility:0 "
       "priority:0 severity:0 app_name: message: structured_data:"},
      {"rfc5424 PRI over 191", "<192>1 - h a - - - x",
       "timestamp:0001-01-01 00:00:00 +0000 UTC hostname: client:10.0.0.5:51000 facility:0 "
       "priority:0 severity:0 app_name: message: structured_data:"},
      {"rfc5424 broken structured data keeps the header",
       "<34>1 2003-10-11T22:14:15Z host app - ID [unclosed x",
       "timestamp:2003-10-11 22:14:15 +0000 UTC hostname:host client:10.0.0.5:51000 facility:4 "
       "priority:34 severity:2 app_name:app message: structured_data:"},
      {"<13>Jan is rfc3164", "<13>Jan  5 01:02:03 host su[12]: hi there",
       "timestamp:2026-01-05 01:02:03 +0000 UTC hostname:host facility:1 priority:13 "
       "severity:5 tag:su content:hi there"},
      {"rfc3164 zero-padded day, tag without pid", "<86>Dec 05 23:59:59 web01 sshd: accepted",
       "timestamp:2026-12-05 23:59:59 +0000 UTC hostname:web01 facility:10 priority:86 "
       "severity:6 tag:sshd content:accepted"},
      {"rfc3164 without a tag", "<13>Feb 28 23:59:59 host just some text",
       "timestamp:2026-02-28 23:59:59 +0000 UTC hostname:host facility:1 priority:13 "
       "severity:5 tag: content:just some text"},
      {"rfc3164 with an RFC 3339 time", "<13>2026-01-02T03:04:05.5+02:00 host app: msg",
       "timestamp:2026-01-02 03:04:05.5 +0200 +0200 hostname:host facility:1 priority:13 "
       "severity:5 tag:app content:msg"},
      {"<34>a is rfc3164 with the time of receipt", "<34>a host x",
       "timestamp:" + receipt +
           " hostname: facility:4 priority:34 severity:2 tag: content:a host x"},
      {"two-digit version is rfc3164", "<34>12 x",
       "timestamp:" + receipt + " hostname: facility:4 priority:34 severity:2 tag: content:12 x"},
      {"no <: defaults and the whole text", "hello world",
       "timestamp:" + receipt +
           " hostname: facility:1 priority:13 severity:5 tag: "
           "content:hello world"},
      {"octet count stays in the record",
       "57 <34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - Hello",
       "timestamp:" + receipt +
           " hostname: facility:1 priority:13 severity:5 tag: "
           "content:57 <34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - Hello"},
      {"signed number before the blank", "-5 <34>1 - - - - - -",
       "timestamp:" + receipt +
           " hostname: facility:1 priority:13 severity:5 tag: "
           "content:-5 <34>1 - - - - - -"},
      {"blank first", " <34>1 - - - - - -",
       "timestamp:" + receipt +
           " hostname: facility:1 priority:13 severity:5 tag: "
           "content: <34>1 - - - - - -"},
      {"empty record", "",
       "timestamp:" + receipt + " hostname: facility:1 priority:13 severity:5 tag: content:"},
  };
  for (const Case& c : cases) {
    // AppendLine ends the line with a newline, added here so the table can do without it; the case
    // name is printed on a mismatch.
    EXPECT_EQ(Line(c.record), c.line + "\n") << c.name;
  }
}

// Years the time point cannot hold (it spans 1677-09-21 to 2262-04-11) read as the time of
// receipt; the rest of the record is read as usual. Making the time by plain chrono arithmetic
// overflowed for these, which the sanitizer build stops on.
TEST_F(SyslogParseTest, YearsOutsideTheTimePointGetTheTimeOfReceipt) {
  const std::string receipt = kReceipt;
  struct Case {
    const char* time;
    std::string shown;  // the line's timestamp
  };
  // The span is that of a signed 64-bit count of nanoseconds around 1970. Its first moment is
  // 1677-09-21T00:12:43.145224192Z, so the row ending in 191 is one nanosecond too early. Its last
  // is 23:47:16.854775807 on 2262-04-11, so second 16 fits and second 17 does not. The row for
  // 2262-04-12 at +01:00 is 23:30 UTC on the 11th, which still fits, and it has to print with its
  // own later date.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", receipt},
      {"1000-01-01T00:00:00Z", receipt},
      {"1677-01-01T00:00:00Z", receipt},
      {"1677-09-21T00:12:43.145224191Z", receipt},
      {"1677-09-21T00:12:44Z", "1677-09-21 00:12:44 +0000 UTC"},
      {"1678-01-01T00:00:00Z", "1678-01-01 00:00:00 +0000 UTC"},
      {"2262-01-01T00:00:00Z", "2262-01-01 00:00:00 +0000 UTC"},
      {"2262-04-11T23:47:16Z", "2262-04-11 23:47:16 +0000 UTC"},
      {"2262-04-11T23:47:17Z", receipt},
      // The offset is what takes this one out of range: 00:47:16 UTC on the 12th.
      {"2262-04-11T23:47:16-01:00", receipt},
      {"2262-04-12T00:30:00+01:00", "2262-04-12 00:30:00 +0100 +0100"},
      {"2263-01-01T00:00:00Z", receipt},
      {"9999-12-31T23:59:59.999999999Z", receipt},
  };
  for (const Case& c : cases) {
    // Names the timestamp in the failure output of both expectations below.
    SCOPED_TRACE(c.time);
    // With "1 " after the PRI the record is RFC 5424, so ParseRFC5424 reads the timestamp.
    EXPECT_EQ(Line(std::string("<13>1 ") + c.time + " host app - - - hello"),
              "timestamp:" + c.shown +
                  " hostname:host client:10.0.0.5:51000 facility:1 priority:13 severity:5 "
                  "app_name:app message:hello structured_data:-\n");
    // Without the version digit the same timestamp goes through ParseRFC3164, which tries the BSD
    // form first and then RFC 3339. Both parsers must agree on what is out of range.
    EXPECT_EQ(Line(std::string("<13>") + c.time + " host app: hello"),
              "timestamp:" + c.shown +
                  " hostname:host facility:1 priority:13 severity:5 tag:app content:hello\n");
  }
}

// A BSD time takes the year of receipt; at the very end of the time point's span a later day of
// that year is out of range as well.
TEST_F(SyslogParseTest, BSDTimeAtTheEndOfTheSpan) {
  // The year 2262 comes from this value, and 31 December of that year lies beyond the span, which
  // ends on 11 April.
  const system_clock::time_point now = sys_days{2262y / 4 / 11} + 1h;
  Parts p = ParseRecord("<13>Dec 31 23:59:59 host app: hello", now);
  EXPECT_EQ(p.timestamp.zone, SyslogTime::Zone::kLocal);
  // now is a whole second, so rounding leaves it unchanged and it can be compared directly.
  EXPECT_EQ(p.timestamp.time, now);
  // The unusable time was still well formed, so the parser moved past it and read hostname, tag
  // and content from their usual places.
  EXPECT_EQ(p.hostname, "host");
  EXPECT_EQ(p.tag, "app");
  EXPECT_EQ(p.content, "hello");
  // The same receipt time with a date inside the span, in the last whole second that fits, keeps
  // the written time.
  p = ParseRecord("<13>Apr 11 23:47:16 host app: hello", now);
  EXPECT_EQ(p.timestamp.zone, SyslogTime::Zone::kUTC);
  EXPECT_EQ(p.timestamp.time, sys_days{2262y / 4 / 11} + 23h + 47min + 16s);
}

TEST_F(SyslogParseTest, DetectionFollowsTheFirstBlankAndPri) {
  struct Case {
    const char* record;
    bool rfc5424;
  };
  // Detection looks at the shape alone, so "<ab>1 x" counts as RFC 5424 although its PRI cannot be
  // read. The false rows each break one condition: a byte that is not a digit after ">", no "<" at
  // the start, no blank at all, a blank before ">", a second ">", a count in front, or a longer
  // word after ">". In "<3>1x y" the first ">" is at 2 and the blank at 5, not at 4.
  const Case cases[] = {
      {"<34>1 x", true},       {"<1>9 x", true},       {"<ab>1 x", true},  // PRI unread later
      {"<13>Jan  5 x", false}, {"<34>a x", false},     {"34>1 x", false},
      {"<34>1", false},        {"<34 >1 x", false},    {"<34>>1 x", false},
      {"123 <34>1 x", false},  {"+12 <34>1 x", false}, {"<3>1x y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRFC5424(c.record), c.rfc5424) << c.record;
}

}  // namespace
}  // namespace mv::input::net
