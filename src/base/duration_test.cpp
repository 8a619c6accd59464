/*
 * Checks duration parsing and formatting against tables of inputs and exact results, then feeds
 * formatted text back into the parser. The tables include both ends of the int64_t range, where
 * sign and overflow handling matter most. Each failure prints the input of its row, since all rows
 * of a table share one assertion.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace mv::base {
namespace {

using namespace std::chrono_literals;

// The rows cover signs, joined units, a point with digits on one side only, and both encodings of
// the micro prefix. The last three reach the exact limits: 2^63 - 1 is the largest positive count,
// while 2^63 is accepted only with a minus sign.
TEST(ParseDurationTest, AcceptedForms) {
  struct {
    std::string_view text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1m30s", 90s},
      {"0.5h", 30min},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"-1.5ms", -1500us},
      {"+5s", 5s},
      {"300us", 300us},
      {"300\xC2\xB5s", 300us},  // micro sign
      {"300\xCE\xBCs", 300us},  // Greek mu
      {"10ns", 10ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0000000001s", 1s},  // below a nanosecond
      {"0.1h", 360s},
      {"1.00000000000000000000000001s", 1s},  // fraction digits past what fits are ignored
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Must stop the test on failure, because the next line reads the value, which a failed result
    // does not have. The streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Messages are compared whole, so wording, quoting and escaping are all fixed here. A unit runs up
// to the next digit or point, which is why the blank in "1s 2m" ends up in the unit name "s ". The
// full input is quoted even if an earlier term was valid, as in "1s2".
TEST(ParseDurationTest, ErrorTexts) {
  struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"3\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"3\\xc2\\xb5\""},
      {"1s 2m", "time: unknown unit \"s \" in duration \"1s 2m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"--1s", "time: invalid duration \"--1s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

// Rows sit on both sides of the unit changes, such as 999ns and 1us. From one minute up, zero
// minutes and seconds are still written, as in "1h0m0s".
TEST(FormatDurationTest, ShortestFormWithUnits) {
  struct {
    std::chrono::nanoseconds d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {10s, "10s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {100h + 1ns, "100h0m0.000000001s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Each value must survive exactly, including a fraction that passes through a double: 90min + 1ns
// is written "1h30m0.000000001s", and its last digit must come back as one nanosecond.
TEST(FormatDurationTest, FormattedTextParsesBack) {
  for (std::chrono::nanoseconds d : std::initializer_list<std::chrono::nanoseconds>{
           1ns, 1500ns, 1500us, 61s, 90min + 1ns, -3h - 7ms}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace mv::base
