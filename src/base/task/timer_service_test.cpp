#include "base/task/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <vector>

#include "base/eventually.h"
#include "base/task/chan.h"
#include "base/task/context.h"

namespace mv::base {
namespace {

using namespace std::chrono_literals;

TEST(TimerServiceTest, InlineOnFakeClockRunsDueCallbacksDuringAdvance) {
  FakeClock clock;
  TimerService svc(clock, 0);
  std::vector<std::string> log;
  TimerHandle every3 = svc.SchedulePeriodic(3s, [&] { log.push_back("p3"); });
  TimerHandle once5 = svc.ScheduleOnce(5s, [&] { log.push_back("o5"); });
  TimerHandle every2 = svc.SchedulePeriodic(2s, [&] { log.push_back("p2"); });
  clock.Advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"p2", "p3", "p2", "o5"}));
  EXPECT_TRUE(every3.active());
  EXPECT_FALSE(once5.active());
  EXPECT_EQ(svc.ActiveCount(), 2u);
  every3.Cancel();
  log.clear();
  clock.Advance(6s);
  EXPECT_EQ(log, (std::vector<std::string>{"p2", "p2", "p2"}));
}

TEST(TimerServiceTest, DestroyedHandleCancels) {
  FakeClock clock;
  TimerService svc(clock, 0);
  int runs = 0;
  {
    TimerHandle h = svc.SchedulePeriodic(1s, [&] { ++runs; });
    clock.Advance(1s);
  }
  clock.Advance(10s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(svc.ActiveCount(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  TimerHandle detached = svc.ScheduleOnce(1s, [&] { ++runs; });
  detached.Detach();
  clock.Advance(1s);
  EXPECT_EQ(runs, 2);
}

TEST(TimerServiceTest, NonPositivePeriodIsRefused) {
  FakeClock clock;
  TimerService svc(clock, 0);
  TimerHandle h = svc.SchedulePeriodic(0s, [] {});
  EXPECT_FALSE(h.active());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TimerServiceTest, OverrunningPeriodicSkipsMissedRuns) {
  FakeClock clock;
  TimerService svc(clock, 1);
  Chan<int> release(0);
  std::vector<SteadyTime> at;
  std::mutex mu;
  // The first run stays busy while three more due times pass, as a slow roll-up would.
  TimerHandle h = svc.SchedulePeriodic(1s, [&] {
    {
      std::lock_guard lock(mu);
      at.push_back(clock.SteadyNow());
      if (at.size() > 1) return;
    }
    release.Recv();
  });
  const SteadyTime start = clock.SteadyNow();
  clock.Advance(1s);
  clock.Advance(3500ms);
  ASSERT_TRUE(release.Send(1).has_value());
  svc.WaitIdle();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(499ms);
  svc.WaitIdle();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(at.size(), 1u) << "a missed run was made up for";
  }
  clock.Advance(1ms);  // start + 5 s: the next point of the grid
  svc.WaitIdle();
  std::lock_guard lock(mu);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[1], start + 5s);
}

// A callback that is stuck (an eviction that waits, a roll-up held by its collector) must not hold
// up a periodic one beside it: each period still gets its own run, at its own time, rather than
// one late run for all of them.
TEST(TimerServiceTest, ASlowCallbackDoesNotDelayAPeriodicOne) {
  struct Case {
    const char* name;
    int workers;
    TimerWork slow_work;
  };
  const Case cases[] = {
      {"several workers share the short lane", kDefaultTimerWorkers, TimerWork::kShort},
      {"blocking work has a lane of its own", 1, TimerWork::kMayBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TimerService svc(clock, c.workers);
    Chan<int> release(1);
    Chan<int> entered(1);
    TimerHandle slow = svc.ScheduleOnce(
        500ms,
        [&] {
          (void)entered.TrySend(1);
          (void)release.Recv();
        },
        c.slow_work);
    std::mutex mu;
    std::vector<SteadyTime> runs;
    TimerHandle every = svc.SchedulePeriodic(1s, [&] {
      std::lock_guard lock(mu);
      runs.push_back(clock.SteadyNow());
    });
    const SteadyTime start = clock.SteadyNow();
    clock.Advance(500ms);
    ASSERT_EQ(entered.Recv(), std::optional<int>(1));
    for (int k = 1; k <= 4; ++k) {
      clock.Advance(k == 1 ? 500ms : 1s);
      // The periodic run re-arms its next due time once it has finished.
      ASSERT_TRUE(clock.WaitForTimers(1)) << "run " << k << " is stuck behind the slow callback";
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(runs, (std::vector<SteadyTime>{start + 1s, start + 2s, start + 3s, start + 4s}));
    }
    ASSERT_TRUE(release.Send(1).has_value());
    svc.WaitIdle();
  }
}

TEST(TimerServiceTest, CancelWaitsForRunningCallback) {
  FakeClock clock;
  TimerService svc(clock, 1);
  Chan<int> entered(0);
  Chan<int> release(0);
  std::atomic<bool> finished{false};
  TimerHandle h = svc.ScheduleOnce(1s, [&] {
    ASSERT_TRUE(entered.Send(1).has_value());
    release.Recv();
    finished = true;
  });
  clock.Advance(1s);
  ASSERT_TRUE(entered.Recv().has_value());
  std::atomic<bool> cancel_returned{false};
  NamedThread canceller("t-cancel", [&] {
    h.Cancel();
    cancel_returned = true;
    EXPECT_TRUE(finished.load());
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(cancel_returned.load());
  ASSERT_TRUE(release.Send(1).has_value());
  canceller.join();
  EXPECT_TRUE(cancel_returned.load());
}

TEST(TimerServiceTest, CancelFromOwnCallbackDoesNotDeadlock) {
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    FakeClock clock;
    TimerService svc(clock, threads);
    std::atomic<int> runs{0};
    TimerHandle h;
    h = svc.SchedulePeriodic(1s, [&] {
      ++runs;
      h.Cancel();
    });
    clock.Advance(1s);
    svc.WaitIdle();
    clock.Advance(5s);
    svc.WaitIdle();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(h.active());
  }
}

TEST(TimerServiceTest, WorkersRunCallbacksOffTheAdvancingThread) {
  FakeClock clock;
  TimerService svc(clock, 2);
  std::atomic<int> runs{0};
  std::vector<TimerHandle> handles;
  for (int i = 0; i < 100; ++i) {
    handles.push_back(svc.SchedulePeriodic(1s, [&] { ++runs; }));
  }
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
    svc.WaitIdle();
  }
  EXPECT_EQ(runs.load(), 300);
  handles.clear();
  EXPECT_EQ(svc.ActiveCount(), 0u);
}

TEST(TimerServiceTest, DestroyingTheServiceStopsEverything) {
  FakeClock clock;
  int runs = 0;
  TimerHandle survivor;
  {
    TimerService svc(clock, 1);
    survivor = svc.SchedulePeriodic(1s, [&] { ++runs; });
    clock.Advance(1s);
    svc.WaitIdle();
    survivor.Detach();  // the handle must not reach into a destroyed service
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(5s);
  EXPECT_EQ(runs, 1);
}

// On the real clock, periodic schedules started together share the wake-ups of their due times:
// each still runs at its period, never before one period from its start, a cancelled one runs no
// more while the others of its batch go on, and the service goes with schedules still armed.
TEST(TimerServiceTest, PeriodicSchedulesOnTheRealClockShareWakeUpsAndKeepTheirOwnRuns) {
  constexpr int kSchedules = 50;
  constexpr auto kPeriod = 20ms;
  auto svc = std::make_unique<TimerService>(RealClock(), 2, "t-timers", 1);
  struct Runs {
    std::atomic<int> n{0};
    std::atomic<int64_t> first_ns{0};  // since the start, of the first run
  };
  std::vector<Runs> runs(kSchedules);
  std::vector<TimerHandle> handles;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSchedules; ++i) {
    handles.push_back(svc->SchedulePeriodic(kPeriod, [&, i] {
      if (runs[i].n.fetch_add(1) == 0) {
        runs[i].first_ns = std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count();
      }
    }));
  }
  const auto all_ran = [&](int n) {
    for (const Runs& r : runs) {
      if (r.n.load() < n) return false;
    }
    return true;
  };
  ASSERT_TRUE(testwait::Eventually([&] { return all_ran(3); }));
  for (const Runs& r : runs) EXPECT_GE(r.first_ns.load(), std::chrono::nanoseconds(kPeriod).count());
  handles[0].Cancel();
  const int cancelled_runs = runs[0].n.load();
  const int later = runs[1].n.load() + 3;
  ASSERT_TRUE(testwait::Eventually([&] { return runs[1].n.load() >= later; }));
  EXPECT_EQ(runs[0].n.load(), cancelled_runs);
  EXPECT_EQ(svc->ActiveCount(), static_cast<size_t>(kSchedules - 1));
  for (TimerHandle& h : handles) h.Detach();
  svc.reset();
  const int after = runs[2].n.load();
  std::this_thread::sleep_for(3 * kPeriod);
  EXPECT_EQ(runs[2].n.load(), after);
}

// A clock whose reading takes a lock of the test's: the service reads the clock under its own
// mutex, so a schedule added orders that mutex before the test's lock.
class LockingClock final : public Clock {
 public:
  explicit LockingClock(std::mutex& mu) : mu_(mu) {}
  SysTime Now() const override { return inner_.Now(); }
  SteadyTime SteadyNow() const override {
    std::lock_guard lock(mu_);
    return inner_.SteadyNow();
  }
  TimerId AfterFunc(SteadyTime when, std::function<void()> fn) override {
    return inner_.AfterFunc(when, std::move(fn));
  }
  bool StopTimer(TimerId id) override { return inner_.StopTimer(id); }

 private:
  std::mutex& mu_;
  FakeClock inner_;
};

// Services that follow one another at one address (a test's locals) are distinct mutexes to
// ThreadSanitizer: the first one asked under the test's lock and the next one reading the clock
// under its own form no lock-order cycle, which a ThreadSanitizer build would report.
TEST(TimerServiceTest, ServicesAtOneAddressKeepTheirOwnLockOrder) {
  std::mutex outer;
  LockingClock clock(outer);
  std::optional<TimerService> svc;
  svc.emplace(clock, 0);
  {
    std::lock_guard lock(outer);
    EXPECT_EQ(svc->ActiveCount(), 0u);
  }
  svc.reset();
  svc.emplace(clock, 0);
  TimerHandle once = svc->ScheduleOnce(1s, [] {});
  EXPECT_TRUE(once.active());
  once.Cancel();
}

TEST(TimerServiceTest, DefaultServiceRunsOnRealClock) {
  EXPECT_EQ(TimerService::Default().Workers(), kDefaultTimerWorkers);
  EXPECT_EQ(TimerService::Default().BlockingWorkers(), kDefaultBlockingTimerWorkers);
  Chan<int> done(1);
  TimerHandle h = TimerService::Default().ScheduleOnce(1ms, [&] { done.TrySend(1); });
  auto [ctx, cancel] = WithTimeout(Background(), testwait::ScaledWait(60s));
  EXPECT_EQ(done.Recv(ctx), std::optional<int>(1));
}

}  // namespace
}  // namespace mv::base
