/*
 * Drives the anomaly calculator through passes of stats and steps of a fake clock, then checks
 * what reaches the collector, threshold checker, health registry and histogram table. Most tests
 * build a started calculator with the fixture's `Make`, call `Process`, and advance the clock so
 * that the interval's roll-up happens before the assertions. The race test instead uses a timer
 * service with worker threads, and the last test puts a real store in the collector's place. A
 * value has to be processed before the clock advances, or it misses the interval being checked.
 */
#include "internal/statprocessors/anomaly_calculator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/statprocessors/statprocessors_testing.h"
#include "internal/store/store.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/histogram.h"

namespace mv::statprocessors {
namespace {

using namespace std::chrono_literals;
using testing::RecordingCollector;
using testing::RecordingThresholdChecker;

// Histograms and the cache run on a timer service without threads over a fake clock, so
// `Advance` runs due roll-ups and sweeps synchronously.
class AnomalyCalculatorTest : public ::testing::Test {
 protected:
  // Returns a calculator that is already started. `interval` can be changed because some tests
  // need one that the fixed one-hour retention does not fit.
  std::shared_ptr<AnomalyCalculator> Make(std::string metric_name,
                                          std::vector<AnomalyCalculatorOption> opts = {},
                                          std::chrono::nanoseconds interval = 60s) {
    // Appended after the caller's options. Without the fixture's timer service, roll-ups and
    // sweeps would run on the shared one and `clock_.Advance` would not trigger them.
    opts.push_back(
        WithHistogramOptions({metrics::WithTimerService(timers_), metrics::WithPublisher(table_)}));
    opts.push_back(WithHealthRegistry(health_));
    auto c =
        NewAnomalyCalculator("wf-anomaly-pipe", interval, 1h, std::move(metric_name), sc_, opts);
    (void)c->Start();
    return c;
  }

  // Declaration order matters: `timers_` refers to `clock_`, and calculators refer to `health_`,
  // `timers_` and `table_`. Calculators are locals of the test bodies, so they are destroyed
  // before these members.
  base::FakeClock clock_;
  health::Registry health_;
  base::TimerService timers_{clock_, 0};
  metrics::HistogramTable table_;
  std::shared_ptr<RecordingCollector> sc_ = std::make_shared<RecordingCollector>();
  std::shared_ptr<RecordingThresholdChecker> tc_ = std::make_shared<RecordingThresholdChecker>();
};

TEST_F(AnomalyCalculatorTest, CountKeyGetsASumHistogramThatReportsOnlyItsScore) {
  records::RuleThreshold t;
  t.AnomalyScoreLimit = 50;
  auto c = Make("errors.count", {WithThreshold(tc_, t)});
  EXPECT_EQ(c->Name(), "wf-anomaly-pipe-anomaly-calculator");
  EXPECT_EQ(health_.View(c->Name())["component"], "anomaly_calculator");
  EXPECT_EQ(health_.View(c->Name())["running"], true);

  for (int i = 0; i < 3; ++i) {
    // Only the first key ends with "errors.count"; "G|errors.avg" is passed over, so its 3 must
    // not influence or add any output.
    EXPECT_TRUE(c->Process({{"G|errors.count", 42}, {"G|errors.avg", 3}}).empty());
    clock_.Advance(60s);
    EXPECT_EQ(sc_->Take(), (metrics::StatValues{{"G|errors.anomaly1", 0}}))
        << "the watched stat is never written back";
  }
  // Three passes but one registration: later passes find the histogram in the cache and skip the
  // branch that calls `SetThreshold`. "G|errors.count" is split into source "G" and name "errors".
  auto calls = tc_->calls();
  ASSERT_EQ(calls.size(), 1u) << "registered once, on first sight";
  EXPECT_EQ(std::get<0>(calls[0]), "G");
  EXPECT_EQ(std::get<1>(calls[0]), "errors");
  EXPECT_EQ(std::get<2>(calls[0]), t);
  EXPECT_TRUE(table_.Health("G|errors") != nullptr) << "the histogram is named by the key's stem";
  EXPECT_EQ(c->HistogramCount(), 1u);

  auto defs = c->LayerDefs();
  // Twice the 60 s interval, so the raw samples outlast the interval being rolled up.
  EXPECT_EQ(defs[0].Retention, 120s);
  EXPECT_TRUE(defs[0].EnabledStats.empty());
  EXPECT_EQ(defs[1].RollupFn, metrics::kAggregateSum);
  EXPECT_EQ(defs[1].Resolution, 60s);
  EXPECT_EQ(defs[1].Retention, 1h);
  EXPECT_EQ(defs[1].EnabledStats, std::vector<std::string>{"anomaly1"});
  (void)c->Stop();
}

TEST_F(AnomalyCalculatorTest, SettingsAndRollupFunction) {
  // The positional values are, in order, confidence period, tolerance, skipping of empty intervals
  // and coefficient, as the assertions on the upper layer show.
  records::AnomalySettings s{10min, 0.1, true, 3};
  auto avg = Make("latency.avg", {WithAnomalySettings(s)});
  auto defs = avg->LayerDefs();
  EXPECT_EQ(defs[1].RollupFn, metrics::kAggregateAvg);
  EXPECT_EQ(defs[1].ConfidencePeriod, 10min);
  EXPECT_EQ(defs[1].AnomalyTolerance, 0.1);
  EXPECT_TRUE(defs[1].SkipRollupWhenNoData);
  EXPECT_EQ(defs[1].AnomalyCoefficient, 3);
  // Without options: zero settings, and nothing is registered anywhere.
  auto plain = Make("x.count");
  defs = plain->LayerDefs();
  EXPECT_EQ(defs[1].ConfidencePeriod, 0s);
  EXPECT_EQ(defs[1].AnomalyTolerance, 0);
  EXPECT_FALSE(defs[1].SkipRollupWhenNoData);
  EXPECT_EQ(defs[1].AnomalyCoefficient, 0);
  (void)avg->Stop();
  (void)plain->Stop();
}

// Matching is a case-sensitive `ends_with` on the whole key, with no regard for name boundaries:
// "G|ax.count" matches "x.count" although its metric is "ax". Each matching key gets its own
// histogram, so the same metric under sources "G" and "H" counts twice.
TEST_F(AnomalyCalculatorTest, KeysMatchByPlainSuffix) {
  struct Case {
    std::string metric;
    std::vector<std::string> keys;
    size_t histograms;
  } cases[] = {
      {"x.count", {"G|x.counts", "G|x.coun"}, 0},
      {"x.count", {"G|ax.count", "G|x.count", "H|x.count"}, 3},
      {"x.count", {"G|X.COUNT"}, 0},
      {"", {"G|a.count", "G|b.avg"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    auto calc = Make(c.metric, {WithThreshold(tc_, {})});
    metrics::StatValues in;
    for (const auto& k : c.keys) in[k] = 1;
    calc->Process(in);
    EXPECT_EQ(calc->HistogramCount(), c.histograms);
    // A pass without stats has nothing to match and must be harmless.
    calc->Process({});
    (void)calc->Stop();
  }
}

TEST_F(AnomalyCalculatorTest, IdleKeysAreEvictedAndStartAgain) {
  auto c = Make("errors.count", {WithThreshold(tc_, {})});
  c->Process({{"G|errors.count", 1}});
  // Three intervals without a value, then the sweep after them takes the histogram.
  for (int i = 0; i < 3; ++i) clock_.Advance(60s);
  // The entry was filed at 0 s with a lifetime of 3 * 60 = 180 s. The sweep at 180 s still leaves
  // it, and the one at 240 s removes it.
  EXPECT_EQ(c->HistogramCount(), 1u);
  clock_.Advance(60s);
  EXPECT_EQ(c->HistogramCount(), 0u);
  EXPECT_TRUE(table_.Health("G|errors") == nullptr) << "the evicted histogram is stopped";
  // A key that keeps arriving keeps its histogram.
  for (int i = 0; i < 6; ++i) {
    // Each pass files the histogram again and restarts its 180 s, so a clock step of 60 s never
    // lets it expire.
    c->Process({{"G|errors.count", 1}});
    clock_.Advance(60s);
  }
  EXPECT_EQ(c->HistogramCount(), 1u);
  // One registration came from the first value and one from the first pass after the eviction; the
  // other five passes hit the cache.
  EXPECT_EQ(tc_->calls().size(), 2u) << "a returning key registers its threshold again";
  (void)c->Stop();
}

// A failed build is not cached, so each arrival tries again and logs again: two passes give two
// lines per calculator. The three calculators fail for different reasons: no '.' in the key, a
// retention that is not a multiple of the interval, and a zero interval.
TEST_F(AnomalyCalculatorTest, UnbuildableKeysLogOnEveryArrival) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  auto nodot = Make("count", {WithThreshold(tc_, {})});
  auto badret = Make("x.count", {}, 7s);  // 1 h is no multiple of 7 s
  // The constructor falls back to a 60 s sweep period here, so the calculator exists and the
  // failure appears only when a key is recorded.
  auto zero = Make("x.count", {}, 0s);
  for (int i = 0; i < 2; ++i) {
    nodot->Process({{"Gcount", 1}});
    badret->Process({{"G|x.count", 1}});
    zero->Process({{"G|x.count", 1}});
  }
  log::SetWriterForTest(old);
  const std::string text = lines->Text();
  auto occurrences = [&](const std::string& s) {
    size_t n = 0;
    // Moving on by one character after a match keeps `find` from returning the same position
    // forever.
    for (size_t at = 0; (at = text.find(s, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("Failed to create histogram for metric Gcount, err: invalid metric name "
                        "\"Gcount\". couldn't find last index of '.'"),
            2u);
  EXPECT_EQ(occurrences("Failed to create histogram for metric G|x.count, err: layer 1 - "
                        "retention: 1h0m0s should be multiplier"),
            2u);
  EXPECT_EQ(occurrences("Failed to create histogram for metric G|x.count, err: layer 1 resolution "
                        "should be greater than 0"),
            2u);
  EXPECT_EQ(nodot->HistogramCount() + badret->HistogramCount() + zero->HistogramCount(), 0u);
  // The threshold is registered only after a successful build, so "Gcount" leaves no call behind.
  EXPECT_TRUE(tc_->calls().empty());
  EXPECT_TRUE(sc_->Take().empty());
}

TEST_F(AnomalyCalculatorTest, StopStopsEveryHistogramOnce) {
  auto c = Make("count");
  c->Process({{"G|a.count", 1}, {"G|b.count", 1}, {"H|c.count", 1}});
  EXPECT_EQ(timers_.ActiveCount(), 4u) << "three roll-up schedules and the cache sweep";
  (void)c->Stop();
  // Stopping the calculator must end the histograms' schedules as well as the sweep. The second
  // `Stop` below finds the running flag off and returns at once.
  EXPECT_EQ(timers_.ActiveCount(), 0u);
  EXPECT_TRUE(health_.View(c->Name()).is_null());
  EXPECT_TRUE(table_.Health("G|a") == nullptr);
  (void)c->Stop();
}

// Recording on the pipe's task races the sweep on the timer workers: whatever the interleaving, a
// histogram is running exactly while the cache holds it, and Stop leaves none running.
TEST_F(AnomalyCalculatorTest, RecordAndEvictionRaceLeavesNoStrayHistogram) {
  // Declared before the calculator so that it is destroyed after it; the calculator's sweep and
  // roll-ups are scheduled on it.
  base::TimerService workers(clock_, 2, "anomaly-race");
  auto c = NewAnomalyCalculator(
      "race", 60s, 1h, "count", sc_,
      {WithHistogramOptions({metrics::WithTimerService(workers), metrics::WithPublisher(table_)})});
  (void)c->Start();
  // 400 steps of 30 s make 12000 s, or 200 intervals, while the main thread feeds values in
  // alternating blocks of 500 passes.
  std::thread advancer([&] {
    for (int i = 0; i < 400; ++i) clock_.Advance(30s);
  });
  for (int i = 0; i < 4000; ++i) {
    // Bursts of values with gaps, so keys are evicted and come back.
    if ((i / 500) % 2 == 0) c->Process({{"G|a.count", 1}, {"G|b.count", 2}});
    if (i % 50 == 0) std::this_thread::yield();
  }
  advancer.join();
  workers.WaitIdle();
  // How many keys survive depends on the interleaving, so the cache's count is compared with the
  // histograms still published in the table, not with a fixed number. The clock thread is joined
  // first so that no new sweep falls due in between.
  EXPECT_EQ(c->HistogramCount(), static_cast<size_t>(table_.Health("G|a") != nullptr) +
                                     static_cast<size_t>(table_.Health("G|b") != nullptr));
  (void)c->Stop();
  EXPECT_TRUE(table_.Health("G|a") == nullptr);
  EXPECT_TRUE(table_.Health("G|b") == nullptr);
}

// What reaches the workflow store: a rule's count of 42 per interval stays 42, and its score
// appears beside it. The anomaly pipe's input holds what the dispatch collector saw in the
// interval; the histogram writes back through the store.
TEST_F(AnomalyCalculatorTest, EndToEndTheWatchedCountKeepsItsValueInTheStore) {
  auto store = store::New(
      nullptr, nullptr,
      {store::WithName("anomaly-e2e"), store::WithClock(clock_), store::WithTimerService(timers_)});
  records::AnomalySettings s;
  s.AnomalyTolerance = 0.1;  // a flat history still gives a spread, so a jump scores
  auto c = NewAnomalyCalculator(
      "wf", 60s, 1h, "errors.count", store,
      {WithAnomalySettings(s),
       WithHistogramOptions({metrics::WithTimerService(timers_), metrics::WithPublisher(table_)})});
  (void)c->Start();
  // Plays one interval and returns what the store held at its end. The clock advances after both
  // feeds so the score covers this count, and `Peek` comes before `DequeueAll` because draining
  // first would lose the result.
  auto interval = [&](double count) {
    const metrics::StatValues feed{{"G|errors.count", count}};
    store->EnqueueAll(feed);  // the rule's histogram, through the dispatch collector
    c->Process(feed);         // the anomaly pipe's pass over the same interval
    clock_.Advance(60s);
    auto seen = store->Peek();
    store->DequeueAll();  // the observation reporter drains the store
    return seen;
  };
  for (int i = 0; i < 5; ++i) {
    auto seen = interval(42);
    EXPECT_EQ(seen["G|errors.count"], 42) << "interval " << i;
    ASSERT_TRUE(seen.count("G|errors.anomaly1")) << "interval " << i;
    EXPECT_EQ(seen["G|errors.anomaly1"], 0);
    EXPECT_EQ(seen.size(), 2u);
  }
  // Ten times the steady 42: the count must arrive unchanged while the score goes from 0 to 100.
  auto seen = interval(420);
  EXPECT_EQ(seen["G|errors.count"], 420);
  EXPECT_EQ(seen["G|errors.anomaly1"], 100);
  (void)c->Stop();
  // The calculator is stopped first, since its histograms write into this store.
  EXPECT_TRUE(store->Stop().has_value());
}

}  // namespace
}  // namespace mv::statprocessors
