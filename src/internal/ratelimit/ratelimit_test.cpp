/*
 * Checks the limiters and recorders on a fake clock, so that periods and evaluations happen
 * exactly when a test advances it. Limiters are made through `New` and cast to their own class
 * where a test needs their totals or drop rate. Published values are read back from the registry's
 * JSON, which shows both the figures and whether `Start` and `Stop` registered and withdrew them.
 * Most tests use their own registries, so that nothing published by one is seen by another.
 */
#include "internal/ratelimit/ratelimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "pkg/metrics/registry.h"

namespace mv::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The value published under `label` in the "expvar" registry of `registries`, or none.
std::optional<double> Expvar(metrics::Registries& registries, const std::string& label) {
  // The label, dots included, is a single key of the top-level object. Returning none for a
  // missing key keeps "not published" apart from a published 0.
  auto j = nlohmann::json::parse(registries.ExpvarJSON());
  if (!j.contains(label)) return std::nullopt;
  return j[label].get<double>();
}

// The timer service uses the clock and is declared after it, so it is destroyed first. Tests make
// their limiter after the fixture, so the limiter goes before both.
struct Fixture {
  metrics::Registries registries;
  base::FakeClock clock;
  base::TimerService timers{clock, 0};  // windows turn inside Advance
};

// The options point into the fixture, which must therefore outlive any limiter made from them.
Options Opts(Fixture& f) {
  Options o;
  o.timers = &f.timers;
  o.registries = &f.registries;
  return o;
}

TEST(NoOpLimiterTest, UnknownKindsLetEverythingPass) {
  // 2 lies between the two kinds in use, and 0 and -1 below them. The limit of 1 would show at the
  // second call if any of these kinds obeyed it.
  for (int kind : {0, 2, 4, -1}) {
    SCOPED_TRACE(kind);
    auto l = New("pipe", kind, 1, seconds(1));
    EXPECT_EQ(l->Name(), "pipe-noOp-RateLimiter");
    (void)l->Start();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(l->Allow());
    (void)l->Stop();
  }
}

TEST(StaticLimiterTest, PassesTheLimitPerPeriodAndCountsAtEachTick) {
  Fixture f;
  auto l = New("cluster", kStaticLimiter, 200, seconds(1), Opts(f));
  // The totals are not part of `RateLimiter`, so the test needs the class itself.
  auto* s = dynamic_cast<StaticLimiter*>(l.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(l->Name(), "cluster-static-rate-limiter");
  (void)l->Start();

  // The first two figures belong to one period, while the totals run on over all of them: the
  // fourth period's 201 calls pass 200 and drop 1, which takes 400 and 50 to 600 and 51.
  struct Period {
    int calls;
    int want_passed;  // in this period
    double total_pass;
    double total_drop;  // after its tick
  };
  const Period periods[] = {
      {250, 200, 200, 50},  // over the limit: the first 200 pass
      {0, 0, 200, 50},      // a quiet period adds nothing
      {200, 200, 400, 50},  // exactly the limit: the count started again at 0
      {201, 200, 600, 51}, {3, 3, 603, 51},
  };
  for (size_t p = 0; p < std::size(periods); ++p) {
    SCOPED_TRACE(p);
    int passed = 0;
    for (int i = 0; i < periods[p].calls; ++i) passed += l->Allow() ? 1 : 0;
    EXPECT_EQ(passed, periods[p].want_passed);
    // Ends the period. The calls are added to the totals only at this tick, so they cannot be
    // compared sooner.
    f.clock.Advance(seconds(1));
    EXPECT_EQ(s->TotalPassCount(), periods[p].total_pass);
    EXPECT_EQ(s->TotalDropCount(), periods[p].total_drop);
  }
  EXPECT_EQ(Expvar(f.registries, "cluster-static-rate-limiter.total_pass_count"), 603);
  EXPECT_EQ(Expvar(f.registries, "cluster-static-rate-limiter.total_drop_count"), 51);
  (void)l->Stop();
  // Withdrawn from the registry by `Stop`, which is not the same as being set back to 0.
  EXPECT_EQ(Expvar(f.registries, "cluster-static-rate-limiter.total_pass_count"), std::nullopt);
}

// `Start` is left out on purpose. If the window depended on it, the second round's first `Allow`
// would already be refused.
TEST(StaticLimiterTest, WindowTurnsEvenWhenNeverStarted) {
  Fixture f;
  auto l = New("unstarted", kStaticLimiter, 2, milliseconds(500), Opts(f));
  for (int period = 0; period < 3; ++period) {
    SCOPED_TRACE(period);
    EXPECT_TRUE(l->Allow());
    EXPECT_TRUE(l->Allow());
    EXPECT_FALSE(l->Allow());
    f.clock.Advance(milliseconds(500));
  }
  // Nothing was published: only a started limiter shows its counters.
  EXPECT_EQ(Expvar(f.registries, "unstarted-static-rate-limiter.total_pass_count"), std::nullopt);
}

TEST(StaticLimiterTest, NonPositivePeriodTurnsEverySecond) {
  for (auto period : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    SCOPED_TRACE(period.count());
    Fixture f;
    auto l = New("odd", kStaticLimiter, 1, period, Opts(f));
    EXPECT_TRUE(l->Allow());
    EXPECT_FALSE(l->Allow());
    // One millisecond short of the second the limiter falls back to, so the period is still the
    // first one and its single pass is used up.
    f.clock.Advance(milliseconds(999));
    EXPECT_FALSE(l->Allow());
    f.clock.Advance(milliseconds(1));
    EXPECT_TRUE(l->Allow());
  }
}

TEST(StaticLimiterTest, StartAndStopActOnlyOnAChange) {
  Fixture f;
  auto l = New("twice", kStaticLimiter, 5, seconds(1), Opts(f));
  (void)l->Stop();  // never started: nothing to undo
  EXPECT_EQ(Expvar(f.registries, "twice-static-rate-limiter.total_pass_count"), std::nullopt);
  (void)l->Start();
  (void)l->Start();
  // 0 and not none: the counters are published, though nothing has been counted yet.
  EXPECT_EQ(Expvar(f.registries, "twice-static-rate-limiter.total_pass_count"), 0);
  (void)l->Stop();
  (void)l->Stop();
  EXPECT_EQ(Expvar(f.registries, "twice-static-rate-limiter.total_pass_count"), std::nullopt);
  // Started again after a stop, it publishes again.
  (void)l->Start();
  EXPECT_EQ(Expvar(f.registries, "twice-static-rate-limiter.total_drop_count"), 0);
  (void)l->Stop();
}

// Four threads make 2000 calls against a limit of 1000. The fake clock stands still meanwhile, so
// all of them fall into one period and exactly half must pass.
TEST(StaticLimiterTest, ConcurrentCallersShareOneLimit) {
  Fixture f;
  auto l = New("shared", kStaticLimiter, 1000, seconds(1), Opts(f));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) passed += l->Allow() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1000);
  // Closes the period after the threads have been joined, so that all 2000 calls are in the
  // totals.
  f.clock.Advance(seconds(1));
  auto* s = dynamic_cast<StaticLimiter*>(l.get());
  EXPECT_EQ(s->TotalPassCount(), 1000);
  EXPECT_EQ(s->TotalDropCount(), 1000);
}

// A CPU-driven limiter on a fake clock whose CPU figure the test sets.
struct CPUFixture {
  metrics::Registries registries;
  base::FakeClock clock;
  base::TimerService timers{clock, 0};
  double soft_limit = 0.5;
  double cpu = 0;
  // Counts how often the limiter asked for the CPU figure, which tells an evaluation from a call
  // that returned before one.
  int reads = 0;
  // Subscriptions as "+name" and their ends as "-name", in the order they came.
  std::vector<std::string> subscriptions;
  // 0 is the lowest draw, so unless a test changes it, any drop rate above 0 refuses the line.
  int32_t next_rand = 0;

  // The functions hold `this`, so the fixture must outlive the limiter. `soft_limit` is read while
  // the limiter is being made and must be set before this call; `cpu` and `next_rand` may change
  // at any time after.
  std::unique_ptr<RateLimiter> Make() {
    Options o;
    o.timers = &timers;
    o.registries = &registries;
    o.soft_cpu_limit = [this] { return soft_limit; };
    o.cpu_percentage = [this] {
      ++reads;
      return cpu;
    };
    o.subscribe = [this](const std::string& n) { subscriptions.push_back("+" + n); };
    o.unsubscribe = [this](const std::string& n) { subscriptions.push_back("-" + n); };
    o.rand = [this] { return next_rand; };
    // The limit and period given here have no effect on this kind.
    return New("cluster", kCPULimiter, 0, seconds(1), std::move(o));
  }
};

// Feeds one CPU reading per evaluation and gives the drop rate after each.
std::vector<int32_t> RunSteps(CPUFixture& f, RateLimiter& l, const std::vector<double>& readings) {
  auto& c = dynamic_cast<CPULimiter&>(l);
  std::vector<int32_t> rates;
  for (double r : readings) {
    f.cpu = r;
    // Called for the evaluation inside it; whether the line passed does not matter here.
    l.Allow();
    rates.push_back(c.DropRate());
    // A full period, so that the next reading is not skipped as too early.
    f.clock.Advance(kCPUEvaluationPeriod);
  }
  return rates;
}

TEST(CPULimiterTest, DropRateSteps) {
  struct Case {
    const char* name;
    std::vector<double> readings;
    std::vector<int32_t> want;
  };
  std::vector<double> rising;
  std::vector<int32_t> rising_want;
  // Readings from 60 to 80, each higher than the last, so no hold comes between. The 19th reaches
  // 95 and the last two must leave it there.
  for (int i = 0; i < 21; ++i) {
    rising.push_back(60 + i);
    rising_want.push_back(std::min(5 * (i + 1), 95));
  }
  // The falling case in full, with a threshold of 50: 90 raises to 5, 80 is lower and holds, 70
  // raises to 10 because a hold is never followed by another, 65 holds and 60 raises to 15.
  const Case cases[] = {
      {"rising above the limit climbs by 5 to 95 and stays", rising, rising_want},
      {"above but falling: increase, hold, increase", {90, 80, 70, 65, 60}, {5, 5, 10, 10, 15}},
      {"a rise after a hold increases again", {90, 90, 95}, {5, 5, 10}},
      {"below the limit falls by 5 to 0", {90, 91, 92, 40, 40, 40, 40}, {5, 10, 15, 10, 5, 0, 0}},
      {"at the limit counts as below", {90, 50}, {5, 0}},
      {"below from the start changes nothing", {10, 20, 49}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CPUFixture f;
    auto l = f.Make();
    EXPECT_EQ(dynamic_cast<CPULimiter&>(*l).CPUThreshold(), 50);
    EXPECT_EQ(RunSteps(f, *l, c.readings), c.want);
  }
}

TEST(CPULimiterTest, EvaluatesAtMostEveryThreeSecondsAfterAChange) {
  CPUFixture f;
  auto l = f.Make();
  auto& c = dynamic_cast<CPULimiter&>(*l);
  f.cpu = 90;
  l->Allow();  // the first call evaluates at once
  EXPECT_EQ(f.reads, 1);
  EXPECT_EQ(c.DropRate(), 5);
  // One millisecond short of the period, so this call must not read the CPU; the next millisecond
  // makes it due.
  f.clock.Advance(milliseconds(2999));
  l->Allow();
  EXPECT_EQ(f.reads, 1);
  f.clock.Advance(milliseconds(1));
  f.cpu = 95;  // still rising, so no hold
  l->Allow();
  EXPECT_EQ(f.reads, 2);
  EXPECT_EQ(c.DropRate(), 10);

  // With nothing to change the time of the last change stays, so every call
  // looks again.
  f.cpu = 10;
  f.clock.Advance(seconds(3));
  l->Allow();  // 5
  f.clock.Advance(seconds(3));
  l->Allow();  // 0
  EXPECT_EQ(c.DropRate(), 0);
  // The rate is 0 and CPU use is low, so from here on an evaluation has nothing to change.
  int before = f.reads;
  f.clock.Advance(seconds(3));
  l->Allow();
  l->Allow();
  l->Allow();
  // Three calls at the same instant gave three readings, because none of them moved the time of
  // the last change.
  EXPECT_EQ(f.reads, before + 3);
}

// A soft limit of 0 gives a threshold of 0, at which the evaluation returns before it asks for the
// CPU figure. Even 100% must therefore drop nothing.
TEST(CPULimiterTest, WithoutASoftLimitItNeverDropsNorReads) {
  CPUFixture f;
  f.soft_limit = 0;
  f.cpu = 100;
  auto l = f.Make();
  EXPECT_EQ(dynamic_cast<CPULimiter&>(*l).CPUThreshold(), 0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(l->Allow());
    f.clock.Advance(seconds(3));
  }
  EXPECT_EQ(f.reads, 0);
}

TEST(CPULimiterTest, PassesWhenTheDrawIsAtLeastTheDropRate) {
  CPUFixture f;
  auto l = f.Make();
  for (int i = 0; i < 5; ++i) {  // rising: 5, 10, 15, 20, 25
    f.cpu = 60 + i;
    l->Allow();
    // The clock is not advanced after the fifth increase, so the draws below fall within the same
    // period and the rate stays at 25.
    if (i < 4) f.clock.Advance(seconds(3));
  }
  ASSERT_EQ(dynamic_cast<CPULimiter&>(*l).DropRate(), 25);
  struct Draw {
    int32_t r;
    bool pass;
  };
  // The values on both sides of the boundary, and both ends of the range: 0 to 24 are refused,
  // which is 25 of 100.
  for (Draw d : {Draw{0, false}, Draw{24, false}, Draw{25, true}, Draw{99, true}}) {
    f.next_rand = d.r;
    EXPECT_EQ(l->Allow(), d.pass) << d.r;
  }
}

TEST(CPULimiterTest, RunningSubscribesAndPublishesTheGauge) {
  CPUFixture f;
  auto l = f.Make();
  EXPECT_EQ(l->Name(), "cluster-cpu-RateLimiter");
  (void)l->Stop();  // never started: no unsubscription
  EXPECT_TRUE(f.subscriptions.empty());
  (void)l->Start();
  (void)l->Start();
  f.cpu = 90;
  l->Allow();
  EXPECT_EQ(Expvar(f.registries, "cluster-cpu-RateLimiter.drop_rate"), 5);
  (void)l->Stop();
  (void)l->Stop();
  EXPECT_EQ(Expvar(f.registries, "cluster-cpu-RateLimiter.drop_rate"), std::nullopt);
  // Two starts and two stops, and the early stop before them, leave a single subscription and a
  // single end to it.
  EXPECT_EQ(f.subscriptions,
            (std::vector<std::string>{"+cluster-cpu-RateLimiter", "-cluster-cpu-RateLimiter"}));
}

// A batch's counts told at once come out as the counts of each line told alone.
TEST(RecorderTest, ManyAtOnceCountsAsOneByOne) {
  // The cases cover an empty batch, all passed, none passed and a mixture.
  struct Case {
    uint64_t passed, offered;
  };
  const Case cases[] = {{0, 0}, {3, 3}, {0, 4}, {2, 7}, {255, 256}};
  metrics::Registries registries;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.passed << " of " << c.offered);
    auto many = NewRecorder("many", &registries);
    // Never started, to be compared by its counts only: those are kept without `Start`.
    auto one = NewRecorder("one", &registries);
    (void)many->Start();
    many->AddMany(c.passed, c.offered);
    // A second batch on the same recorder shows that the counts are added up and not replaced. The
    // single lines below match it with one pass and one drop.
    many->AddMany(1, 2);
    for (uint64_t i = 0; i < c.offered; ++i) one->Add(i < c.passed);
    one->Add(true);
    one->Add(false);
    EXPECT_EQ(many->GetPassCount(), one->GetPassCount());
    EXPECT_EQ(many->GetDropCount(), one->GetDropCount());
    EXPECT_EQ(many->GetPassCount(), static_cast<double>(c.passed + 1));
    // For 2 of 7 this is 5 from the first batch and 1 from the second. The recorder is stopped at
    // the end of each round, which frees the label for the next round's recorder of the same name.
    EXPECT_EQ(Expvar(registries, "many-drop-rate-recorder.dropped"),
              static_cast<double>(c.offered - c.passed + 1));
    (void)many->Stop();
  }
}

TEST(RecorderTest, CountsAndPublishesUnderItsOwnLabels) {
  metrics::Registries registries;
  auto a = NewRecorder("pipe-a", &registries);
  auto b = NewRecorder("pipe-b", &registries);
  (void)a->Start();
  (void)b->Start();
  // Three passes and one drop, so that mixed-up counters would show.
  for (bool passed : {true, true, false, true}) a->Add(passed);
  b->Add(false);
  EXPECT_EQ(a->GetPassCount(), 3);
  EXPECT_EQ(a->GetDropCount(), 1);
  EXPECT_EQ(b->GetPassCount(), 0);
  EXPECT_EQ(b->GetDropCount(), 1);
  EXPECT_EQ(Expvar(registries, "pipe-a-drop-rate-recorder.passed"), 3);
  EXPECT_EQ(Expvar(registries, "pipe-a-drop-rate-recorder.dropped"), 1);
  EXPECT_EQ(Expvar(registries, "pipe-b-drop-rate-recorder.dropped"), 1);
  // Not in the process's registries, where a recorder given none registers.
  metrics::Registries& process = metrics::ProcessRegistries();
  EXPECT_EQ(Expvar(process, "pipe-a-drop-rate-recorder.passed"), std::nullopt);
  auto unplaced = NewRecorder("pipe-process");
  (void)unplaced->Start();
  EXPECT_EQ(Expvar(process, "pipe-process-drop-rate-recorder.passed"), 0);
  (void)unplaced->Stop();
  EXPECT_EQ(Expvar(process, "pipe-process-drop-rate-recorder.passed"), std::nullopt);
  (void)a->Stop();
  EXPECT_EQ(Expvar(registries, "pipe-a-drop-rate-recorder.passed"), std::nullopt);
  // Stopping one recorder must leave the other's labels published in the registry they share.
  EXPECT_EQ(Expvar(registries, "pipe-b-drop-rate-recorder.passed"), 0);
  (void)b->Stop();

  DropRateRecorder& none = NoOpDropRateRecorder();
  // One object serves all callers, which works because it holds no counts.
  EXPECT_EQ(&none, &NoOpDropRateRecorder());
  (void)none.Start();
  none.Add(true);
  none.Add(false);
  none.AddMany(2, 5);
  EXPECT_EQ(none.GetPassCount(), 0);
  EXPECT_EQ(none.GetDropCount(), 0);
  (void)none.Stop();
}

}  // namespace
}  // namespace mv::ratelimit
