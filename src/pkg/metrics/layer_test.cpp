/*
 * Checks quantile calculation and the metric layer built on it: how a layer stores values, expires
 * them, computes stats, scores new values and names its reports. A test typically builds a
 * LayerDef, creates a Layer on a fake clock, feeds it with Add, then calls CacheStats followed by
 * ReportStats and reads the newest report from a RecordingCollector. CacheStats has to come first
 * because reports carry the cached results, not the live data. Time moves only through Advance on
 * the fake clock, so expiry and confidence limits can be tested at their exact boundaries.
 */
#include "pkg/metrics/layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "pkg/metrics/metrics_testing.h"

namespace mv::metrics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using testing::RecordingCollector;

// Every reported stat name is built on this string: StatName adds an optional "_prefix", then a
// dot and the stat, as the Names test spells out.
constexpr char kHist[] = "prod|stat|web-1|file|/x.log|errors";

// Sets a resolution of 10 s and a retention of 30 min, and leaves the other fields at their
// defaults. The layer index is passed separately, so the same definition can serve layer 0, where
// some sets of stats are kept as running totals instead of points.
LayerDef PointLayerDef(std::vector<StatType> stats) {
  LayerDef d;
  d.Resolution = seconds(10);
  d.Retention = minutes(30);
  d.EnabledStats = std::move(stats);
  return d;
}

// The wanted values follow a 1-based position of q * (n + 1), interpolating between the two
// neighbours. For five values and q = 0.25 the position is 1.5, halfway between 9 and 10, hence
// 9.5. Positions below 1 take the first value, positions at or above n take the last, and an empty
// input gives 0.
TEST(QuantileTest, Positions) {
  struct Case {
    std::vector<double> sorted;
    double q;
    double want;
  };
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  const Case cases[] = {
      {{}, 0.25, 0},
      {{7}, 0.25, 7},
      {{7}, 0.99, 7},
      {{1, 3}, 0.25, 1},  // pos 0.75 < 1
      {{1, 3}, 0.75, 3},  // pos 2.25 >= n
      {{9, 10, 11, 12, 13}, 0.25, 9.5},
      {{9, 10, 11, 12, 13}, 0.75, 12.5},
      {{9, 10, 11, 12, 13}, 0.95, 13},
      {{9, 10, 11, 12, 13}, 0.99, 13},
      {hundred, 0.95, 95.95},  // between s(95) and s(96)
      {hundred, 0.25, 25.25},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(QuantileOfSorted(c.sorted, c.q), c.want, 1e-9)
        << "n=" << c.sorted.size() << " q=" << c.q;
  }
}

// Selecting ranks must give exactly what sorting gives, for every size and with ties.
TEST(QuantileTest, SelectionMatchesSorting) {
  std::mt19937 rng(7);
  const std::vector<double> qs = {0.25, 0.75, 0.95, 0.99};
  // The sizes sit around the points where a rank changes its treatment. At n = 19, q = 0.95 lands
  // on position 19, the last value; at n = 20 it lands on 19.95 and must interpolate. At n = 3 the
  // quartiles fall on positions 1 and 3, both ends of the data.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 19, 20, 21, 99, 100, 101, 1080}) {
    for (int spread : {3, 1000000}) {  // many ties, then nearly none
      std::uniform_int_distribution<int> dist(-spread, spread);
      std::vector<double> values(n);
      for (double& v : values) v = dist(rng);
      // The sorted copy is taken before QuantilesOf receives the values, so the reference holds
      // even if that call reorders its input.
      std::vector<double> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      std::vector<double> got;
      QuantilesOf(values, qs, got);
      ASSERT_EQ(got.size(), qs.size());
      for (size_t i = 0; i < qs.size(); ++i) {
        // Exact equality, not a tolerance: both routes must pick the same ranks and do the same
        // interpolation arithmetic.
        EXPECT_EQ(got[i], QuantileOfSorted(sorted, qs[i])) << "n=" << n << " q=" << qs[i];
      }
    }
  }
}

// Stats of a window as a layer computes and reports them, for both storage forms.
// `stats` after `n` stats nothing computes ("a00", "a01", ...), which come first among the slots.
std::vector<StatType> AfterUnknown(int n, std::vector<StatType> stats) {
  std::vector<StatType> out;
  // The two digits are enough for n up to 100; seventy gives "a00" to "a69".
  for (int i = 0; i < n; ++i)
    out.push_back(StatType(1, 'a') + char('0' + i / 10) + char('0' + i % 10));
  out.insert(out.end(), stats.begin(), stats.end());
  return out;
}

TEST(LayerStatsTest, WindowStats) {
  struct Case {
    const char* what;
    int idx;
    std::vector<StatType> enabled;
    std::vector<double> values;
    StatValues want;  // by stat, not by piped name
  };
  // The standard deviation divides by n, not n - 1: the deviations of 10, 12, 11, 13, 9 from 11
  // have squares summing to 10, and 10 / 5 = 2. In the same way {1, 3} gives 1.
  const double sqrt2 = std::sqrt(2.0);
  const Case cases[] = {
      {"points: plain stats and quartiles",
       1,
       {"count", "sum", "avg", "min", "max", "stddev", "p25", "p75", "p95", "p99"},
       {10, 12, 11, 13, 9},
       {{"count", 5},
        {"sum", 55},
        {"avg", 11},
        {"min", 9},
        {"max", 13},
        {"stddev", sqrt2},
        {"p25", 9.5},
        {"p75", 12.5},
        {"p95", 13},
        {"p99", 13}}},
      {"points: negative values keep their maximum",
       1,
       {"max", "min", "avg"},
       {-5, -2, -9},
       {{"max", -2}, {"min", -9}, {"avg", -16.0 / 3}}},
      {"points: empty window is all zero",
       1,
       {"count", "sum", "avg", "min", "max", "stddev", "p25", "p99"},
       {},
       {{"count", 0},
        {"sum", 0},
        {"avg", 0},
        {"min", 0},
        {"max", 0},
        {"stddev", 0},
        {"p25", 0},
        {"p99", 0}}},
      {"running totals",
       0,
       {"count", "sum", "avg", "min", "max"},
       {4, 8, 3},
       {{"count", 3}, {"sum", 15}, {"avg", 5}, {"min", 3}, {"max", 8}}},
      {"running totals: negative values keep their maximum",
       0,
       {"max", "min"},
       {-5, -2, -9},
       {{"max", -2}, {"min", -9}}},
      {"running totals: empty period",
       0,
       {"count", "sum", "avg", "min", "max"},
       {},
       {{"count", 0}, {"sum", 0}, {"avg", 0}, {"min", 0}, {"max", 0}}},
      {"unknown stat is never reported", 1, {"p50", "count"}, {1, 2}, {{"count", 2}}},
      {"stddev alone on layer 0 stores points", 0, {"stddev"}, {1, 3}, {{"stddev", 1}}},
  };
  // Each case also after seventy stats nothing computes, which put the computed ones past the
  // 64th slot, in a second word of the layer's marks of what it computed.
  for (const Case& c : cases) {
    // The wanted stats are the same in both runs, since unknown stats must not appear in the
    // report however many there are.
    for (int unknown : {0, 70}) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(unknown);
      base::FakeClock clock;
      auto sc = std::make_shared<RecordingCollector>();
      LayerDef def = PointLayerDef(AfterUnknown(unknown, c.enabled));
      if (c.idx == 0) def.Resolution = seconds(0);
      Layer layer(c.idx, def, kHist, sc, clock);
      // Raw values are never scored, so this only fills the window or the totals.
      for (double v : c.values) layer.Add(v, /*raw=*/true);
      layer.CacheStats();
      layer.ReportStats();
      StatValues want;
      // The table uses bare stat names; the report uses full ones, so they are translated through
      // the layer itself.
      for (const auto& [stat, v] : c.want) want[layer.StatName(stat)] = v;
      const StatValues got = sc->last();
      // Equal sizes catch a stat that should not have been reported; the loop below then catches a
      // missing or wrong one.
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [name, v] : want) {
        ASSERT_TRUE(got.contains(name)) << name;
        EXPECT_NEAR(got.at(name), v, 1e-9) << name;
      }
    }
  }
}

// Layer 0 keeps only running totals when count, sum, avg, min and max are all it needs. A
// percentile, stddev or anomaly score makes it store points, and layer 1 stores points even for
// count alone. The resolution is 10 s in each case, so it is the index and the stats that decide.
TEST(LayerStatsTest, StorageFormFollowsTheStatsNeeded) {
  struct Case {
    int idx;
    std::vector<StatType> enabled;
    bool totals;
  };
  const Case cases[] = {
      {0, {"count"}, true},   {0, {"count", "avg", "max"}, true}, {0, {"p95"}, false},
      {0, {"stddev"}, false}, {0, {"anomaly1"}, false},           {0, {"anomaly2"}, false},
      {1, {"count"}, false},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    LayerDef def = PointLayerDef(c.enabled);
    Layer layer(c.idx, def, kHist, nullptr, clock);
    layer.Add(1, true);
    layer.Add(2, true);
    EXPECT_EQ(layer.single_interval_optimized(), c.totals)
        << "idx " << c.idx << " " << c.enabled.front();
    // Totals count as no point storage. Two points take a double and a 64-bit integer each, 32
    // bytes with the usual 8-byte double.
    EXPECT_EQ(layer.ByteSize(), c.totals ? 0u : 2 * (sizeof(double) + sizeof(int64_t)));
  }
}

// Layers of equal definitions share what follows from them; a definition that differs in any
// field must keep its own, or a layer would compute, name or score by another's settings.
TEST(LayerStatsTest, EachDefinitionKeepsItsOwnSettings) {
  // The floating-point fields are compared by their bits because == would call 0.0 and -0.0 equal
  // and a NaN different from itself, which would defeat the "negative zero" and "nan" variants.
  auto field_eq = [](const LayerDef& a, const LayerDef& b) {
    return a.StatNamePrefix == b.StatNamePrefix && a.Resolution == b.Resolution &&
           a.RollupFn == b.RollupFn && a.SkipRollupWhenNoData == b.SkipRollupWhenNoData &&
           a.Retention == b.Retention && a.EnabledStats == b.EnabledStats &&
           a.SendStatsToMVBackend == b.SendStatsToMVBackend &&
           std::bit_cast<uint64_t>(a.AnomalyTolerance) ==
               std::bit_cast<uint64_t>(b.AnomalyTolerance) &&
           a.ConfidencePeriod == b.ConfidencePeriod &&
           std::bit_cast<uint64_t>(a.AnomalyCoefficient) ==
               std::bit_cast<uint64_t>(b.AnomalyCoefficient);
  };
  const LayerDef base = PointLayerDef({"count", "anomaly1"});
  std::vector<std::pair<const char*, LayerDef>> variants = {{"base", base}};
  // Each variant starts from a fresh copy of the base and changes one thing, so a mix-up points to
  // the field that was ignored.
  auto vary = [&](const char* what, auto change) {
    LayerDef d = base;
    change(d);
    variants.emplace_back(what, d);
  };
  vary("prefix", [](LayerDef& d) { d.StatNamePrefix = "p"; });
  vary("resolution", [](LayerDef& d) { d.Resolution = seconds(20); });
  vary("rollup", [](LayerDef& d) { d.RollupFn = kAggregateMax; });
  vary("skip", [](LayerDef& d) { d.SkipRollupWhenNoData = true; });
  vary("retention", [](LayerDef& d) { d.Retention = minutes(60); });
  vary("stats", [](LayerDef& d) { d.EnabledStats = {"count"}; });
  vary("stat order", [](LayerDef& d) { d.EnabledStats = {"anomaly1", "count"}; });
  vary("backend", [](LayerDef& d) { d.SendStatsToMVBackend = true; });
  vary("tolerance", [](LayerDef& d) { d.AnomalyTolerance = 0.5; });
  vary("negative zero", [](LayerDef& d) { d.AnomalyTolerance = -0.0; });
  vary("nan", [](LayerDef& d) { d.AnomalyTolerance = std::nan(""); });
  vary("confidence", [](LayerDef& d) { d.ConfidencePeriod = minutes(5); });
  vary("coefficient", [](LayerDef& d) { d.AnomalyCoefficient = 3; });
  base::FakeClock clock;
  // The layers stay alive to the end, so all the definitions exist side by side and the last check
  // can still compare addresses.
  std::vector<std::unique_ptr<Layer>> layers;
  for (int idx : {0, 1}) {
    for (const auto& [what, def] : variants) {
      layers.push_back(std::make_unique<Layer>(idx, def, kHist, nullptr, clock));
      const Layer& l = *layers.back();
      EXPECT_TRUE(field_eq(l.def(), def)) << what << " idx " << idx;
      EXPECT_EQ(l.idx(), idx) << what;
      // The space after the index is part of the match, so "layer-1" cannot pass for "layer-10".
      EXPECT_TRUE(l.name().starts_with("layer-" + std::to_string(idx) + " ")) << what;
    }
  }
  // An equal definition, made again, reads the same settings as the first of its kind.
  Layer again(1, LayerDef(base), "other", nullptr, clock);
  // Layers for index 0 fill the first variants.size() places, so this entry is the base definition
  // at index 1, the same pair as the new layer. Equal addresses show that the definition is shared
  // and not merely equal.
  EXPECT_EQ(&again.def(), &layers[variants.size()]->def());
  // The histogram name is not part of the shared settings: this layer must use its own.
  EXPECT_EQ(again.StatName("count"), "other.count");
}

TEST(LayerStatsTest, RunningTotalsStartOverAfterRetire) {
  base::FakeClock clock;
  auto sc = std::make_shared<RecordingCollector>();
  LayerDef def = PointLayerDef({"count", "min", "max", "sum"});
  def.Resolution = seconds(0);
  Layer layer(0, def, kHist, sc, clock);
  layer.Add(5, true);
  layer.CacheStats();
  layer.ReportStats();
  // Retire closes the period for running totals, so it comes after the report. Without the reset
  // the second period would show count 2 and sum 4 instead of 1 and -1.
  layer.Retire();
  layer.Add(-1, true);  // a fresh period: neither the old maximum nor a 0 start leaks in
  layer.CacheStats();
  layer.ReportStats();
  const StatValues got = sc->last();
  EXPECT_EQ(got.at(std::string(kHist) + ".count"), 1);
  EXPECT_EQ(got.at(std::string(kHist) + ".max"), -1);
  EXPECT_EQ(got.at(std::string(kHist) + ".min"), -1);
  EXPECT_EQ(got.at(std::string(kHist) + ".sum"), -1);
}

TEST(LayerStatsTest, RetentionDropsOldPointsOnly) {
  base::FakeClock clock;
  auto sc = std::make_shared<RecordingCollector>();
  LayerDef def;
  def.Retention = seconds(12);
  // The p95 makes layer 0 store points; with count alone it would keep totals and there would be
  // no single points to expire.
  def.EnabledStats = {"p95", "count"};
  Layer layer(0, def, kHist, sc, clock);
  layer.Add(1000, true);
  clock.Advance(seconds(10));
  layer.Add(1, true);
  layer.Add(2, true);
  clock.Advance(seconds(2));  // the first point is exactly at the cut-off: kept
  layer.Retire();
  EXPECT_EQ(layer.PointCount(), 3u);
  // The clock now reads 13 s after the start, so the cut-off is at 1 s and the point from 0 s
  // falls out, while those from 10 s stay.
  clock.Advance(seconds(1));
  layer.Retire();
  EXPECT_EQ(layer.PointCount(), 2u);
  layer.CacheStats();
  layer.ReportStats();
  // If 1000 were still in the window it would be the p95: with three values the position is 3.8,
  // past the end.
  EXPECT_EQ(sc->last().at(std::string(kHist) + ".p95"), 2);
  EXPECT_EQ(sc->last().at(std::string(kHist) + ".count"), 2);
}

// A window that slides for a long while, over bursts and quiet spells, holds exactly the points
// of its retention: what is dropped from its front is never seen again, and what is kept keeps
// its order and values, however often the storage reclaims the dropped room.
TEST(LayerStatsTest, SlidingWindowKeepsExactlyTheRetainedPoints) {
  base::FakeClock clock;
  auto sc = std::make_shared<RecordingCollector>();
  LayerDef def;
  def.Retention = seconds(30);
  def.EnabledStats = {"p95", "count", "max", "min"};
  Layer layer(0, def, kHist, sc, clock);
  std::vector<std::pair<int64_t, double>> model;  // second, value
  // Each value is used once and is larger than the one before, so a lost, repeated or reordered
  // point shows up in min, max or p95.
  double next = 0;
  for (int64_t t = 0; t < 400; ++t) {
    // Bursts of up to 90 points, and quiet stretches that empty the window.
    const int n = (t / 100) % 2 == 1 && t % 100 > 40 ? 0 : static_cast<int>((t * 37) % 91);
    for (int i = 0; i < n; ++i) {
      layer.Add(next, true);
      model.emplace_back(t, next);
      next += 1;
    }
    clock.Advance(seconds(1));
    layer.Retire();
    // The model applies the same inclusive cut-off as the layer. At t = 31 the clock reads 32 s,
    // the cut-off is 2 s, and points from second 1 go while those from second 2 stay.
    std::erase_if(model, [&](const auto& p) { return p.first < t + 1 - 30; });
    ASSERT_EQ(layer.PointCount(), model.size()) << "second " << t;
    // An empty model has no front or back to compare with.
    if (model.empty()) continue;
    layer.CacheStats();
    layer.ReportStats();
    EXPECT_EQ(sc->last().at(std::string(kHist) + ".count"), static_cast<double>(model.size()));
    // The values only grow, so the window's oldest and newest are its least and greatest.
    EXPECT_EQ(sc->last().at(std::string(kHist) + ".min"), model.front().second) << "second " << t;
    EXPECT_EQ(sc->last().at(std::string(kHist) + ".max"), model.back().second) << "second " << t;
    std::vector<double> values;
    // The model is already in ascending order, so its values can go to QuantileOfSorted without
    // sorting.
    for (const auto& p : model) values.push_back(p.second);
    EXPECT_EQ(sc->last().at(std::string(kHist) + ".p95"), QuantileOfSorted(values, 0.95))
        << "second " << t;
  }
  // The run ends in a quiet stretch: the last points, from second 340, leave at t = 370. The
  // window is already empty here, and the byte size must be zero as well.
  layer.DropPoints();
  EXPECT_EQ(layer.PointCount(), 0u);
  EXPECT_EQ(layer.ByteSize(), 0u);
}

TEST(LayerStatsTest, CachedStatsStayUntilDataChanges) {
  base::FakeClock clock;
  Layer layer(1, PointLayerDef({"count"}), kHist, nullptr, clock);
  layer.Add(1, true);
  layer.CacheStats();
  // CachedStat reads what the last CacheStats left; Add does not update it.
  EXPECT_EQ(layer.CachedStat("count"), 1);
  layer.Add(1, true);
  EXPECT_EQ(layer.CachedStat("count"), 1);  // stale until computed again
  layer.CacheStats();
  EXPECT_EQ(layer.CachedStat("count"), 2);
}

TEST(LayerStatsTest, Names) {
  base::FakeClock clock;
  LayerDef raw;
  raw.Retention = seconds(12);
  LayerDef up;
  up.Resolution = seconds(10);
  up.Retention = minutes(30);
  up.StatNamePrefix = "10s";
  LayerDef sub;
  // A fractional number of seconds has to appear as "1.5s" in the name, not be rounded.
  sub.Resolution = std::chrono::milliseconds(1500);
  sub.Retention = hours(3);
  Layer l0(0, raw, kHist, nullptr, clock);
  Layer l1(1, up, kHist, nullptr, clock);
  Layer l2(2, sub, kHist, nullptr, clock);
  EXPECT_EQ(l0.name(), "layer-0 0s:12s");
  EXPECT_EQ(l1.name(), "layer-1 10s:30m0s");
  EXPECT_EQ(l2.name(), "layer-2 1.5s:3h0m0s");
  EXPECT_EQ(l0.StatName("count"), "prod|stat|web-1|file|/x.log|errors.count");
  EXPECT_EQ(l1.StatName("count"), "prod|stat|web-1|file|/x.log|errors_10s.count");
}

// The anomaly scores of one rolled-up value against a window, with the window's stats computed
// before the value joins it.
TEST(AnomalyTest, Scores) {
  struct Case {
    const char* what;
    std::vector<double> window;
    double x;
    double tolerance;
    double coefficient;
    std::chrono::nanoseconds confidence;
    double a1, a2, amin;
  };
  const Case cases[] = {
      {"worked example", {10, 12, 11, 13, 9}, 20, 0, 0, minutes(1), 63.6396103, 30, 30},
      {"tolerance widens the spread",
       {10, 12, 11, 13, 9},
       20,
       0.2,
       0,
       minutes(1),
       40.9090909,
       30,
       30},
      {"coefficient works both ways", {10, 12, 11, 13, 9}, 20, 0, 20, minutes(1), 100, 15, 15},
      {"negative coefficient means the default",
       {10, 12, 11, 13, 9},
       20,
       0,
       -3,
       minutes(1),
       63.6396103,
       30,
       30},
      {"below the mean scores the same",
       {10, 12, 11, 13, 9},
       2,
       0,
       0,
       minutes(1),
       63.6396103,
       30,
       30},
      {"far value is capped at exactly 100",
       {10, 12, 11, 13, 9},
       1e6,
       0,
       0,
       minutes(1),
       100,
       100,
       100},
      {"equal window without tolerance", {100, 100, 100, 100}, 1e6, 0, 0, minutes(1), 0, 0, 0},
      {"equal window with tolerance", {100, 100, 100, 100}, 150, 0.1, 0, minutes(1), 50, 50, 50},
      {"empty window", {}, 42, 0, 0, minutes(1), 0, 0, 0},
      {"confidence period not over", {10, 12, 11, 13, 9}, 20, 0, 0, hours(1), 0, 0, 0},
      {"confidence period just over",
       {10, 12, 11, 13, 9},
       20,
       0,
       0,
       minutes(2),
       63.6396103,
       30,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::FakeClock clock;
    auto sc = std::make_shared<RecordingCollector>();
    LayerDef def = PointLayerDef({"anomaly1", "anomaly2", "anomalymin"});
    def.AnomalyTolerance = c.tolerance;
    def.AnomalyCoefficient = c.coefficient;
    def.ConfidencePeriod = c.confidence;
    Layer layer(1, def, kHist, sc, clock);
    // Two minutes pass between creating the layer and scoring. A confidence period of exactly two
    // minutes therefore counts as over, while one hour does not and gives zeros.
    clock.Advance(minutes(2));
    for (double v : c.window) layer.Add(v, /*raw=*/true);
    // Passing raw as false marks a rolled-up value, which is what triggers scoring; the window
    // above was filled without it.
    layer.Add(c.x, /*raw=*/false);
    layer.CacheStats();
    layer.ReportStats();
    const StatValues got = sc->last();
    EXPECT_NEAR(got.at(layer.StatName("anomaly1")), c.a1, 1e-6);
    EXPECT_NEAR(got.at(layer.StatName("anomaly2")), c.a2, 1e-6);
    EXPECT_NEAR(got.at(layer.StatName("anomalymin")), c.amin, 1e-6);
  }
}

TEST(AnomalyTest, ScoresNeedTheirStatsAndStayUntilReplaced) {
  base::FakeClock clock;
  auto sc = std::make_shared<RecordingCollector>();
  Layer layer(1, PointLayerDef({"anomaly1", "avg"}), kHist, sc, clock);
  for (double v : {10, 12, 11, 13, 9}) layer.Add(v, true);
  layer.Add(20, false);
  // Recomputing the window's stats keeps the score of the newest value.
  layer.CacheStats();
  // A raw value changes the window but brings no score of its own, so the score of 20 must survive
  // the next CacheStats.
  layer.Add(5, true);
  layer.CacheStats();
  EXPECT_NEAR(*layer.CachedStat("anomaly1"), 63.6396103, 1e-6);
  // "anomaly1" alone asks for no quartiles.
  EXPECT_FALSE(layer.CachedStat("p25").has_value());
}

TEST(AnomalyTest, RawValuesAreNeverScored) {
  base::FakeClock clock;
  auto sc = std::make_shared<RecordingCollector>();
  LayerDef def = PointLayerDef({"anomaly1", "anomaly2", "anomalymin", "count"});
  def.Resolution = seconds(0);
  Layer layer(0, def, kHist, sc, clock);
  // An hour passes so that a confidence period still running cannot be the reason why no score
  // appears.
  clock.Advance(hours(1));
  for (double v : {10, 12, 11, 13, 9, 1000}) layer.Add(v, true);
  layer.CacheStats();
  layer.ReportStats();
  // The match is on the whole map: the anomaly stats must be absent, not reported as zero, even
  // though 1000 lies far from the rest.
  EXPECT_THAT(sc->last(), ::testing::ElementsAre(::testing::Key(layer.StatName("count"))));
}

TEST(AnomalyTest, SkippedRollupReportsZeroForEveryEnabledStat) {
  base::FakeClock clock;
  auto sc = std::make_shared<RecordingCollector>();
  Layer layer(1, PointLayerDef({"avg", "anomaly1", "p50"}), kHist, sc, clock);
  clock.Advance(hours(1));
  for (double v : {10, 12, 11, 13, 9}) layer.Add(v, true);
  layer.Add(20, false);
  // While the rollup is marked as skipped, the report has a zero for each enabled stat, including
  // "p50", which a normal report leaves out.
  layer.SetRollupSkipped(true);
  layer.CacheStats();
  layer.ReportStats();
  StatValues want{
      {layer.StatName("avg"), 0}, {layer.StatName("anomaly1"), 0}, {layer.StatName("p50"), 0}};
  EXPECT_EQ(sc->last(), want);
  layer.SetRollupSkipped(false);
  // There is no new CacheStats here: the one made during the skip must still have left the true
  // mean, 75 / 6 = 12.5, ready to be reported once the mark is cleared.
  layer.ReportStats();
  EXPECT_NEAR(sc->last().at(layer.StatName("avg")), 75.0 / 6, 1e-9);
}

}  // namespace
}  // namespace mv::metrics
