/*
 * Checks that waiting on a group ends when its count reaches zero or its context ends, and that
 * surplus Done calls leave the count at zero.
 */
#include "base/task/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/task/thread.h"

namespace mv::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<NamedThread> threads;
  for (int i = 0; i < 8; ++i) {
    // Counted before the thread starts, so Wait cannot see zero while a task is still to come.
    wg.Add();
    threads.emplace_back("t-wg", [&] {
      std::this_thread::sleep_for(1ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroupTest, WaitWithContextGivesUpOnDeadline) {
  FakeClock clock;
  WaitGroup wg;
  wg.Add(2);
  auto [ctx, cancel] = WithTimeout(Background(clock), 30s);
  std::atomic<int> result{-1};
  NamedThread waiter("t-wait", [&, ctx = ctx] { result = wg.Wait(ctx) ? 1 : 0; });
  // Leaves one of two tasks open, so only the deadline can end the wait, whether the waiter blocks
  // before or after the clock moves.
  wg.Done();
  clock.Advance(30s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(wg.Count(), 1);
  wg.Done();
  EXPECT_TRUE(wg.Wait(ctx)) << "a finished group reports success even with an ended context";
}

TEST(WaitGroupTest, ExtraDoneDoesNotGoNegative) {
  WaitGroup wg;
  wg.Done();
  EXPECT_EQ(wg.Count(), 0);
  wg.Add();
  EXPECT_EQ(wg.Count(), 1);
  wg.Done();
  wg.Wait();
}

}  // namespace
}  // namespace mv::base
