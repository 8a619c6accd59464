/*
 * Tests the back-off arithmetic with fixed draws and the retry loop with its ways to end: success,
 * elapsed limit, permanent error, deadline and cancellation. Where waits matter, a fake clock
 * replaces real time; the loop then runs on a second thread while the test advances or cancels it.
 * Draws inside the loop stay random, so those tests check bounds that hold for any draw.
 */
#include "pkg/retry/retry.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace mv::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(BackoffTest, WaitsStayWithinHalfAnIntervalAndGrowToTheCap) {
  struct Case {
    nanoseconds interval;
    double u;
    nanoseconds wait;
  };
  const Case cases[] = {
      {milliseconds(20), 0.0, milliseconds(10)},
      {milliseconds(20), 0.5, milliseconds(20)},
      {milliseconds(20), 0.999999, nanoseconds(29999980)},
      {std::chrono::seconds(60), 0.0, std::chrono::seconds(30)},
  };
  // The draw 0.999999 gives 10 ms + 0.999999 * 20 ms = 29999980 ns, just under the upper bound of
  // 30 ms.
  for (const Case& c : cases) {
    EXPECT_EQ(RandomizedWait(c.interval, c.u), c.wait) << c.interval.count() << " " << c.u;
  }
  EXPECT_EQ(NextInterval(milliseconds(20)), milliseconds(30));
  // 39 s is still below the 40 s threshold and grows to 58.5 s, while 40 s goes straight to the
  // cap.
  EXPECT_EQ(NextInterval(std::chrono::seconds(39)), nanoseconds(58500000000));
  EXPECT_EQ(NextInterval(std::chrono::seconds(40)), kMaxInterval);
  EXPECT_EQ(NextInterval(kMaxInterval), kMaxInterval);
}

// Runs the back-off on its own thread and moves the fake clock whenever it waits.
struct Driven {
  base::FakeClock clock;
  std::vector<base::SteadyTime> attempts;
};

TEST(BackoffTest, GivesUpAtTheFirstFailureAfterTheElapsedLimit) {
  Driven d;
  auto ctx = base::Background(d.clock);
  const base::SteadyTime start = d.clock.SteadyNow();
  auto fut = std::async(std::launch::async, [&] {
    return DoWithExpBackoffC(
        ctx,
        [&]() -> base::Status {
          d.attempts.push_back(d.clock.SteadyNow());
          return base::Fail("boom");
        },
        milliseconds(20), milliseconds(100));
  });
  // Steps the clock by 1 ms only while a timer is pending. The 50 ms bound on that wait lets the
  // loop look at the future again once the retries have ended.
  while (fut.wait_for(milliseconds(0)) != std::future_status::ready) {
    if (d.clock.WaitForTimers(1, milliseconds(50))) d.clock.Advance(milliseconds(1));
  }
  base::Status st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  // The first two waits add up to at most 75 ms, or 77 ms with the rounding to steps, so a third
  // attempt always falls within the 100 ms limit.
  ASSERT_GE(d.attempts.size(), 3u);
  EXPECT_GT(d.attempts.back() - start, milliseconds(100));
  // The attempt before the last must lie within the limit, or the loop would have ended there.
  EXPECT_LE(d.attempts[d.attempts.size() - 2] - start, milliseconds(100));
  // The first wait is 20 ms +/- 50%, the second 30 ms +/- 50% (rounded up to the 1 ms steps).
  EXPECT_GE(d.attempts[1] - d.attempts[0], milliseconds(10));
  EXPECT_LE(d.attempts[1] - d.attempts[0], milliseconds(31));
  EXPECT_GE(d.attempts[2] - d.attempts[1], milliseconds(15));
  EXPECT_LE(d.attempts[2] - d.attempts[1], milliseconds(46));
}

// Runs on the real clock with no elapsed limit; the single wait is between 0.5 and 1.5 ms.
TEST(BackoffTest, SucceedsWithoutFurtherAttempts) {
  int calls = 0;
  base::Status st = DoWithExpBackoff(
      [&]() -> base::Status {
        if (++calls < 2) return base::Fail("once");
        return base::Ok();
      },
      milliseconds(1), milliseconds(0));
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 2);
}

TEST(BackoffTest, PermanentErrorEndsTheRetriesAtOnceWithItsText) {
  int calls = 0;
  base::Status st = DoWithExpBackoff(
      [&]() -> base::Status {
        ++calls;
        return base::Fail(Permanent(base::Error("refused: 401")));
      },
      milliseconds(1), milliseconds(0));
  ASSERT_FALSE(st);
  // With no elapsed limit and no deadline, only the permanent kind can end the loop after one
  // call.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().message(), "refused: 401");
  EXPECT_TRUE(st.error().Is(kPermanent));
}

TEST(BackoffTest, DeadlineSoonerThanTheNextWaitReturnsTheLastErrorAtOnce) {
  base::FakeClock clock;
  // The shortest possible first wait is 10 ms, so the 5 ms deadline is passed whatever the draw,
  // and the test needs no clock steps.
  auto [ctx, cancel] = base::WithTimeout(base::Background(clock), milliseconds(5));
  int calls = 0;
  base::Status st = DoWithExpBackoffC(
      ctx,
      [&]() -> base::Status {
        ++calls;
        return base::Fail("down");
      },
      milliseconds(20), milliseconds(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "down");
  EXPECT_EQ(calls, 1);
  cancel();
}

TEST(BackoffTest, CancelDuringAWaitReturnsTheContextError) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background(clock));
  // Atomic because the operation counts on the other thread.
  std::atomic<int> calls = 0;
  auto fut = std::async(std::launch::async, [&, c = ctx] {
    return DoWithExpBackoffC(
        c,
        [&]() -> base::Status {
          ++calls;
          return base::Fail("down");
        },
        milliseconds(20), milliseconds(0));
  });
  // Cancelling only once the timer is pending makes sure that the loop is inside its wait. The
  // clock is never advanced, so nothing but the cancellation can end that wait.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  base::Status st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kKindCanceled));
  EXPECT_EQ(calls.load(), 1);
}

// The context is checked after the operation, so an already cancelled one still allows a single
// attempt, and that attempt's error is returned instead of the context's.
TEST(BackoffTest, AnEndedContextStopsAfterTheFirstAttempt) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  int calls = 0;
  base::Status st = DoWithExpBackoffC(
      ctx,
      [&]() -> base::Status {
        ++calls;
        return base::Fail("down");
      },
      milliseconds(20), milliseconds(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "down");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace mv::retry
