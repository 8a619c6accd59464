/*
 * Drives tickers and timers with a FakeClock, so due times are exact and most tests need no
 * sleeping. Advancing the clock makes ticks fall due, and the channel's length and value then show
 * what was delivered or dropped. The number of pending timers shows whether anything is still
 * armed.
 */
#include "base/task/ticker.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/eventually.h"
#include "base/task/select.h"
#include "base/task/thread.h"

namespace mv::base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, FirstTickOnePeriodAfterStart) {
  FakeClock clock;
  const SysTime start = clock.Now();
  Ticker ticker(10s, clock);
  // One nanosecond short of the period, to pin the exact boundary.
  clock.Advance(10s - 1ns);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  clock.Advance(1ns);
  EXPECT_EQ(ticker.C().TryRecv(), std::optional<SysTime>(start + 10s));
  clock.Advance(10s);
  EXPECT_EQ(ticker.C().TryRecv(), std::optional<SysTime>(start + 20s));
}

TEST(TickerTest, MissedTicksAreDroppedAndOneStaysPending) {
  FakeClock clock;
  const SysTime start = clock.Now();
  Ticker ticker(1s, clock);
  clock.Advance(5500ms);  // five ticks fall due while nobody receives
  EXPECT_EQ(ticker.C().Len(), 1u);
  // The first tick fills the only place and keeps its own time; the four after it are dropped, not
  // swapped in.
  EXPECT_EQ(ticker.C().TryRecv(), std::optional<SysTime>(start + 1s));
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  // The schedule stays on its grid: the next tick is at 6 s, not 6.5 s.
  clock.Advance(500ms);
  EXPECT_EQ(ticker.C().TryRecv(), std::optional<SysTime>(start + 6s));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(TickerTest, ResetAndStop) {
  FakeClock clock;
  const SysTime start = clock.Now();
  Ticker ticker(1s, clock);
  clock.Advance(1s);
  ASSERT_EQ(ticker.C().Len(), 1u);
  ticker.Reset(3s);
  EXPECT_EQ(ticker.C().Len(), 0u) << "a stale tick survived Reset";
  EXPECT_EQ(ticker.period(), 3s);
  clock.Advance(2s);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  // Reset came at 1 s with a period of 3 s, so the next tick is at 4 s; the old grid would have
  // given 2 s.
  EXPECT_EQ(ticker.C().TryRecv(), std::optional<SysTime>(start + 4s));
  clock.Advance(3s);
  ticker.Stop();
  EXPECT_EQ(ticker.C().Len(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1min);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  // A stopped ticker can be started again.
  ticker.Reset(1s);
  clock.Advance(1s);
  EXPECT_EQ(ticker.C().Len(), 1u);
}

TEST(TickerTest, NonPositivePeriodNeverTicks) {
  FakeClock clock;
  Ticker ticker(0s, clock);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
}

TEST(TickerTest, TicksWakeABlockedSelect) {
  FakeClock clock;
  Ticker ticker(1s, clock);
  Chan<int> idle(0);
  std::optional<SysTime> tick;
  std::optional<int> unused;
  int fired = -1;
  int tick_index = -1;
  NamedThread loop("t-loop", [&] {
    Select sel;
    sel.Recv(idle, &unused);
    tick_index = sel.Recv(ticker.C(), &tick);
    fired = sel.Wait();
  });
  // Lets the loop park first. Should it be slower, the tick waits in the buffer and the result is
  // the same.
  std::this_thread::sleep_for(5ms);
  clock.Advance(1s);
  loop.join();
  EXPECT_EQ(fired, tick_index);
  EXPECT_TRUE(tick.has_value());
}

// The return values follow the pending state: false once fired, false for a Reset of a spent
// timer, true for a Stop before the delay ends.
TEST(TimerTest, FiresOnceAndStopReports) {
  FakeClock clock;
  Timer timer(2s, clock);
  clock.Advance(2s);
  EXPECT_TRUE(timer.C().TryRecv().has_value());
  clock.Advance(1h);
  EXPECT_EQ(timer.C().TryRecv(), std::nullopt);
  EXPECT_FALSE(timer.Stop());

  EXPECT_FALSE(timer.Reset(1s));
  EXPECT_TRUE(timer.Stop());
  clock.Advance(1h);
  EXPECT_EQ(timer.C().TryRecv(), std::nullopt);

  timer.Reset(1s);
  clock.Advance(1s);
  // Fired but not yet received: Reset drops the stale value and arms again.
  EXPECT_FALSE(timer.Reset(1s));
  EXPECT_EQ(timer.C().Len(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(timer.C().Len(), 1u);
}

TEST(TickerTest, MadeByTheClock) {
  FakeClock clock;
  std::unique_ptr<Ticker> ticker = clock.NewTicker(1s);
  std::unique_ptr<Timer> timer = clock.NewTimer(2s);
  clock.Advance(2s);
  // Ticks fell due at 1 s and 2 s, but the channel holds just one.
  EXPECT_EQ(ticker->C().Len(), 1u);
  EXPECT_EQ(timer->C().Len(), 1u);
}

TEST(TickerTest, RealClockTicks) {
  Ticker ticker(2ms);
  // The long time-out only keeps a broken ticker from hanging the test.
  auto [ctx, cancel] = WithTimeout(Background(), testwait::ScaledWait(60s));
  EXPECT_TRUE(ticker.C().Recv(ctx).has_value());
  // The second tick proves that the callback armed itself again.
  EXPECT_TRUE(ticker.C().Recv(ctx).has_value());
}

}  // namespace
}  // namespace mv::base
