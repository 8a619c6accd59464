#include "pkg/metrics/rate_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/task/clock.h"

namespace mv::metrics {
namespace {

using std::chrono::seconds;

TEST(RateCounterTest, CountsTheLastWindowAtSlotGranularity) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  RateCounter r(seconds(60), 20, timers);  // one slot every 3 s
  for (int i = 0; i < 5; ++i) r.Add(1);
  EXPECT_EQ(r.Count(), 5);
  clock.Advance(seconds(30));
  r.Add(2);
  EXPECT_EQ(r.Count(), 7);
  // The first five leave when their slot is the oldest: one full window later.
  clock.Advance(seconds(27));
  EXPECT_EQ(r.Count(), 7);
  clock.Advance(seconds(3));
  EXPECT_EQ(r.Count(), 2);
  clock.Advance(seconds(30));
  EXPECT_EQ(r.Count(), 0);
}

TEST(RateCounterTest, IdleCounterStopsTurningAndRestartsOnAddition) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  RateCounter r(seconds(60), 20, timers);
  EXPECT_EQ(timers.ActiveCount(), 0u);
  r.Add(0);  // nothing to count, nothing scheduled
  EXPECT_EQ(timers.ActiveCount(), 0u);
  r.Add(3);
  EXPECT_EQ(timers.ActiveCount(), 1u);
  clock.Advance(seconds(60));
  EXPECT_EQ(r.Count(), 0);
  EXPECT_EQ(timers.ActiveCount(), 0u);
  // Long idle: no turnover runs, and a new addition counts for a full window.
  clock.Advance(std::chrono::hours(5));
  r.Add(4);
  EXPECT_EQ(r.Count(), 4);
  clock.Advance(seconds(57));
  EXPECT_EQ(r.Count(), 4);
  clock.Advance(seconds(3));
  EXPECT_EQ(r.Count(), 0);
}

TEST(RateCounterTest, OppositeAdditionsDoNotStopTheTurnover) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  RateCounter r(seconds(10), 10, timers);
  r.Add(5);
  clock.Advance(seconds(1));
  r.Add(-5);  // total 0, but two slots still hold values
  EXPECT_EQ(r.Count(), 0);
  clock.Advance(seconds(9));  // the +5 slot leaves
  EXPECT_EQ(r.Count(), -5);
  clock.Advance(seconds(1));
  EXPECT_EQ(r.Count(), 0);
  r.Add(1);
  EXPECT_EQ(r.Count(), 1);
}

TEST(RateCounterTest, ResolutionSetsTheSlotLength) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  RateCounter r(seconds(60), 2, timers);  // two 30 s slots
  r.Add(1);
  clock.Advance(seconds(30));
  r.Add(1);
  EXPECT_EQ(r.Count(), 2);
  clock.Advance(seconds(30));
  EXPECT_EQ(r.Count(), 1);
}

TEST(RateCounterTest, ConcurrentAdditionsWithRealTurnover) {
  base::TimerService timers(base::RealClock(), 1);
  std::vector<std::unique_ptr<RateCounter>> counters;
  for (int i = 0; i < 8; ++i) {
    counters.push_back(std::make_unique<RateCounter>(std::chrono::milliseconds(20), 4, timers));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        counters[i % counters.size()]->Add(1);
        (void)counters[(i + 3) % counters.size()]->Count();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : counters) {
    EXPECT_GE(c->Count(), 0);
    EXPECT_LE(c->Count(), 4 * 5000 / 8);
  }
  // Destroying counters while their turnover may be running is safe.
  counters.clear();
}

}  // namespace
}  // namespace mv::metrics
