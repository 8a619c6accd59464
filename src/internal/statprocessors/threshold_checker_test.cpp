#include "internal/statprocessors/threshold_checker.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/statprocessors/statprocessors_testing.h"

namespace mv::statprocessors {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAlerter;

records::RuleThreshold Limits(std::optional<double> upper, std::optional<double> lower,
                              std::optional<double> anomaly, int consecutive = 0) {
  records::RuleThreshold t;
  t.IntervalUpperLimit = upper;
  t.IntervalLowerLimit = lower;
  t.AnomalyScoreLimit = anomaly;
  t.ConsecutiveLimit = consecutive;
  return t;
}

records::ThresholdDef Def(std::string name, std::string metric, std::string regex, std::string op,
                          double value, int consecutive = 0) {
  records::ThresholdDef d;
  d.Name = std::move(name);
  d.MetricName = std::move(metric);
  if (!regex.empty()) d.MetricNameRegex = std::make_shared<const re2::RE2>(regex);
  d.Operator = std::move(op);
  d.Value = value;
  d.ConsecutiveLimit = consecutive;
  return d;
}

// The checker's clock is a fake one; the instance started one hour before the test begins.
class ThresholdCheckerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ThresholdChecker> Make(std::vector<records::ThresholdDef> defs = {},
                                         std::chrono::nanoseconds grace = 0s) {
    ThresholdCheckerOptions o;
    o.timers = &timers_;
    o.init_time = [this] { return init_; };
    auto tc = NewThresholdChecker("wf", grace, std::move(defs), alerter_, o);
    (void)tc->Start();
    return tc;
  }
  // Runs one pass and returns the names of the alerted stats, in order.
  std::vector<std::string> Pass(ThresholdChecker& tc, const std::map<std::string, double>& stats) {
    EXPECT_TRUE(tc.Process(stats).empty());
    std::vector<std::string> out;
    for (const auto& a : alerter_->Take()) {
      EXPECT_EQ(a.Metrics.size(), 1u);
      out.push_back(a.Metrics[0].Metric->String());
    }
    return out;
  }

  base::FakeClock clock_;
  base::TimerService timers_{clock_, 0};
  base::SysTime init_ = clock_.Now() - 1h;
  std::shared_ptr<RecordingAlerter> alerter_ = std::make_shared<RecordingAlerter>();
};

TEST_F(ThresholdCheckerTest, RuleLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    records::RuleThreshold t;
    std::string stat;
    double value;
    bool alert;
  } cases[] = {
      {Limits(100, {}, {}), "G|errors.count", 100, false},
      {Limits(100, {}, {}), "G|errors.count", 101, true},
      {Limits({}, 5, {}), "G|errors.count", 4, true},
      {Limits({}, 5, {}), "G|errors.count", 5, false},
      {Limits(100, 5, {}), "G|errors.avg", 1000, false},
      {Limits(100, 5, {}), "G|errors.max", 0, false},
      {Limits(100, 5, {}), "G|errors.count", nan, false},
      {Limits({}, {}, 50), "G|errors.anomaly1", 60, true},
      {Limits({}, {}, 50), "G|errors.anomaly2", 60, true},
      {Limits({}, {}, 50), "G|errors.anomalymin", 60, true},
      {Limits({}, {}, 50), "G|errors.anomaly1", 50, false},
      {Limits({}, {}, 50), "G|errors.count", 60, false},
      // The prefix applies to the rule's named groups and to any name that begins with it.
      {Limits(100, {}, {}), "G|errors_code.count", 101, true},
      {Limits(100, {}, {}), "G|errorsx.count", 101, true},
      {Limits(100, {}, {}), "G|warn.count", 101, false},
      {Limits(100, {}, {}), "H|errors.count", 101, false},
      // Consecutive 0 and 1 raise on every breach.
      {Limits(100, {}, {}, 1), "G|errors.count", 101, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat + " " + c.t.String() + " " + std::to_string(c.value));
    auto tc = Make();
    tc->SetThreshold("G", "errors", c.t);
    for (int i = 0; i < 2; ++i) {
      auto got = Pass(*tc, {{c.stat, c.value}});
      EXPECT_EQ(got, c.alert ? std::vector<std::string>{c.stat} : std::vector<std::string>{});
    }
    (void)tc->Stop();
  }
}

TEST_F(ThresholdCheckerTest, AlertRecord) {
  auto tc = Make();
  tc->SetThreshold("tag|stat|h|file|/x.log", "errors", Limits(100, {}, {}));
  tc->SetThreshold("tag|stat|h|file|/x.log", "errors", Limits(10, {}, {}));  // replaces
  tc->Process({{"tag|stat|h|file|/x.log|Errors.count", 11},
               {"tag|stat|h|file|/x.log|errors_a.count", 12},
               {"no pipe.count", 1000}});
  auto alerts = alerter_->Take();
  ASSERT_EQ(alerts.size(), 2u) << "one alert per breaching stat, a name without \"|\" is skipped";
  const auto& a = alerts[0];
  ASSERT_EQ(a.Metrics.size(), 1u);
  EXPECT_EQ(a.Metrics[0].Metric->Source, "tag|stat|h|file|/x.log");
  EXPECT_EQ(a.Metrics[0].Metric->VisibleName, "errors.count");
  EXPECT_EQ(a.Metrics[0].Metric->SourceType, "file");
  EXPECT_EQ(a.Metrics[0].Val, 11);
  EXPECT_EQ(a.Metrics[0].Timestamp,
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
                .count());
  EXPECT_FALSE(a.SkipNotify);
  EXPECT_TRUE(a.SkipContextLogFlush);
  EXPECT_TRUE(a.MVAC.empty());
  EXPECT_EQ(alerts[1].Metrics[0].Val, 12);
  EXPECT_EQ(tc->Name(), "wf-threshold-checker");
}

TEST_F(ThresholdCheckerTest, ConsecutiveCounts) {
  // Per tick: the value of G|errors.count, or none when the stat is absent. Limit 3, upper 100.
  struct Case {
    std::string what;
    std::vector<std::optional<double>> ticks;
    std::vector<int> alert_ticks;  // 1-based
  } cases[] = {
      {"lasting breach", {200, 200, 200, 200, 200, 200, 200}, {3, 6}},
      {"no breach in between", {200, 200, 50, 200, 200, 200}, {6}},
      {"absent ticks are skipped", {200, std::nullopt, 200, std::nullopt, 200}, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tc = Make();
    tc->SetThreshold("G", "errors", Limits(100, {}, {}, 3));
    std::vector<int> got;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      std::map<std::string, double> stats{{"G|other.count", 1}};
      if (c.ticks[i]) stats["G|errors.count"] = *c.ticks[i];
      if (!Pass(*tc, stats).empty()) got.push_back(static_cast<int>(i + 1));
    }
    EXPECT_EQ(got, c.alert_ticks);
    (void)tc->Stop();
  }
}

TEST_F(ThresholdCheckerTest, NegativeLimitNeverRaisesAndCountersExpire) {
  auto tc = Make();
  tc->SetThreshold("G", "errors", Limits(100, {}, {}, -1));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Pass(*tc, {{"G|errors.count", 200}}).empty());
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), 5);
  // Untouched for an hour, the counter goes at the next sweep.
  clock_.Advance(1h);
  clock_.Advance(1h);
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), std::nullopt);
  (void)tc->Stop();
}

TEST_F(ThresholdCheckerTest, WorkflowDefinitions) {
  struct Case {
    records::ThresholdDef def;
    std::string stat;
    double value;
    bool alert;
  } cases[] = {
      {Def("d", "errors.count", "", ">", 10), "G|errors.count", 11, true},
      {Def("d", "errors.count", "", ">", 10), "G|errors.count", 10, false},
      {Def("d", "errors.count", "", ">=", 10), "G|errors.count", 10, true},
      {Def("d", "errors.count", "", "<", 10), "G|errors.count", 9, true},
      {Def("d", "errors.count", "", "<=", 10), "G|errors.count", 10, true},
      {Def("d", "errors.count", "", "==", 10), "G|errors.count", 10, true},
      {Def("d", "errors.count", "", "!=", 10), "G|errors.count", 11, false},
      {Def("d", "errors.count", "", "", 10), "G|errors.count", 11, false},
      // Exact visible name, any source of the workflow.
      {Def("d", "errors.count", "", ">", 10), "other|src|errors.count", 11, true},
      {Def("d", "errors.count", "", ">", 10), "G|errors.avg", 11, false},
      // The expression finds a match anywhere in the visible name.
      {Def("d", "", "err", ">", 10), "G|my_errors.max", 11, true},
      {Def("d", "", "err", ">", 10), "G|warn.max", 11, false},
      // A name without a stat reads with an empty type and meets definitions only.
      {Def("d", "", "errors", ">", 10), "G|errors", 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat + " " + c.def.Operator);
    auto tc = Make({c.def});
    auto got = Pass(*tc, {{c.stat, c.value}});
    EXPECT_EQ(got.size(), c.alert ? 1u : 0u);
    (void)tc->Stop();
  }
}

TEST_F(ThresholdCheckerTest, RuleHitSkipsDefinitionsAndDefinitionsRunInOrder) {
  auto tc =
      Make({Def("first", "errors.count", "", ">", 10, 2), Def("second", "", "err", ">", 10, 0)});
  // A rule hit: the definitions are not looked at, so the first one's counter does not move.
  tc->SetThreshold("G", "errors", Limits(100, {}, {}));
  EXPECT_EQ(Pass(*tc, {{"G|errors.count", 200}}).size(), 1u);
  EXPECT_EQ(tc->HitCount("G|errors.count-first-global"), std::nullopt);
  // No rule hit: the first definition breaches without reaching its limit, so the second is
  // evaluated too and raises; both counters moved (the second has none).
  EXPECT_EQ(Pass(*tc, {{"G|errors.count", 50}}).size(), 1u);
  EXPECT_EQ(tc->HitCount("G|errors.count-first-global"), 1);
  // The rule counter exists only with a consecutive limit.
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), std::nullopt);
  (void)tc->Stop();
  EXPECT_EQ(tc->HitCount("G|errors.count-first-global"), std::nullopt) << "Stop drops counters";
}

TEST_F(ThresholdCheckerTest, TwoPrefixesShareTheRuleCounter) {
  auto tc = Make();
  tc->SetThreshold("G", "err", Limits(100, {}, {}, 4));
  tc->SetThreshold("G", "errors", Limits(100, {}, {}, 4));
  // Both prefixes match and neither hits: the shared counter moves twice per tick.
  EXPECT_TRUE(Pass(*tc, {{"G|errors.count", 200}}).empty());
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), 2);
  // The fourth breach comes in the second tick, by the second prefix, and starts the count again.
  EXPECT_EQ(Pass(*tc, {{"G|errors.count", 200}}).size(), 1u);
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), 0);
  (void)tc->Stop();
}

TEST_F(ThresholdCheckerTest, FeedKeepsEveryReportUntilThePass) {
  // Each case: the reports that reach the feed between two passes (one map per roll-up of a rule
  // interval shorter than the pass), and the alerts of the pass as (stat, value).
  using Alerted = std::vector<std::pair<std::string, double>>;
  struct Case {
    std::string what;
    records::RuleThreshold t;
    std::vector<std::map<std::string, double>> reports;
    Alerted alerts;
  } cases[] = {
      {"a breach followed by quiet intervals",
       Limits(3, {}, {}),
       {{{"G|errors.count", 10}}, {{"G|errors.count", 0}}, {{"G|errors.count", 0}}},
       {{"G|errors.count", 10}}},
      {"quiet intervals, then a breach",
       Limits(3, {}, {}),
       {{{"G|errors.count", 0}}, {{"G|errors.count", 10}}},
       {{"G|errors.count", 10}}},
      {"several breaching intervals raise one alert with the first value",
       Limits(3, {}, {}),
       {{{"G|errors.count", 10}}, {{"G|errors.count", 20}}, {{"G|errors.count", 0}}},
       {{"G|errors.count", 10}}},
      {"a lower limit missed in one interval",
       Limits({}, 5, {}),
       {{{"G|errors.count", 9}}, {{"G|errors.count", 2}}, {{"G|errors.count", 9}}},
       {{"G|errors.count", 2}}},
      {"no interval over the limit",
       Limits(3, {}, {}),
       {{{"G|errors.count", 3}}, {{"G|errors.count", 1}}},
       {}},
      {"breaching intervals inside one pass are one breaching tick",
       Limits(3, {}, {}, 3),
       {{{"G|errors.count", 10}}, {{"G|errors.count", 11}}, {{"G|errors.count", 12}}},
       {}},
      {"a consecutive limit of 1 raises with the first value that hit",
       Limits(3, {}, {}, 1),
       {{{"G|errors.count", 0}}, {{"G|errors.count", 11}}, {{"G|errors.count", 12}}},
       {{"G|errors.count", 11}}},
      {"stats of one report and of later ones are each compared",
       Limits(3, {}, {}),
       {{{"G|errors.count", 10}, {"G|errors_code.count", 0}},
        {{"G|errors.count", 0}, {"G|errors_code.count", 7}},
        {{"G|errors.count", 0}, {"no pipe.count", 1000}}},
       {{"G|errors.count", 10}, {"G|errors_code.count", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tc = Make();
    tc->SetThreshold("G", "errors", c.t);
    auto feed = tc->Feed();
    for (const auto& r : c.reports) feed->EnqueueAll(r);
    EXPECT_TRUE(feed->Peek().empty()) << "the checker alone takes what the feed gathered";
    EXPECT_TRUE(tc->Process({}).empty());
    Alerted got;
    for (const auto& a : alerter_->Take()) {
      ASSERT_EQ(a.Metrics.size(), 1u);
      got.emplace_back(a.Metrics[0].Metric->String(), a.Metrics[0].Val.value_or(-1));
    }
    EXPECT_EQ(got, c.alerts);
    // The pass took every report: the next one has nothing left to compare.
    EXPECT_TRUE(Pass(*tc, {}).empty());
    (void)tc->Stop();
  }
}

TEST_F(ThresholdCheckerTest, FeedAndPassStatsAreOneTick) {
  auto tc = Make();
  tc->SetThreshold("G", "errors", Limits(3, {}, {}, 2));
  // One value through the feed and one handed to the pass: one breaching tick.
  tc->Feed()->Enqueue("G|errors.count", 10);
  EXPECT_TRUE(Pass(*tc, {{"G|errors.count", 20}}).empty());
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), 1);
  tc->Feed()->Enqueue("G|errors.count", 30);
  EXPECT_EQ(Pass(*tc, {}), std::vector<std::string>{"G|errors.count"});
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), 0);
  (void)tc->Stop();
}

// A rule whose interval is shorter than the pass reports several times a pass; the consecutive
// limit still counts passes (ticks), and no breach among a pass's reports is lost.
TEST_F(ThresholdCheckerTest, ConsecutiveLimitCountsPassesNotReports) {
  using Reports = std::vector<double>;  // the values of G|errors.count fed in one pass
  struct Case {
    std::string what;
    std::vector<Reports> passes;
    std::vector<std::pair<int, double>> alerts;  // 1-based pass, value carried
  } cases[] = {
      {"a lasting breach reported every second",
       std::vector<Reports>(7, Reports(5, 200)),
       {{3, 200}, {6, 200}}},
      {"one breaching report makes the pass a breach",
       {{0, 150, 0}, {0, 0, 0, 160}, {170, 0}},
       {{3, 170}}},
      {"a pass of quiet reports starts the count again",
       {{200, 200}, {0, 0}, {200}, {0, 210}, {220, 0, 0, 0}},
       {{5, 220}}},
      {"passes without a report are skipped over",
       {{200}, {}, {200}, {}, {}, {0, 230}},
       {{6, 230}}},
  };
  for (const bool by_definition : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (by_definition ? " (workflow definition)" : " (rule threshold)"));
      std::vector<records::ThresholdDef> defs;
      if (by_definition) defs.push_back(Def("d", "errors.count", "", ">", 100, 3));
      auto tc = Make(std::move(defs));
      if (!by_definition) tc->SetThreshold("G", "errors", Limits(100, {}, {}, 3));
      std::vector<std::pair<int, double>> got;
      for (size_t i = 0; i < c.passes.size(); ++i) {
        for (double v : c.passes[i]) tc->Feed()->EnqueueAll({{"G|errors.count", v}});
        EXPECT_TRUE(tc->Process({}).empty());
        for (const auto& a : alerter_->Take()) {
          ASSERT_EQ(a.Metrics.size(), 1u);
          got.emplace_back(static_cast<int>(i + 1), a.Metrics[0].Val.value_or(-1));
        }
      }
      EXPECT_EQ(got, c.alerts);
      (void)tc->Stop();
    }
  }
}

// An alerter whose receiver has room for `room` alerts (none by default); a hand-over that would
// have to wait is a fault of the raiser here.
class RoomAlerter : public metrics::Alerter {
 public:
  void EnqueueAlert(const metrics::Alert&) override { ADD_FAILURE() << "the raiser waited"; }
  bool TryEnqueueAlert(const metrics::Alert& alert) override {
    if (room == 0) return false;
    --room;
    values.push_back(alert.Metrics.at(0).Val.value_or(-1));
    return true;
  }
  int room = 0;
  std::vector<double> values;
};

TEST_F(ThresholdCheckerTest, AlertsWithoutRoomWaitWithTheNextChecksOfTheirWorkflow) {
  auto alerter = std::make_shared<RoomAlerter>();
  ThresholdCheckerOptions o;
  o.timers = &timers_;
  o.init_time = [this] { return init_; };
  auto tc = NewThresholdChecker("wf", 0s, {}, alerter, o);
  tc->SetThreshold("G", "errors", Limits(100, {}, {}, 2));
  auto feed = tc->Feed();
  const auto pass = [&](std::vector<double> values) {
    for (double v : values) feed->EnqueueAll({{"G|errors.count", v}});
    EXPECT_TRUE(tc->Process({}).empty());
  };
  pass({200});
  pass({300});  // the alert, which finds no room
  EXPECT_TRUE(alerter->values.empty());
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), 0);
  // While it waits, the checks wait too: the values stay in the feed, no counter moves.
  pass({400});
  pass({500});
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), 0);
  // Room again: the waiting alert goes first, then the kept values are one tick.
  alerter->room = 10;
  pass({});
  EXPECT_EQ(alerter->values, std::vector<double>{300});
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), 1);
  pass({600});
  EXPECT_EQ(alerter->values, (std::vector<double>{300, 600}));
  // What still waits at the stop is dropped, and the stop does not wait for room.
  alerter->room = 0;
  pass({700});
  pass({800});
  (void)tc->Stop();
  EXPECT_EQ(alerter->values, (std::vector<double>{300, 600}));
}

TEST_F(ThresholdCheckerTest, ReportsOfTheGracePeriodAreNotComparedAfterIt) {
  init_ = clock_.Now() - 5min;
  auto tc = Make({}, 10min);
  tc->SetThreshold("G", "errors", Limits(100, {}, {}));
  tc->Feed()->EnqueueAll({{"G|errors.count", 1e9}});
  EXPECT_TRUE(Pass(*tc, {}).empty());
  clock_.Advance(5min);
  EXPECT_TRUE(Pass(*tc, {}).empty()) << "the grace period's report was dropped at its pass";
  tc->Feed()->EnqueueAll({{"G|errors.count", 1e9}});
  EXPECT_EQ(Pass(*tc, {}).size(), 1u);
  (void)tc->Stop();
}

TEST_F(ThresholdCheckerTest, FeedKeepsTheNewestReportsWhenThePassFallsBehind) {
  auto tc = Make();
  tc->SetThreshold("G", "errors", Limits(3, {}, {}));
  auto feed = tc->Feed();
  // The only breach is among the oldest values: beyond the depth they go first.
  feed->EnqueueAll({{"G|errors.count", 10}});
  for (size_t i = 0; i < kThresholdFeedDepth; ++i) feed->EnqueueAll({{"G|errors.count", 0}});
  EXPECT_TRUE(Pass(*tc, {}).empty());
  // A breach among the newest survives however far behind the pass is.
  for (size_t i = 0; i < 2 * kThresholdFeedDepth; ++i) feed->EnqueueAll({{"G|errors.count", 0}});
  feed->EnqueueAll({{"G|errors.count", 10}});
  EXPECT_EQ(Pass(*tc, {}), std::vector<std::string>{"G|errors.count"});
  (void)tc->Stop();
}

TEST_F(ThresholdCheckerTest, GracePeriod) {
  init_ = clock_.Now() - 5min;
  auto tc = Make({}, 10min);
  tc->SetThreshold("G", "errors", Limits(100, {}, {}, 2));
  EXPECT_TRUE(Pass(*tc, {{"G|errors.count", 1e9}}).empty());
  EXPECT_EQ(tc->HitCount("G|errors.count--rule"), std::nullopt) << "no counter moves";
  clock_.Advance(5min);
  // The first breach after the grace counts as the first.
  EXPECT_TRUE(Pass(*tc, {{"G|errors.count", 1e9}}).empty());
  EXPECT_EQ(Pass(*tc, {{"G|errors.count", 1e9}}).size(), 1u);
  (void)tc->Stop();
}

}  // namespace
}  // namespace mv::statprocessors
