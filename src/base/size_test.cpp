/*
 * Checks ParseSize with two tables: accepted texts with their byte counts, and rejected texts with
 * the exact error message. Each failure names the text it came from.
 */
#include "base/size.h"

#include <gtest/gtest.h>

namespace mv::base {
namespace {

TEST(ParseSizeTest, DecimalUnits) {
  struct {
    std::string_view text;
    uint64_t want;
  } cases[] = {
      {"0", 0},
      {"10", 10},
      {"10b", 10},
      {"10B", 10},
      {"1k", 1000},
      {"1K", 1000},
      {"1kb", 1000},
      {"1KB", 1000},
      {"1kib", 1000},  // the "i" does not make it binary
      {"1KiB", 1000},
      {"1ki", 1000},
      {"20 MB", 20000000},
      {"20 mb", 20000000},
      {"1.5k", 1500},
      {"1.5 GB", 1500000000},
      {"0.5m", 500000},
      {"2t", 2000000000000ULL},
      {"3p", 3000000000000000ULL},
      {"1.0001k", 1000},  // below one byte
      {"7i", 7},
      {"7ib", 7},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    auto got = ParseSize(c.text);
    // ASSERT ends the test here, because the next line dereferences the result and needs a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseSizeTest, RejectedTexts) {
  // The last two entries overflow at different steps: one while reading digits, one past the
  // largest 64-bit value, the other when 20000 is multiplied by the unit.
  for (std::string_view text :
       {"",      " ",   "k",  "MB",  "-1",  "+1",  "1.",  ".5",   "1..5", "1  k",
        " 1k",   "1k ", "1x", "1kk", "1bb", "1bi", "1e3", "1,5k", "abc",  "18446744073709551616",
        "20000p"}) {
    auto got = ParseSize(text);
    ASSERT_FALSE(got.has_value()) << "'" << text << "' gave " << *got;
    EXPECT_EQ(got.error().message(), "invalid size: '" + std::string(text) + "'");
  }
}

}  // namespace
}  // namespace mv::base
