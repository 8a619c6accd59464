#include "pkg/metrics/histogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "pkg/exp/exp.h"
#include "pkg/exp/json_text.h"
#include "pkg/health/health.h"
#include "pkg/metrics/metrics_testing.h"

namespace mv::metrics {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

using testing::RecordingCollector;

LayerDef Raw(std::vector<StatType> stats) {
  LayerDef d;
  d.Retention = seconds(12);
  d.EnabledStats = std::move(stats);
  return d;
}

LayerDef Up(std::chrono::nanoseconds resolution, std::chrono::nanoseconds retention,
            std::vector<StatType> stats, AggregateFn fn = kAggregateAvg) {
  LayerDef d;
  d.Resolution = resolution;
  d.Retention = retention;
  d.RollupFn = fn;
  d.EnabledStats = std::move(stats);
  return d;
}

// A fake clock driving a timer service that runs roll-ups inside Advance, and a private table
// for what started histograms publish.
struct Rig {
  base::FakeClock clock;
  base::TimerService timers{clock, 0, "histo-test"};
  HistogramTable table;
  std::shared_ptr<RecordingCollector> sc = std::make_shared<RecordingCollector>();

  std::unique_ptr<LayeredHistogram> Make(const std::string& name, std::vector<LayerDef> defs) {
    auto [h, st] =
        NewHistogram(name, std::move(defs), sc, {WithTimerService(timers), WithPublisher(table)});
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return std::unique_ptr<LayeredHistogram>(static_cast<LayeredHistogram*>(h.release()));
  }
};

TEST(HistogramValidationTest, Messages) {
  struct Case {
    const char* what;
    std::vector<LayerDef> defs;
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"no layers", {}, "should have at least 1 layers"},
      {"one layer", {Raw({"count"})}, "should have at least 1 layers"},
      {"layer 0 with a resolution",
       {Up(seconds(10), seconds(10), {}), Up(seconds(10), seconds(10), {})},
       "layer 0 should have 0 resolution for actual data points"},
      {"layer 1 resolution zero",
       {Raw({}), Up(seconds(0), seconds(10), {})},
       "layer 1 resolution should be greater than 0"},
      {"layer 1 resolution negative",
       {Raw({}), Up(-seconds(1), seconds(10), {})},
       "layer 1 resolution should be greater than 0"},
      {"retention not a multiple",
       {Raw({}), Up(seconds(60), seconds(90), {})},
       "layer 1 - retention: 1m30s should be multiplier of histogram's minResolution: "
       "60000000000"},
      {"upper resolution not a multiple",
       {Raw({}), Up(seconds(60), minutes(10), {}), Up(seconds(90), minutes(30), {})},
       "layer 2 - resolution: 1m30s should be multiplier of histogram's minResolution: "
       "60000000000"},
      {"retention tested before resolution",
       {Raw({}), Up(seconds(60), minutes(10), {}), Up(seconds(90), seconds(150), {})},
       "layer 2 - retention: 2m30s should be multiplier of histogram's minResolution: "
       "60000000000"},
      {"layer 0 retention is free", {Raw({}), Up(seconds(60), minutes(30), {})}, ""},
      {"three layers",
       {Raw({}), Up(seconds(60), minutes(30), {}), Up(minutes(5), minutes(60), {})},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::FakeClock clock;
    base::TimerService timers(clock, 0);
    HistogramTable table;
    auto [h, st] =
        NewHistogram("h", c.defs, nullptr, {WithTimerService(timers), WithPublisher(table)});
    ASSERT_NE(h, nullptr);
    if (*c.want == '\0') {
      EXPECT_TRUE(st.has_value());
      EXPECT_NE(dynamic_cast<LayeredHistogram*>(h.get()), nullptr);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // The do-nothing histogram starts no schedule and publishes nothing.
    EXPECT_EQ(dynamic_cast<LayeredHistogram*>(h.get()), nullptr);
    (void)h->Start();
    h->RecordValue(1);
    EXPECT_EQ(timers.ActiveCount(), 0u);
    EXPECT_EQ(table.Values(), nlohmann::json::object());
    (void)h->Stop();
  }
}

// Histograms built from one layout report, publish and score as histograms built from its
// definitions each; a layout whose definitions fail gives the do-nothing histogram and the error.
TEST(HistogramLayoutTest, HistogramsOfOneLayoutAreThoseOfItsDefinitions) {
  const std::vector<LayerDef> defs = {
      Raw({"count", "sum"}), Up(seconds(10), minutes(1), {"avg", "anomaly1"}, kAggregateSum)};
  const HistogramLayout layout(defs);
  ASSERT_TRUE(layout.status().has_value());
  EXPECT_EQ(layout.min_resolution(), seconds(10));
  Rig rig;
  std::vector<std::unique_ptr<LayeredHistogram>> hs;
  for (const char* name : {"a", "b"}) {
    auto [h, st] = NewHistogram(name, layout, rig.sc,
                                {WithTimerService(rig.timers), WithPublisher(rig.table)});
    ASSERT_TRUE(st.has_value());
    hs.emplace_back(static_cast<LayeredHistogram*>(h.release()));
  }
  hs.push_back(rig.Make("c", defs));
  for (const auto& h : hs) (void)h->Start();
  for (int tick = 0; tick < 3; ++tick) {
    for (const auto& h : hs) {
      for (int v = 0; v <= tick; ++v) h->RecordValue(v);
    }
    rig.clock.Advance(seconds(10));
  }
  StatValues got;  // the latest value of each name
  for (const StatValues& report : rig.sc->reports()) {
    for (const auto& [name, v] : report) got[name] = v;
  }
  for (const char* stat : {".count", ".sum", ".avg", ".anomaly1"}) {
    SCOPED_TRACE(stat);
    ASSERT_TRUE(got.contains(std::string("c") + stat));
    EXPECT_EQ(got.at(std::string("a") + stat), got.at(std::string("c") + stat));
    EXPECT_EQ(got.at(std::string("b") + stat), got.at(std::string("c") + stat));
  }
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(hs[i]->layers().size(), 2u);
    for (size_t l = 0; l < 2; ++l) {
      EXPECT_EQ(hs[i]->layers()[l]->name(), hs[2]->layers()[l]->name());
      EXPECT_EQ(hs[i]->layers()[l]->CachedStats(), hs[2]->layers()[l]->CachedStats());
    }
  }
  EXPECT_FALSE(rig.table.Value("histograms.a").is_null());

  const HistogramLayout bad({Raw({"count"})});
  EXPECT_EQ(bad.status().error().message(), "should have at least 1 layers");
  auto [h, st] = NewHistogram("bad", bad, rig.sc, {WithTimerService(rig.timers)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "should have at least 1 layers");
  EXPECT_EQ(dynamic_cast<LayeredHistogram*>(h.get()), nullptr);
}

TEST(HistogramTest, TwoLayersRollUpOnEveryTick) {
  Rig rig;
  auto h = rig.Make("src|m", {Raw({"count", "sum"}),
                              Up(seconds(10), minutes(30), {"avg", "max"}, kAggregateSum)});
  (void)h->Start();
  for (double v : {1, 2, 3}) h->RecordValue(v);
  rig.clock.Advance(seconds(9));
  EXPECT_TRUE(rig.sc->Take().empty());
  rig.clock.Advance(seconds(1));
  EXPECT_THAT(rig.sc->Take(),
              ::testing::ElementsAre(StatValues{{"src|m.count", 3}, {"src|m.sum", 6}},
                                     StatValues{{"src|m.avg", 6}, {"src|m.max", 6}}));
  h->RecordValue(10);
  rig.clock.Advance(seconds(10));
  EXPECT_THAT(rig.sc->Take(),
              ::testing::ElementsAre(StatValues{{"src|m.count", 1}, {"src|m.sum", 10}},
                                     StatValues{{"src|m.avg", 8}, {"src|m.max", 10}}));
  rig.clock.Advance(seconds(10));  // an empty period rolls up its sum, 0
  EXPECT_THAT(rig.sc->Take(),
              ::testing::ElementsAre(StatValues{{"src|m.count", 0}, {"src|m.sum", 0}},
                                     StatValues{{"src|m.avg", 16.0 / 3}, {"src|m.max", 10}}));
}

TEST(HistogramTest, RollupFunctions) {
  struct Case {
    AggregateFn fn;
    std::optional<double> want;  // the value layer 1 receives
  };
  const Case cases[] = {{kAggregateAvg, 4},
                        {kAggregateSum, 12},
                        {kAggregateMax, 7},
                        {3, std::nullopt},
                        {-1, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    Rig rig;
    auto h = rig.Make("h", {Raw({"count"}), Up(seconds(10), minutes(30), {"max"}, c.fn)});
    (void)h->Start();
    for (double v : {1, 4, 7}) h->RecordValue(v);
    rig.clock.Advance(seconds(10));
    const auto& up = *h->layers()[1];
    if (c.want) {
      EXPECT_EQ(up.PointCount(), 1u);
      EXPECT_EQ(up.CachedStat("max"), *c.want);
    } else {
      EXPECT_EQ(up.PointCount(), 0u);
    }
  }
}

TEST(HistogramTest, UpperLayerRollsUpOnTheFirstTickThenEveryKth) {
  Rig rig;
  auto h = rig.Make("h", {Raw({"count"}), Up(seconds(60), minutes(30), {"count"}),
                          Up(seconds(300), minutes(300), {"count"})});
  (void)h->Start();
  std::vector<int> layer2_ticks;
  size_t layer2_points = 0;
  for (int tick = 1; tick <= 12; ++tick) {
    h->RecordValue(tick);
    rig.clock.Advance(seconds(60));
    EXPECT_EQ(h->layers()[1]->PointCount(), static_cast<size_t>(tick));
    if (h->layers()[2]->PointCount() != layer2_points) {
      layer2_points = h->layers()[2]->PointCount();
      layer2_ticks.push_back(tick);
    }
  }
  EXPECT_THAT(layer2_ticks, ::testing::ElementsAre(1, 6, 11));
}

// A pass that comes up to a third of the tick period early still rolls a layer up.
TEST(HistogramTest, EarlyPassWithinTheMarginIsDue) {
  struct Case {
    std::chrono::nanoseconds second_pass;  // after the first
    bool due;
  };
  const Case cases[] = {
      {seconds(279), false},
      {seconds(280), true},
      {seconds(300), true},
      {std::chrono::nanoseconds(seconds(280)) - std::chrono::nanoseconds(1), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_pass.count());
    Rig rig;
    auto h = rig.Make("h", {Raw({"count"}), Up(seconds(60), minutes(30), {"count"}),
                            Up(seconds(300), minutes(300), {"count"})});
    h->Rollup();  // never rolled up: due
    EXPECT_EQ(h->layers()[2]->PointCount(), 1u);
    rig.clock.Advance(c.second_pass);
    h->Rollup();
    EXPECT_EQ(h->layers()[2]->PointCount(), c.due ? 2u : 1u);
  }
}

TEST(HistogramTest, MiddleLayerReportsOnlyWhenTheLayerAboveRollsUp) {
  Rig rig;
  LayerDef mid = Up(seconds(60), minutes(30), {"sum"});
  mid.StatNamePrefix = "1m";
  LayerDef top = Up(seconds(300), minutes(300), {"max"});
  top.StatNamePrefix = "5m";
  auto h = rig.Make("h", {Raw({"count"}), mid, top});
  (void)h->Start();
  std::vector<int> mid_ticks;
  for (int tick = 1; tick <= 11; ++tick) {
    h->RecordValue(1);
    rig.clock.Advance(seconds(60));
    int raw_reports = 0;
    for (const StatValues& r : rig.sc->Take()) {
      if (r.contains("h_1m.sum")) mid_ticks.push_back(tick);
      if (r.contains("h.count")) ++raw_reports;
    }
    EXPECT_EQ(raw_reports, 1) << "tick " << tick;
  }
  EXPECT_THAT(mid_ticks, ::testing::ElementsAre(1, 6, 11));
}

TEST(HistogramTest, SkipRollupWhenNoData) {
  Rig rig;
  LayerDef up = Up(seconds(10), minutes(30), {"avg", "count", "anomaly1"});
  up.SkipRollupWhenNoData = true;
  auto h = rig.Make("h", {Raw({"count"}), up});
  (void)h->Start();
  h->RecordValue(5);
  rig.clock.Advance(seconds(10));
  auto reports = rig.sc->Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].at("h.avg"), 5);
  EXPECT_EQ(reports[1].at("h.count"), 1);

  rig.clock.Advance(seconds(10));  // nothing recorded
  reports = rig.sc->Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], (StatValues{{"h.avg", 0}, {"h.count", 0}, {"h.anomaly1", 0}}));
  EXPECT_EQ(h->layers()[1]->PointCount(), 1u);  // the window got no value

  h->RecordValue(7);
  rig.clock.Advance(seconds(10));
  reports = rig.sc->Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].at("h.avg"), 6);
  EXPECT_EQ(reports[1].at("h.count"), 2);
}

// What the layers report, step by step: an idle period, one value, many values, values on both
// sides of a roll-up, a period after values; every kind of stat (a quantile, the deviation, a
// score, a stat enabled twice, one nothing computes, a layer with a prefix). The same whether the
// reports reach a plain collector or one that makes another histogram report while it takes them
// (the reports of one thread made inside one another).
TEST(HistogramTest, ReportsOfEachStepWhateverTheCollector) {
  struct Step {
    std::vector<double> before;  // recorded, then the clock goes 9 s on
    std::vector<double> after;   // recorded, then 1 s more: the roll-up
    std::vector<StatValues> want;
  };
  const double dev = std::sqrt(1.25);  // of 1, 2, 3, 4
  const std::vector<Step> steps = {
      {{},
       {},
       {{{"h.count", 0},
         {"h.sum", 0},
         {"h.avg", 0},
         {"h.min", 0},
         {"h.max", 0},
         {"h.p75", 0},
         {"h.stddev", 0}},
        {{"h_up.avg", 0}, {"h_up.anomaly1", 0}}}},
      {{4},
       {},
       {{{"h.count", 1},
         {"h.sum", 4},
         {"h.avg", 4},
         {"h.min", 4},
         {"h.max", 4},
         {"h.p75", 4},
         {"h.stddev", 0}},
        {{"h_up.avg", 2}, {"h_up.anomaly1", 0}}}},
      {{1, 2},
       {3, 4},
       {{{"h.count", 4},
         {"h.sum", 10},
         {"h.avg", 2.5},
         {"h.min", 1},
         {"h.max", 4},
         {"h.p75", 3.75},
         {"h.stddev", dev}},
        {{"h_up.avg", 14.0 / 3}, {"h_up.anomaly1", 10 * (10 - 2) / 2.0}}}},
      {{},
       {},
       {{{"h.count", 0},
         {"h.sum", 0},
         {"h.avg", 0},
         {"h.min", 0},
         {"h.max", 0},
         {"h.p75", 0},
         {"h.stddev", 0}},
        {{"h_up.avg", 3.5}, {"h_up.anomaly1", 10 * (14.0 / 3) / std::sqrt(152.0 / 9)}}}},
  };
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    Rig rig;
    LayerDef up = Up(seconds(10), minutes(30), {"avg", "anomaly1"}, kAggregateSum);
    up.StatNamePrefix = "up";
    // A collector that has another histogram report before it keeps each report.
    struct Nesting : StatCollector {
      LayeredHistogram* other = nullptr;
      std::shared_ptr<testing::RecordingCollector> keep;
      void EnqueueAll(const StatValues& stats) override {
        if (other != nullptr) other->Rollup();
        keep->EnqueueAll(stats);
      }
    };
    auto nesting = std::make_shared<Nesting>();
    nesting->keep = rig.sc;
    std::unique_ptr<LayeredHistogram> inner;
    if (nested) {
      auto [o, st] = NewHistogram("inner", {Raw({"count"}), Up(seconds(10), minutes(30), {})},
                                  std::make_shared<testing::RecordingCollector>(),
                                  {WithTimerService(rig.timers), WithPublisher(rig.table)});
      inner.reset(static_cast<LayeredHistogram*>(o.release()));
      nesting->other = inner.get();
    }
    auto [made, st] = NewHistogram(
        "h", {Raw({"count", "sum", "avg", "min", "max", "p75", "stddev", "count", "nosuch"}), up},
        nesting, {WithTimerService(rig.timers), WithPublisher(rig.table)});
    ASSERT_TRUE(st.has_value());
    (void)made->Start();
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      for (double v : steps[i].before) made->RecordValue(v);
      rig.clock.Advance(seconds(9));
      for (double v : steps[i].after) made->RecordValue(v);
      rig.clock.Advance(seconds(1));
      const std::vector<StatValues> got = rig.sc->Take();
      ASSERT_EQ(got.size(), steps[i].want.size());
      for (size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].size(), steps[i].want[r].size()) << r << ::testing::PrintToString(got[r]);
        for (const auto& [name, value] : steps[i].want[r]) {
          ASSERT_TRUE(got[r].contains(name)) << name;
          EXPECT_DOUBLE_EQ(got[r].at(name), value) << name;
        }
      }
    }
    (void)made->Stop();
  }
}

// The retention of layer 0 runs a little past the roll-up period (a rule's interval plus 2 s), so
// a layer of points still holds, at a roll-up, values the roll-up before reported. Each raw value
// is in one report only, whatever layer 0 keeps: readers add counts and sums across reports.
TEST(HistogramTest, EachRawValueIsReportedOnce) {
  const std::vector<StatType> kinds[] = {
      {"count", "sum"}, {"count", "sum", "avg", "p95", "p99"}, {"count", "sum", "stddev"}};
  for (const auto& stats : kinds) {
    SCOPED_TRACE(::testing::PrintToString(stats));
    Rig rig;
    LayerDef raw = Raw(stats);
    raw.Retention = seconds(12);
    auto h = rig.Make("g|latency_duration",
                      {raw, Up(seconds(10), minutes(30), {"anomaly1"}, kAggregateAvg)});
    (void)h->Start();
    // 37 values late in the first period, 3 early in the second, none in the third.
    rig.clock.Advance(seconds(9));
    for (int i = 0; i < 37; ++i) h->RecordValue(2);
    rig.clock.Advance(seconds(2));
    for (int i = 0; i < 3; ++i) h->RecordValue(4);
    rig.clock.Advance(seconds(9));
    rig.clock.Advance(seconds(10));
    std::vector<std::pair<double, double>> reports;  // count and sum of each layer-0 report
    for (const StatValues& r : rig.sc->Take()) {
      if (!r.contains("g|latency_duration.count")) continue;
      reports.emplace_back(r.at("g|latency_duration.count"), r.at("g|latency_duration.sum"));
    }
    using Reports = std::vector<std::pair<double, double>>;
    EXPECT_EQ(reports, (Reports{{37, 74}, {3, 12}, {0, 0}}));
    (void)h->Stop();
  }
}

TEST(HistogramTest, WorkedExampleThroughRollups) {
  Rig rig;
  LayerDef up =
      Up(seconds(10), minutes(30), {"anomaly1", "anomaly2", "anomalymin", "avg"}, kAggregateSum);
  up.ConfidencePeriod = seconds(45);
  auto h = rig.Make("h", {Raw({"count"}), up});
  (void)h->Start();
  std::vector<StatValues> top;
  for (double v : {10, 12, 11, 13, 9, 20}) {
    h->RecordValue(v);
    rig.clock.Advance(seconds(10));
    top.push_back(rig.sc->Take().at(1));
  }
  // Inside the confidence period every score is 0.
  EXPECT_EQ(top[3].at("h.anomaly1"), 0);
  EXPECT_EQ(top[3].at("h.anomalymin"), 0);
  EXPECT_NEAR(top[5].at("h.anomaly1"), 63.64, 0.005);
  EXPECT_NEAR(top[5].at("h.anomaly2"), 30, 1e-9);
  EXPECT_NEAR(top[5].at("h.anomalymin"), 30, 1e-9);
  EXPECT_NEAR(top[5].at("h.avg"), 75.0 / 6, 1e-9);  // the report covers the new value too
}

TEST(HistogramTest, ValuesBeforeStartWaitAndAreCountedOnce) {
  Rig rig;
  auto h = rig.Make("h", {Raw({"count"}), Up(seconds(10), minutes(30), {"avg"})});
  // More than the queue holds: the surplus is dropped instead of blocking for ever.
  for (int i = 0; i < 150; ++i) h->RecordValue(1);
  (void)h->Start();
  h->RecordValue(1);
  rig.clock.Advance(seconds(10));
  auto reports = rig.sc->Take();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].at("h.count"), 101);
}

// Every report as bits, so that NaN compares equal to itself and 0 differs from -0.
std::vector<std::map<std::string, uint64_t>> Bits(const std::vector<StatValues>& reports) {
  std::vector<std::map<std::string, uint64_t>> out;
  for (const StatValues& r : reports) {
    auto& m = out.emplace_back();
    for (const auto& [k, v] : r) m[k] = std::bit_cast<uint64_t>(v);
  }
  return out;
}

// Recording batches gives exactly what recording each of their values gives: the same reports at
// every roll-up, bit for bit (anomaly scores included), the same published value and the same
// stored points, whether a raw layer keeps running totals or a window of points, for values the
// summary can stand for and for values that must be added one by one. The first interval is
// recorded before the start (the waiting buffer keeps the first 100 values) and the last after the
// stop (nothing is counted).
TEST(HistogramTest, BatchesRecordAsEachValue) {
  const double p52 = 4503599627370496.0;  // 2^52
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using Batch = std::vector<double>;
  using Interval = std::vector<Batch>;
  struct ValueSet {
    const char* what;
    std::vector<Interval> intervals;
    bool has_nan = false;
  };
  const std::vector<double> ones_60(60, 1), ones_90(90, 1), tenths(10, 0.1);
  const ValueSet sets[] = {
      {"ones", {{ones_60, ones_90}, {ones_90}, {}, {{1}, {1, 1}}, {{1}}}},
      {"whole sizes", {{}, {{5, 0, 17}, {300, 5, 5}}, {{120}, {7, 7}}, {{4}}}},
      {"signs and zeros", {{}, {{-3, 0, -0.0, 4}, {-9}}, {{-0.0, 0}, {0, -0.0}}, {}}},
      {"fractions", {{}, {tenths, {0.2, 0.3}}, {{0.5}, {1, 2}}, {{1e-9}, {3.5, 1}}, {}}},
      // Sums past 2^53 round: whole values added to a sum near it, or to a sum with a fraction,
      // must be added one by one.
      {"near 2^53",
       {{},
        {{2 * p52 - 1}, {1, 1, 1, 1}},
        {{0.5}, {p52 + 1, 1}},
        {{2 * p52, 1}, {-2 * p52, 3}},
        {{p52, p52}, {1}}}},
      {"NaN and infinities",
       {{}, {{5}, {nan, 7}}, {{inf, 1}, {-inf}}, {{3}, {1e308, 1e308}}, {}},
       true},
  };
  struct Layers {
    const char* what;
    std::vector<LayerDef> defs;
    bool sorts = false;  // some layer sorts a window of points
  };
  const Layers layer_sets[] = {
      {"running totals",
       {Raw({"count", "sum", "avg", "min", "max"}),
        Up(seconds(10), minutes(1), {"anomaly1", "avg", "max"}, kAggregateSum)}},
      {"count alone", {Raw({"count"}), Up(seconds(10), minutes(1), {"anomaly1"}, kAggregateSum)}},
      {"quantiles",
       {Raw({"p50", "p95", "count", "sum", "min"}),
        Up(seconds(10), minutes(1), {"anomaly2", "p50"}, kAggregateAvg)},
       true},
      {"deviation",
       {Raw({"stddev", "avg", "max"}),
        Up(seconds(10), minutes(1), {"anomalymin", "sum"}, kAggregateMax)},
       true},
  };
  for (const Layers& layers : layer_sets) {
    for (const ValueSet& set : sets) {
      // A window with NaN in it cannot be sorted (NaN has no order).
      if (set.has_nan && layers.sorts) continue;
      // As given, every value a batch of its own, and each interval in one batch.
      for (int cut : {0, 1, 1000}) {
        SCOPED_TRACE(::testing::Message() << layers.what << ", " << set.what << ", cut " << cut);
        Rig each_rig, batch_rig, sum_rig;
        auto each = each_rig.Make("h", layers.defs);
        auto batched = batch_rig.Make("h", layers.defs);
        // Recorded by its summary where that is exact (RecordValues).
        auto summed = sum_rig.Make("h", layers.defs);
        ValueBatch batch;
        const size_t last = set.intervals.size() - 1;
        for (size_t i = 0; i < set.intervals.size(); ++i) {
          if (i == 1) {
            (void)each->Start();
            (void)batched->Start();
            (void)summed->Start();
          }
          if (i == last) {
            (void)each->Stop();
            (void)batched->Stop();
            (void)summed->Stop();
          }
          std::vector<Batch> batches = set.intervals[i];
          if (cut > 0) {
            Batch flat;
            for (const Batch& b : batches) flat.insert(flat.end(), b.begin(), b.end());
            batches.clear();
            for (size_t at = 0; at < flat.size(); at += static_cast<size_t>(cut)) {
              const size_t end = std::min(flat.size(), at + static_cast<size_t>(cut));
              batches.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(at),
                                   flat.begin() + static_cast<std::ptrdiff_t>(end));
            }
          }
          for (size_t k = 0; k < batches.size(); ++k) {
            const Batch& b = batches[k];
            for (double v : b) each->RecordValue(v);
            // Every other batch is added in one pass.
            if (k % 2 == 1) {
              batch.AddEach(b, [](double v) { return v; });
            } else {
              for (double v : b) batch.Add(v);
            }
            batched->RecordBatch(batch);
            batch.Clear();
            RecordValues(*summed, b);
          }
          EXPECT_EQ(batched->ByteSize(), each->ByteSize()) << "interval " << i;
          EXPECT_EQ(summed->ByteSize(), each->ByteSize()) << "interval " << i;
          each_rig.clock.Advance(seconds(10));
          batch_rig.clock.Advance(seconds(10));
          sum_rig.clock.Advance(seconds(10));
          const auto want = Bits(each_rig.sc->Take());
          EXPECT_EQ(Bits(batch_rig.sc->Take()), want) << "interval " << i;
          EXPECT_EQ(Bits(sum_rig.sc->Take()), want) << "interval " << i;
          EXPECT_EQ(batched->Value().dump(), each->Value().dump()) << "interval " << i;
          EXPECT_EQ(summed->Value().dump(), each->Value().dump()) << "interval " << i;
        }
      }
    }
  }
}

// The published value, and its text, against a value made the plain way (each layer's cached
// stats under their stat names, by layer name), over idle and busy intervals, for names that need
// escapes or are not UTF-8, layer names whose order is not that of the layers ("layer-10" before
// "layer-2"), prefixes, and values that are negative, fractional, huge or not finite. The page of
// the local endpoint shows the same text as it shows for the plain value.
TEST(HistogramTest, PublishedValueAndItsTextAreThoseOfEachLayersStats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Layers {
    const char* what;
    std::vector<LayerDef> defs;
    bool sorts = false;  // some layer sorts a window of points (no NaN then)
  };
  std::vector<LayerDef> many = {Raw({"count", "sum"}), Up(seconds(10), minutes(10), {"avg"})};
  for (int k = 2; k <= 10; ++k) many.push_back(Up(seconds(10 * k), minutes(10), {"max", "avg"}));
  std::vector<LayerDef> prefixed = {Raw({"count"}), Up(seconds(10), minutes(1), {"sum"})};
  prefixed[0].StatNamePrefix = "10s";
  prefixed[1].StatNamePrefix = "1m";
  const Layers layer_sets[] = {
      {"running totals",
       {Raw({"count", "sum", "avg", "min", "max"}),
        Up(seconds(10), minutes(1), {"anomaly1", "avg", "max"}, kAggregateSum)}},
      {"quantiles and scores",
       {Raw({"p50", "p95", "count"}), Up(seconds(10), minutes(1), {"anomalymin", "p25"})},
       true},
      {"eleven layers", many},
      {"prefixes", prefixed},
  };
  const std::string names[] = {"src|lines", "a \"quoted\"\\ name\t\x01|x",
                               "\xc3\xbc/\xe2\x82\xac|m", "bad\xff|m\xc3"};
  using Interval = std::vector<double>;
  const std::vector<Interval> intervals = {{}, {1, 2, 3},  {},     {-5, 0.1, 1e300},
                                           {}, {nan, inf}, {-inf}, {7}};
  for (const Layers& layers : layer_sets) {
    for (const std::string& name : names) {
      SCOPED_TRACE(::testing::Message() << layers.what << ", " << name);
      exp::Endpoint published, plain;
      published.StartOn("127.0.0.1", 0);
      plain.StartOn("127.0.0.1", 0);
      health::Registry registry(&published);
      EndpointHistogramPublisher publisher(published, registry);
      base::FakeClock clock;
      base::TimerService timers{clock, 0, "histo-text"};
      auto [made, st] = NewHistogram(name, layers.defs, nullptr,
                                     {WithTimerService(timers), WithPublisher(publisher)});
      ASSERT_TRUE(st.has_value()) << st.error().message();
      auto* h = static_cast<LayeredHistogram*>(made.get());
      // The value the plain way.
      const auto want = [h] {
        nlohmann::json v = nlohmann::json::object();
        for (const auto& l : h->layers()) {
          nlohmann::json stats = nlohmann::json::object();
          for (const auto& [stat, value] : l->CachedStats()) stats[l->StatName(stat)] = value;
          v[l->name()] = std::move(stats);
        }
        return v;
      };
      plain.Publish("histograms." + name, want);
      // The page's "mv" member, the last of the page.
      const auto mv = [](exp::Endpoint& e) {
        const std::string page = e.VarsText();
        return page.substr(page.find("\n\"mv\": "));
      };
      (void)h->Start();
      for (size_t i = 0; i < intervals.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "interval " << i);
        for (double v : intervals[i]) {
          if (!(layers.sorts && std::isnan(v))) h->RecordValue(v);
        }
        clock.Advance(seconds(10));
        const std::string text =
            want().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(h->Value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), text);
        std::string written;
        exp::JsonText w(written, exp::JsonText::BadText::kReplace);
        h->WriteValue(w);
        EXPECT_EQ(written, text);
        EXPECT_EQ(mv(published), mv(plain));
      }
      (void)h->Stop();
    }
  }
}

// A run of equal values is one entry however long; its summary follows the running totals' rules.
TEST(HistogramTest, ValueBatchRunsAndSummary) {
  ValueBatch b;
  EXPECT_TRUE(b.empty());
  b.AddRepeated(1, 200);
  b.Add(1);
  b.AddRepeated(7, 0);  // nothing
  b.Add(-2);
  b.Add(0.0);
  b.Add(-0.0);
  ASSERT_EQ(b.runs().size(), 4u) << "0 and -0 are runs of their own";
  EXPECT_EQ(b.runs()[0].value, 1);
  EXPECT_EQ(b.runs()[0].n, 201u);
  EXPECT_EQ(b.count(), 204u);
  EXPECT_EQ(b.sum(), 199);
  EXPECT_EQ(b.min(), -2);
  EXPECT_EQ(b.max(), 1);
  EXPECT_EQ(b.magnitude(), 203);
  EXPECT_TRUE(b.whole());
  b.Add(0.5);
  EXPECT_FALSE(b.whole());
  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.runs().empty());
  EXPECT_TRUE(b.whole());
  b.Add(-5);
  EXPECT_EQ(b.max(), -5) << "the maximum starts from the first value";
  EXPECT_EQ(b.min(), -5);
  // Read between adds: a run already in the summary takes later equal values into it.
  b.Add(-5);
  EXPECT_EQ(b.count(), 2u);
  EXPECT_EQ(b.sum(), -10);
  EXPECT_EQ(b.magnitude(), 10);
  b.AddRepeated(3, 2);
  EXPECT_EQ(b.count(), 4u);
  EXPECT_EQ(b.sum(), -4);
  EXPECT_EQ(b.max(), 3);
  ASSERT_EQ(b.runs().size(), 2u);
}

// A summary of whole values is that of a batch of them, for lists of odd and even lengths; lists
// with a fraction, NaN, an infinity, or magnitudes that reach 2^53 in total have none, and so do
// odd values past 2^52 (they are recorded value by value instead).
TEST(HistogramTest, SummarizeWholeIsTheSummaryOfWholeValues) {
  const double p52 = 4503599627370496.0;  // 2^52
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    bool whole;
  };
  const Case cases[] = {
      {{}, true},
      {{7}, true},
      {{-5}, true},
      {{120, 3, 3}, true},
      {{4, -9, 0, -0.0, 17}, true},
      {{-3, -1}, true},
      {{-0.0}, true},
      {{-1, -1, -0.0, 0}, false},  // which zero came first is not kept
      {{3, -0.0, 0, 1, 5}, false},
      {{-1, -0.0, 0}, false},
      {{0, -1, 0, 0, 2}, true},
      {{1e15, 2e15, 3e15}, true},
      {{p52 - 1, 1}, true},
      {{2, 0.5, 3}, false},
      {{1, 2, 3, 4, 1e-9}, false},
      {{5, std::nan("")}, false},
      {{inf}, false},
      {{3, -inf, 2}, false},
      {{p52, 1}, true},
      {{p52 + 1, 1}, false},        // odd past 2^52: recorded value by value
      {{4e15, 4e15, 4e15}, false},  // the magnitudes reach 2^53
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    const std::optional<WholeValues> got = SummarizeWhole(c.values);
    ASSERT_EQ(got.has_value(), c.whole);
    if (!got.has_value()) continue;
    ValueBatch want;
    for (double v : c.values) want.Add(v);
    EXPECT_TRUE(want.whole());
    EXPECT_EQ(got->count, want.count());
    EXPECT_EQ(got->sum, want.sum());
    EXPECT_EQ(got->magnitude, want.magnitude());
    EXPECT_EQ(std::bit_cast<uint64_t>(got->min), std::bit_cast<uint64_t>(want.min()));
    EXPECT_EQ(std::bit_cast<uint64_t>(got->max), std::bit_cast<uint64_t>(want.max()));
  }
}

// `got` holds the runs of `want`, bit for bit, and the same summary.
void ExpectSameBatch(const ValueBatch& got, const ValueBatch& want) {
  auto bits = [](const ValueBatch& b) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& r : b.runs()) out.emplace_back(std::bit_cast<uint64_t>(r.value), r.n);
    return out;
  };
  EXPECT_EQ(bits(got), bits(want));
  EXPECT_EQ(got.count(), want.count());
  EXPECT_EQ(got.whole(), want.whole());
  EXPECT_EQ(std::bit_cast<uint64_t>(got.min()), std::bit_cast<uint64_t>(want.min()));
  EXPECT_EQ(std::bit_cast<uint64_t>(got.max()), std::bit_cast<uint64_t>(want.max()));
  if (want.whole()) {
    EXPECT_EQ(got.sum(), want.sum());
    EXPECT_EQ(got.magnitude(), want.magnitude());
  }
}

// Adding a list in one pass leaves the batch as adding its values one by one, whether or not the
// summary was read before, runs, 0 and -0, NaN and fractions included.
TEST(HistogramTest, ValueBatchAddEachIsAddOfEach) {
  const std::vector<std::vector<double>> lists = {
      {},
      {3, 3, 3, 4},
      {0.0, -0.0, -0.0, 2},
      {4.5e15, 4.49e15},
      {2e13},  // the magnitudes' total crosses 2^53 here
      {1, std::nan(""), 5},
      {0.5, 7, 7},
      {9, 9}};
  // Whole up to the limit, and past it only when the magnitudes stay below it.
  const std::vector<std::vector<double>> whole_lists = {{4.6e15}, {4.6e15}, {1}};
  for (bool read_between : {false, true}) {
    SCOPED_TRACE(read_between);
    ValueBatch each, once;
    for (const auto& list : lists) {
      SCOPED_TRACE(list.size());
      for (double v : list) each.Add(v);
      once.AddEach(list, [](double v) { return v; });
      if (!read_between && &list != &lists.back()) continue;
      ExpectSameBatch(once, each);
    }
  }
  ValueBatch each, once;
  std::vector<bool> whole_after;
  for (const auto& list : whole_lists) {
    for (double v : list) each.Add(v);
    once.AddEach(list, [](double v) { return v; });
    EXPECT_EQ(once.whole(), each.whole());
    whole_after.push_back(once.whole());
  }
  EXPECT_EQ(whole_after, (std::vector<bool>{true, false, false}));
}

// The same with single values added between the lists (so that a list may come while the
// summary is behind) and with lists that open a batch with a value that bounds it on its own:
// NaN, infinities, -0.
TEST(HistogramTest, ValueBatchAddEachAfterAddIsAddOfEach) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> firsts = {
      {std::nan(""), 2, 1}, {inf, 3}, {-inf, -inf, 5}, {-0.0, 0.0}, {7, 7, std::nan("")}};
  const std::vector<std::vector<double>> lists = {{7, 7, 8}, {}, {1, 1}, {-3, 2.5}, {9}};
  for (const auto& first : firsts) {
    for (bool add_between : {false, true}) {
      SCOPED_TRACE(::testing::Message() << first.front() << " then " << first.size() - 1
                                        << " more; singles between: " << add_between);
      ValueBatch each, mixed;
      for (double v : first) each.Add(v);
      mixed.AddEach(first, [](double v) { return v; });
      for (const auto& list : lists) {
        if (add_between) {
          each.Add(7);
          mixed.Add(7);
        }
        for (double v : list) each.Add(v);
        mixed.AddEach(list, [](double v) { return v; });
      }
      ExpectSameBatch(mixed, each);
    }
  }
}

TEST(HistogramTest, ValuesAfterStopAreNotCounted) {
  Rig rig;
  auto h = rig.Make("h", {Raw({"count"}), Up(seconds(10), minutes(30), {"avg"})});
  (void)h->Start();
  h->RecordValue(1);
  (void)h->Stop();
  h->RecordValue(1);
  h->RecordValue(1);
  rig.clock.Advance(seconds(30));
  EXPECT_TRUE(rig.sc->Take().empty());  // no roll-ups while stopped
  (void)h->Start();                     // the same layers again
  h->RecordValue(1);
  rig.clock.Advance(seconds(10));
  auto reports = rig.sc->Take();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].at("h.count"), 2);
}

TEST(HistogramTest, StartAndStopActOnce) {
  Rig rig;
  auto h = rig.Make("h", {Raw({"count"}), Up(seconds(10), minutes(30), {"avg"})});
  (void)h->Stop();  // never started: nothing to do
  (void)h->Start();
  (void)h->Start();
  EXPECT_EQ(rig.timers.ActiveCount(), 1u);
  h->RecordValue(1);
  rig.clock.Advance(seconds(10));
  EXPECT_EQ(rig.sc->Take().size(), 2u);  // one pass per tick, not two
  (void)h->Stop();
  (void)h->Stop();
  EXPECT_EQ(rig.timers.ActiveCount(), 0u);
  EXPECT_FALSE(h->running());
}

TEST(HistogramTest, PublishedValueAndHealthWhileRunning) {
  Rig rig;
  auto h = rig.Make("src|lat", {Raw({"count"}), Up(seconds(10), minutes(30), {"avg", "anomaly1"})});
  EXPECT_TRUE(rig.table.Value("histograms.src|lat").is_null());
  (void)h->Start();
  h->RecordValue(4);
  rig.clock.Advance(seconds(10));
  const nlohmann::json want = {
      {"layer-0 0s:12s",
       {{"src|lat.count", 1},
        {"src|lat.sum", 4},
        {"src|lat.avg", 4},
        {"src|lat.max", 4},
        {"src|lat.min", 4}}},
      {"layer-1 10s:30m0s",
       {{"src|lat.count", 1},
        {"src|lat.sum", 4},
        {"src|lat.avg", 4},
        {"src|lat.max", 4},
        {"src|lat.min", 4},
        {"src|lat.stddev", 0},
        {"src|lat.anomaly1", 0}}},
  };
  EXPECT_EQ(rig.table.Value("histograms.src|lat"), want);
  auto health = rig.table.Health("src|lat");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->Status, "ok");
  EXPECT_EQ(health->Metrics, (std::map<std::string, health::MetricValue>{
                                 {"running", true}, {"component", std::string("histogram")}}));

  (void)h->Stop();
  EXPECT_TRUE(rig.table.Value("histograms.src|lat").is_null());
  EXPECT_EQ(rig.table.Health("src|lat"), nullptr);
}

TEST(HistogramTest, ByteSizeCountsStoredPoints) {
  Rig rig;
  auto h = rig.Make("h", {Raw({"count"}), Up(seconds(10), minutes(30), {"avg"})});
  (void)h->Start();
  h->RecordValue(1);
  EXPECT_EQ(h->ByteSize(), 0u);  // layer 0 keeps running totals
  rig.clock.Advance(seconds(30));
  EXPECT_EQ(h->ByteSize(), 3 * (sizeof(double) + sizeof(int64_t)));
}

TEST(HistogramTest, ConcurrentRecordersLoseNothing) {
  base::TimerService timers(base::RealClock(), 1);
  HistogramTable table;
  auto sc = std::make_shared<RecordingCollector>();
  auto [hist, st] = NewHistogram(
      "h",
      {Raw({"count"}), Up(std::chrono::hours(1), std::chrono::hours(1), {"sum"}, kAggregateSum)},
      sc, {WithTimerService(timers), WithPublisher(table)});
  auto* h = static_cast<LayeredHistogram*>(hist.get());
  (void)h->Start();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([h] {
        for (int i = 0; i < 2500; ++i) h->RecordValue(1);
      });
    }
  }
  h->Rollup();
  (void)h->Stop();
  EXPECT_EQ(h->layers()[1]->CachedStat("sum"), 10000);
}

// Recording, roll-ups and readers of the published value on three threads at once: nothing is
// lost and no lock order deadlocks (run under ThreadSanitizer too).
TEST(HistogramTest, ReadersRecordersAndRollupsTogether) {
  Rig rig;
  auto h =
      rig.Make("h", {Raw({"count"}), Up(seconds(10), minutes(30), {"sum", "p95"}, kAggregateSum)});
  (void)h->Start();
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done.load()) {
      auto v = rig.table.Values();
      (void)rig.table.Health("h");
      (void)h->ByteSize();
      if (v.contains("histograms.h")) {
        EXPECT_TRUE(v["histograms.h"].contains("layer-1 10s:30m0s"));
      }
    }
  });
  std::jthread recorder([&] {
    for (int i = 0; i < 5000; ++i) h->RecordValue(1);
  });
  for (int i = 0; i < 50; ++i) rig.clock.Advance(seconds(10));
  recorder.join();
  rig.clock.Advance(seconds(10));
  done = true;
  reader.join();
  EXPECT_EQ(h->layers()[1]->CachedStat("sum"), 5000);
}

// Tables that follow one another at one address (a test's locals) are distinct mutexes to
// ThreadSanitizer: the first one filled under the test's lock and the next one read while a
// published value takes that lock form no lock-order cycle, which a ThreadSanitizer build would
// report.
TEST(HistogramTableTest, TablesAtOneAddressKeepTheirOwnLockOrder) {
  std::mutex outer;
  std::optional<HistogramTable> table;
  table.emplace();
  {
    std::lock_guard lock(outer);
    table->Publish("first", [] { return nlohmann::json(1); });
  }
  table.reset();
  table.emplace();
  table->Publish("second", [&outer] {
    std::lock_guard lock(outer);
    return nlohmann::json(2);
  });
  EXPECT_EQ(table->Values(), nlohmann::json({{"second", 2}}));
}

// With an endpoint publisher, a started histogram shows on the local endpoint: its value under
// "mv" and its health under "health" of "/debug/vars"; stopping takes both away.
TEST(HistogramTest, StartedHistogramShowsOnTheLocalEndpoint) {
  exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  health::Registry registry(&endpoint);
  EndpointHistogramPublisher publisher(endpoint, registry);
  base::FakeClock clock;
  base::TimerService timers{clock, 0, "histo-endpoint"};
  std::vector<LayerDef> defs(2);
  defs[0].StatNamePrefix = "10s";
  defs[0].Retention = std::chrono::seconds(12);
  defs[0].EnabledStats = {"count"};
  defs[1].StatNamePrefix = "1m";
  defs[1].Resolution = std::chrono::seconds(10);
  defs[1].RollupFn = kAggregateAvg;
  defs[1].Retention = std::chrono::minutes(1);
  defs[1].EnabledStats = {"avg"};
  auto [h, st] = NewHistogram("wf|latency", defs, nullptr,
                              {WithTimerService(timers), WithPublisher(publisher)});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  (void)h->Start();
  auto vars = nlohmann::json::parse(endpoint.VarsText());
  EXPECT_TRUE(vars["mv"].contains("histograms.wf|latency")) << vars.dump();
  ASSERT_TRUE(vars["health"].contains("wf|latency")) << vars.dump();
  EXPECT_EQ(vars["health"]["wf|latency"]["component"], "histogram");
  EXPECT_EQ(vars["health"]["wf|latency"]["running"], true);
  EXPECT_EQ(vars["health"]["wf|latency"]["status"], "ok");
  (void)h->Stop();
  vars = nlohmann::json::parse(endpoint.VarsText());
  EXPECT_FALSE(vars["mv"].contains("histograms.wf|latency"));
  EXPECT_FALSE(vars["health"].contains("wf|latency"));
  EXPECT_TRUE(registry.View("wf|latency").is_null());
}

// The health of a histogram is held by a handle: one that stops after a newer histogram of its
// name started (the next instance's) leaves the newer one's health in place.
TEST(HistogramTest, StoppingLeavesANewerHistogramsHealthOfTheSameName) {
  base::FakeClock clock;
  base::TimerService timers{clock, 0, "histo-handle"};
  std::vector<LayerDef> defs(2);
  defs[0].Retention = std::chrono::seconds(12);
  defs[1].StatNamePrefix = "1m";
  defs[1].Resolution = std::chrono::seconds(10);
  defs[1].RollupFn = kAggregateAvg;
  defs[1].Retention = std::chrono::minutes(1);
  auto [old_one, st1] = NewHistogram("wf|handle", defs, nullptr, {WithTimerService(timers)});
  auto [newer, st2] = NewHistogram("wf|handle", defs, nullptr, {WithTimerService(timers)});
  ASSERT_TRUE(st1.has_value() && st2.has_value());
  EXPECT_EQ(old_one->Name(), "wf|handle");
  ASSERT_TRUE(old_one->Start().has_value());
  ASSERT_TRUE(newer->Start().has_value());
  ASSERT_TRUE(old_one->Stop().has_value());
  EXPECT_FALSE(health::DefaultRegistry().View("wf|handle").is_null());
  ASSERT_TRUE(newer->Stop().has_value());
  EXPECT_TRUE(health::DefaultRegistry().View("wf|handle").is_null());
}

}  // namespace
}  // namespace mv::metrics
