#include "pkg/metrics/names.h"

#include <gtest/gtest.h>

#include <string>

namespace mv::metrics {
namespace {

TEST(MetricFromPipedFormatTest, Cases) {
  struct Case {
    std::string in;
    Metric want;
  };
  const Case cases[] = {
      {"prod|stat|web-1|file|/var/log/app.log|Error-Rate.p95",
       {"prod|stat|web-1|file|/var/log/app.log", "error_rate", "p95", "file", "/var/log/app.log",
        "error_rate.p95", ""}},
      // No stat after the last "|": empty type, visible name ends in ".".
      {"prod|stat|web-1|file|/x.log|errors",
       {"prod|stat|web-1|file|/x.log", "errors", "", "file", "/x.log", "errors.", ""}},
      // A source of two parts is its own source type.
      {"a|b|c.count", {"a|b", "c", "count", "a|b", "", "c.count", ""}},
      // Dots inside the metric name belong to the name; only the last one splits.
      {"prod|stat|h|file|/x|disk.reads.count",
       {"prod|stat|h|file|/x", "disk_reads", "count", "file", "/x", "disk_reads.count", ""}},
      // A path holding "|" gives more than five parts.
      {"prod|stat|h|file|/a|b|m.sum",
       {"prod|stat|h|file|/a|b", "m", "sum", "prod|stat|h|file|/a|b", "", "m.sum", ""}},
      // Dots in the source do not split the stat.
      {"t|stat|h.example|file|/v.log|m",
       {"t|stat|h.example|file|/v.log", "m", "", "file", "/v.log", "m.", ""}},
      // Outside the format: no "|" at all must not crash.
      {"plain.count", {"", "plain", "count", "", "", "plain.count", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetricFromPipedFormat(c.in), c.want) << c.in;
  }
}

TEST(MetricTest, StringUsesFullNameOrFriendlyParts) {
  Metric parsed = MetricFromPipedFormat("prod|stat|web-1|file|/var/log/app.log|Error-Rate.p95");
  EXPECT_EQ(parsed.String(), "prod|stat|web-1|file|/var/log/app.log|error_rate.p95");
  parsed.FullName = "x";
  EXPECT_EQ(parsed.String(), "x");
}

TEST(ToMetricFriendlyNameTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Hello World!", "hello_world"},
      {"-A--b-", "a_b"},
      {"_", ""},
      {"", ""},
      {"\xc3\xa9\xc3\xa0\xc3\xbc", ""},  // non-ASCII letters only
      {"__a__", "a"},
      {"caf\xc3\xa9 latte", "caf_latte"},
      // Lower cases that land in ASCII survive: KELVIN SIGN and dotted capital I.
      {"\xe2\x84\xaa"
       "B",
       "kb"},
      {"\xc4\xb0"
       "D",
       "id"},
      {"\xff\xfe"
       "x",
       "x"},  // invalid UTF-8 is one run like any other
      {std::string(1500, 'a'), std::string(1000, 'a')},
      // The cut comes before the trim: a 1000th byte "_" is trimmed to 999.
      {std::string(999, 'a') + "-b", std::string(999, 'a')},
      {"ABC123", "abc123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToMetricFriendlyName(c.in), c.want) << c.in.substr(0, 40);
  }
}

TEST(ToMetricFriendlyNameTest, OutputAlphabetAndLength) {
  std::string in;
  for (int i = 0; i < 3000; ++i) in += static_cast<char>((i * 37) % 256);
  std::string out = ToMetricFriendlyName(in);
  EXPECT_LE(out.size(), 1000u);
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << i;
    if (i > 0) {
      ASSERT_FALSE(c == '_' && out[i - 1] == '_') << i;
    }
  }
}

TEST(SubtractTest, Cases) {
  EXPECT_EQ(Subtract({"count", "anomaly1", "count"}, {"anomaly1"}),
            (std::vector<StatType>{"count", "count"}));
  EXPECT_EQ(Subtract({"count", "p95"}, {}), (std::vector<StatType>{"count", "p95"}));
  EXPECT_EQ(Subtract({}, {"count"}), std::vector<StatType>{});
  EXPECT_EQ(Subtract({"a", "b", "c"}, {"c", "a"}), std::vector<StatType>{"b"});
}

TEST(StatTypeTest, AnomalyAndQuantiles) {
  for (const char* s : {"anomaly1", "anomaly2", "anomalymin"}) EXPECT_TRUE(IsAnomaly(s)) << s;
  for (const char* s : {"anomaly3", "Anomaly1", "count", "", "anomaly"})
    EXPECT_FALSE(IsAnomaly(s)) << s;
  EXPECT_EQ(QuantileFraction("p25"), 0.25);
  EXPECT_EQ(QuantileFraction("p99"), 0.99);
  EXPECT_EQ(QuantileFraction("p50"), std::nullopt);
}

}  // namespace
}  // namespace mv::metrics
