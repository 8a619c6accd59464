/*
 * Checks which observations a walk accepts, in what order and as which kind, and the strings built
 * from them. `Seen` flattens a walk into words, so one list comparison per table row covers order,
 * kind and value together. The second test walks directly, because a report name is read during
 * the visit.
 */
#include "internal/integration/stream/walk.h"

#include <gtest/gtest.h>

#include "internal/integration/stream/stream_testing.h"

namespace mv::stream {
namespace {

using namespace stream::testing;  // NOLINT

// What a walk saw, one word per accepted observation: "t:<text>" or "n:<number>".
std::vector<std::string> Seen(const records::Observations& batch, std::string_view features,
                              const WalkRules& rules = {}) {
  std::vector<std::string> out;
  Walk(
      batch, FeaturesOf(features),
      [&](const Accepted& a) {
        // "%v" prints 2 as "2" and 1.5 as "1.5", so a float and an integer leave the same form of
        // word.
        out.push_back(a.kind == ValueKind::kText ? "t:" + std::string(a.text)
                                                 : "n:" + base::Sprintf("%v", a.number));
      },
      rules);
  return out;
}

WalkRules Rules(bool texts, bool numbers_whatever_features, bool numbers_only_from_float) {
  WalkRules r;
  r.texts = texts;
  r.numbers_whatever_features = numbers_whatever_features;
  r.numbers_only_from_float = numbers_only_from_float;
  return r;
}

TEST(WalkTest, ClassifiesByValueAndFeatures) {
  // Its group's dataset is "alert", which no row accepts, so it shows up as "n:7" or not at all.
  records::Observation both = Text("both");
  both.FloatValue = 7;
  // The float wins when both are set: 1.5 is expected and 9 in no row.
  records::Observation float_and_int = Float(1.5);
  float_and_int.IntValue = 9;
  const auto batch = Batch({
      Group(Attrs("s1", "r.count", "log"), {Text("line"), Float(2), Int(3), Binary("x")}),
      Group(Attrs("s2", "r.count", "alert"), {both, float_and_int}),
      nullptr,
  });
  struct Case {
    const char* name;
    const char* features;
    WalkRules rules;
    std::vector<std::string> want;
  };
  // Binary("x") and the null group add no word to any row. With "log" alone the second group is
  // skipped whole, as neither "alert" nor "metric" is accepted.
  const Case cases[] = {
      {"logs and metrics", "log,metric", {}, {"t:line", "n:2", "n:3", "n:7", "n:1.5"}},
      // A text of a dataset not accepted falls through to its number.
      {"metrics only", "metric", {}, {"n:2", "n:3", "n:7", "n:1.5"}},
      {"logs only", "log", {}, {"t:line"}},
      {"nothing accepted", "heartbeat", {}, {}},
      {"numbers only from float",
       "log,metric",
       Rules(true, false, true),
       {"t:line", "n:2", "n:7", "n:1.5"}},
      {"numbers whatever features",
       "log",
       Rules(true, true, false),
       {"t:line", "n:2", "n:3", "n:7", "n:1.5"}},
      {"no texts", "log,metric", Rules(false, false, false), {"n:2", "n:3", "n:7", "n:1.5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Seen(batch, c.features, c.rules), c.want) << c.name;
  }
}

TEST(WalkTest, ReportNameAndLogText) {
  const auto batch = Batch({Group(Attrs("src", "rule.count", "log"),
                                  {Text("plain"), Text("pat", {{"pattern_count", "12"}})})});
  std::vector<std::string> got;
  // Neither observation has a capture id, so the second reuses the name cached for the group.
  Walk(batch, FeaturesOf("log"),
       [&](const Accepted& a) { got.push_back(a.ReportName() + " " + LogText(*a.obs, a.text)); });
  EXPECT_EQ(got, (std::vector<std::string>{"src|rule.count|- plain", "src|rule.count|- pat [12]"}));
  EXPECT_EQ(NumberText(3), "3.000000");
}

}  // namespace
}  // namespace mv::stream
