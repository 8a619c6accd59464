/*
 * Checks the value texts against fixed tables in both directions: the text written for a value,
 * and the value read back from that text. Further lists hold inputs that the readers must refuse.
 * Edge cases include negative zero, NaN, the ends of the time range and texts that already look
 * escaped. In the table loops, ASSERT_TRUE on a result comes before its value is read, since a
 * failed result holds no value.
 */
#include "pkg/mvtsdb/texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/sprintf.h"

namespace mv::mvtsdb {
namespace {

using namespace std::chrono;

TEST(TextsTest, FloatTexts) {
  struct Case {
    double v;
    const char* want;
  };
  // Values sit on both sides of the switch to exponent form: 123456 and 1e6 at the top, 0.0001 and
  // 2.5e-5 at the bottom.
  const Case cases[] = {
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {2.5e-5, "2.5e-05"},
      {0.0001, "0.0001"},
      {0, "0"},
      {-0.0, "-0"},
      {-3.25, "-3.25"},
      {100, "100"},
      {1234567.5, "1.2345675e+06"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatText(c.v), c.want);
    auto back = ParseFloatText(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.v) << c.want;
    // -0.0 and 0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*back), std::signbit(c.v)) << c.want;
  }
  // NaN is unequal to itself and cannot go through the table's comparison; below, the fallback 0
  // makes a failed parse fail the test.
  EXPECT_EQ(FloatText(std::nan("")), "NaN");
  EXPECT_TRUE(std::isnan(ParseFloatText("NaN").value_or(0)));
  for (const char* bad : {"", "abc", "1.5x", "--1", " 1"}) {
    EXPECT_FALSE(ParseFloatText(bad).has_value()) << bad;
  }
}

TEST(TextsTest, TimeTexts) {
  struct Case {
    TimePoint t;
    const char* want;
  };
  const Case cases[] = {
      {TimePoint(milliseconds(60'250)), "1970-01-01T00:01:00.250Z"},
      // Cut, not rounded.
      {TimePoint(nanoseconds(999'999'999)), "1970-01-01T00:00:00.999Z"},
      {TimePoint(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
      {TimePoint(sys_days(2024y / February / 29) + hours(23) + minutes(59) + seconds(59)),
       "2024-02-29T23:59:59.000Z"},
      {TimePoint::max(), "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeText(c.t), c.want);
    auto back = ParseTimeText(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    // TimeText drops what is finer than a millisecond, so the value read back is the floor:
    // TimePoint::max() returns without its last 775'807 ns.
    EXPECT_EQ(*back, floor<milliseconds>(c.t)) << c.want;
  }
  // The texts break different rules: length, separator, leap day, month, hour and digit.
  for (const char* bad :
       {"", "1970-01-01T00:01:00.250", "1970-01-01 00:01:00.250Z", "2023-02-29T00:00:00.000Z",
        "1970-13-01T00:00:00.000Z", "1970-01-01T24:00:00.000Z", "1970-01-01T00:00:00.2a0Z"}) {
    EXPECT_FALSE(ParseTimeText(bad).has_value()) << bad;
  }
  EXPECT_EQ(TimeString(TimePoint(sys_days(2024y / January / 1) + hours(10))),
            "2024-01-01 10:00:00 +0000 UTC");
  EXPECT_EQ(TimeString(TimePoint(sys_days(2024y / January / 1) + milliseconds(500))),
            "2024-01-01 00:00:00.5 +0000 UTC");
}

// The first and last days of the time point's range print like any other; a text of a time
// outside the range (its first millisecond included) is refused, not wrapped.
TEST(TextsTest, TimesAtTheEdgesOfTheRange) {
  // The earliest time point lies at 43.145224192 s of its minute, so its millisecond, .145, begins
  // before the range and can be printed but not read back.
  EXPECT_EQ(TimeText(TimePoint::min()), "1677-09-21T00:12:43.145Z");
  EXPECT_EQ(TimeText(TimePoint::min() + hours(1)), "1677-09-21T01:12:43.145Z");
  EXPECT_EQ(TimeString(TimePoint::min()), "1677-09-21 00:12:43.145224192 +0000 UTC");
  EXPECT_EQ(TimeString(TimePoint::max()), "2262-04-11 23:47:16.854775807 +0000 UTC");
  EXPECT_EQ(ParseTimeText("1677-09-21T00:12:43.146Z").value_or(TimePoint{}),
            TimePoint(milliseconds(-9'223'372'036'854)));
  for (const char* out_of_range : {"1677-09-21T00:12:43.145Z", "0000-01-01T00:00:00.000Z",
                                   "2262-04-11T23:47:16.855Z", "9999-12-31T23:59:59.999Z"}) {
    auto t = ParseTimeText(out_of_range);
    ASSERT_FALSE(t.has_value()) << out_of_range;
    // The message tells a range refusal from a layout one, as both fail.
    EXPECT_EQ(t.error().message(),
              base::Sprintf("parsing time %q: year out of range", out_of_range));
  }
}

TEST(TextsTest, DurationTexts) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {hours(3), "3h0m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(100), "100ms"},
      {nanoseconds(0), "0s"},
      {seconds(90), "1m30s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {seconds(-2), "-2s"},
      {nanoseconds(7), "7ns"},
      {hours(26) + milliseconds(5), "26h0m0.005s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.d), c.want);
    auto back = ParseDurationText(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
  // These are forms that DurationText does not write; its own would be 1h30m0s and 500ms.
  EXPECT_EQ(ParseDurationText("1h30m").value_or(nanoseconds(0)), minutes(90));
  EXPECT_EQ(ParseDurationText(".5s").value_or(nanoseconds(0)), milliseconds(500));
  // The last text is well formed but exceeds 64 bits of nanoseconds.
  for (const char* bad : {"", "3", "h", "3x", "1.s.", "-", "99999999999h"}) {
    EXPECT_FALSE(ParseDurationText(bad).has_value()) << bad;
  }
}

TEST(TextsTest, QuoteAndKeyEscapes) {
  EXPECT_EQ(Quote("web"), "\"web\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");

  // Includes a text that already looks escaped: "a%2Eb" must become "a%252Eb" and come back
  // unchanged.
  for (std::string s : {"", "web", "web.1", "a%2Eb", "%", "...", "100%.x"}) {
    std::string e = EscapeKeyPart(s);
    EXPECT_EQ(e.find('.'), std::string::npos) << s;
    EXPECT_EQ(UnescapeKeyPart(e).value_or("?"), s);
  }
  EXPECT_FALSE(UnescapeKeyPart("a%2").has_value());
  // %41 is a valid URL escape, but not one that EscapeKeyPart writes.
  EXPECT_FALSE(UnescapeKeyPart("a%41").has_value());
  // Escaped time texts keep time order, which range scans rely on.
  std::string a = EscapeKeyPart(TimeText(TimePoint(milliseconds(59'999))));
  std::string b = EscapeKeyPart(TimeText(TimePoint(milliseconds(60'000))));
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace mv::mvtsdb
