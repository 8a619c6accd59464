/*
 * Checks, on a fake clock, the success ratio, the interval histogram built from it, and the
 * snapshot of a metrics registry. The ratio tests feed stat maps to `Process` and compare the map
 * it returns; the scores come out by another path, when advancing the clock lets the timer service
 * report into the recording collector. A last test fills a registry by hand and reads it back
 * through a snapshotter.
 */
#include "internal/statprocessors/ratio_calculator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/statprocessors/statprocessors_testing.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace mv::statprocessors {
namespace {

using namespace std::chrono_literals;
using testing::RecordingCollector;

class RatioCalculatorTest : public ::testing::Test {
 protected:
  // Returns a calculator that is already started, so each test has to stop it. The retention is
  // fixed at 1h, which means the interval must divide an hour evenly for the histogram to be
  // built: 10s does, 7s does not.
  std::shared_ptr<RatioCalculator> Make(std::chrono::nanoseconds interval = 10s) {
    auto r = NewRatioCalculator(
        "G-r-ratio", "G|r_success.count", "G|r_failure.count", "G|r", interval, 1h, sc_,
        {metrics::WithTimerService(timers_), metrics::WithPublisher(table_)});
    (void)r->Start();
    return r;
  }

  // Declared before `timers_`, which is built on this clock; the reverse order would hand the
  // service a clock not yet constructed.
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 0};
  metrics::HistogramTable table_;
  std::shared_ptr<RecordingCollector> sc_ = std::make_shared<RecordingCollector>();
};

TEST_F(RatioCalculatorTest, RatioOfLastSeenCounts) {
  // Each pass's snapshot (absent counts keep their last value) and the ratio it gives.
  struct Pass {
    std::optional<double> success, failure;
    double ratio;
  };
  // In the first run 30 / (30 + 10) gives 0.75, then the kept 30 with a new 5 gives 30 / 35. The
  // second run shows that a zero total yields 0 instead of a division by zero, and that its last
  // pass joins the new 2 with the kept 4, giving 2 / 6.
  const std::vector<std::vector<Pass>> runs = {
      {{30, 10, 0.75}, {std::nullopt, 5, 30.0 / 35}, {std::nullopt, std::nullopt, 30.0 / 35}},
      {{std::nullopt, std::nullopt, 0}, {0, 0, 0}, {0, 4, 0}, {2, std::nullopt, 2.0 / 6}},
  };
  for (const auto& run : runs) {
    // A new calculator for each run, since the counts it remembers would otherwise leak into the
    // next run.
    auto r = Make();
    EXPECT_EQ(r->Name(), "G-r-ratio-ratio-calculator");
    for (const auto& p : run) {
      // The unrelated stat must neither affect the ratio nor show up in the result.
      metrics::StatValues in{{"G|other.count", 99}};
      if (p.success) in["G|r_success.count"] = *p.success;
      if (p.failure) in["G|r_failure.count"] = *p.failure;
      EXPECT_EQ(r->Process(in), (metrics::StatValues{{"G|r.ratio", p.ratio}}));
    }
    (void)r->Stop();
  }
}

// The two passes give 1 / 4 = 0.25 and 3 / 4 = 0.75 within one interval, so the reported maximum
// must be 0.75.
TEST_F(RatioCalculatorTest, HistogramScoresTheIntervalMaximum) {
  auto r = Make();
  r->Process({{"G|r_success.count", 1}, {"G|r_failure.count", 3}});
  r->Process({{"G|r_success.count", 3}, {"G|r_failure.count", 1}});
  clock_.Advance(10s);
  EXPECT_EQ(sc_->Take(), (metrics::StatValues{{"G|r.max", 0.75}, {"G|r.anomaly1", 0}}));
  (void)r->Stop();
}

TEST_F(RatioCalculatorTest, UnbuildableHistogramStillGivesTheRatio) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  // The log writer is swapped only around the construction, where the message is written, and is
  // put back before any check can fail.
  auto r = Make(7s);
  log::SetWriterForTest(old);
  EXPECT_NE(lines->Text().find("Unable to build histogram for ratio calculator G|r, err: layer 1 - "
                               "retention: 1h0m0s should be multiplier"),
            std::string::npos);
  // A failure count that was never seen counts as zero: 1 / (1 + 0) = 1.
  EXPECT_EQ(r->Process({{"G|r_success.count", 1}}), (metrics::StatValues{{"G|r.ratio", 1}}));
  clock_.Advance(7s);
  EXPECT_TRUE(sc_->Take().empty()) << "no score without a histogram";
  (void)r->Stop();
}

TEST(RegistrySnapshotterTest, StatsOfTheRegistry) {
  const std::string reg = "wf-snapshot-test";
  metrics::Registries registries;
  ASSERT_TRUE(registries.AddRegistry(reg).has_value());
  auto attr = [](std::string source, std::string name) {
    auto a = std::make_shared<records::ObservationAttributes>();
    a->Source = std::move(source);
    a->Name = std::move(name);
    return a;
  };
  // The gauge is expected under its attributes' name, "S|N", while the counter, whose attribute
  // name is empty, falls back to its own joined name parts, "S|lines.count".
  auto gauge = metrics::BuildGauge({"g"}).WithAttr(attr("S", "N")).Build();
  gauge->Set(12.5);
  auto counter = metrics::BuildCounter({"lines", "count"}).WithAttr(attr("S", "")).Build();
  counter->Add(3);
  auto hidden = metrics::BuildGauge({"h"}).Build();
  hidden->SetAttr(nullptr);  // no attributes: not in snapshots
  ASSERT_TRUE(registries.Register(reg, {gauge, counter, hidden}).has_value());

  base::FakeClock clock;
  RegistrySnapshotter snap("wf-registry-metrics-snapshot-pipe-registry-snapshotter", registries,
                           reg, clock);
  EXPECT_EQ(snap.Name(), "wf-registry-metrics-snapshot-pipe-registry-snapshotter");
  EXPECT_EQ(snap.Process({{"ignored|x.count", 1}}),
            (metrics::StatValues{{"S|N", 12.5}, {"S|lines.count", 3}}));
  // The snapshotter is still alive here, so this shows that it copes with its registry going away
  // between two passes.
  registries.RemoveRegistry(reg);
  EXPECT_TRUE(snap.Process({}).empty()) << "a missing registry gives nothing";
}

}  // namespace
}  // namespace mv::statprocessors
