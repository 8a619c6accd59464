/*
 * Drives the pool, its strands and the periodic task with real worker threads, while gates and a
 * fake clock fix the moments that matter. A gate parks a task on a worker, and waiting for its
 * arrival proves that the worker is taken before the test goes on. `Eventually` waits for what
 * happens on another thread, and closing a strand or stopping a task makes its results final
 * before they are checked. A gate has to be opened before the strand whose task waits at it is
 * closed, since closing waits for the running task.
 */
#include "internal/output/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task/clock.h"
#include "internal/output/output_testing.h"

namespace mv::output {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Gate;

// Six strands share three workers, so strands have to take turns while each keeps its own order.
TEST(WorkPoolTest, EachStrandRunsItsTasksInOrderAndNeverTwoAtOnce) {
  constexpr int kStrands = 6;
  constexpr int kTasks = 300;
  WorkPool pool("test-pool", 3);
  EXPECT_EQ(pool.Threads(), 0) << "no worker before there is work";
  // What one strand's tasks saw. A task that finds `in_flight` above zero on entry has met another
  // of its own strand. The mutex keeps `seen` intact even when that happens, so the test reports
  // an overlap instead of corrupting the vector.
  struct Lane {
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};
    std::mutex mu;
    std::vector<int> seen;
  };
  // Sized once and never grown: a `Lane` holds atomics and a mutex, so it cannot be moved.
  std::vector<Lane> lanes(kStrands);
  std::vector<std::unique_ptr<Strand>> strands;
  for (int s = 0; s < kStrands; ++s) strands.push_back(std::make_unique<Strand>(pool));
  // Posted from one thread per strand, all at once.
  std::vector<std::thread> posters;
  for (int s = 0; s < kStrands; ++s) {
    posters.emplace_back([&, s] {
      for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(strands[s]->Post([&lane = lanes[s], i] {
          if (lane.in_flight.fetch_add(1) != 0) lane.overlapped = true;
          {
            std::lock_guard lock(lane.mu);
            lane.seen.push_back(i);
          }
          lane.in_flight.fetch_sub(1);
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  // The posters have joined, so nothing is added any more. Close runs whatever is left on this
  // thread, after which all 300 results are in and the lanes can be read without their locks.
  for (auto& strand : strands) strand->Close();
  for (int s = 0; s < kStrands; ++s) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(lanes[s].overlapped);
    ASSERT_EQ(lanes[s].seen.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(lanes[s].seen[i], i);
  }
  EXPECT_EQ(pool.Threads(), 3) << "the whole set, however many strands";
}

TEST(WorkPoolTest, AStrandThatHangsHoldsOneWorkerAndTheOthersGoOn) {
  WorkPool pool("test-pool", 2);
  Gate gate;
  Strand stuck(pool);
  ASSERT_TRUE(stuck.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(stuck.Post([] {}));  // queued behind the hung task, on the same strand
  // Without this wait the other strands could be served before the hung task has taken its worker.
  ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));

  std::atomic<int> done{0};
  std::vector<std::unique_ptr<Strand>> others;
  // 4 strands with 25 tasks each make 100, all of which the one free worker has to run.
  for (int s = 0; s < 4; ++s) {
    others.push_back(std::make_unique<Strand>(pool));
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(others.back()->Post([&] { done.fetch_add(1); }));
  }
  EXPECT_TRUE(Eventually([&] { return done.load() == 100; }));
  EXPECT_EQ(gate.Arrived(), 1) << "the hung strand's next task waits for its first";
  for (auto& s : others) s->Close();
  gate.Open();
  stuck.Close();
  EXPECT_EQ(pool.Threads(), 2);
}

TEST(WorkPoolTest, CloseWaitsForTheTaskInFlightAndRunsTheQueuedOnesItself) {
  // One worker, held by another strand: the closing strand's tasks can only run on the closer.
  WorkPool pool("test-pool", 1);
  Gate hold;
  Strand busy(pool);
  ASSERT_TRUE(busy.Post([&] { hold.Wait(); }));
  ASSERT_TRUE(Eventually([&] { return hold.Arrived() == 1; }));

  Strand closing(pool);
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(closing.Post([&ran, i] { ran.push_back(i); }));
  // The only worker is held, so Close runs the three tasks here; `ran` therefore needs no lock.
  closing.Close();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(closing.Post([] {})) << "a closed strand takes nothing";
  closing.Close();  // a second close does nothing

  // Close waits for the task a worker is running.
  std::atomic<bool> finished{false};
  Gate slow;
  Strand running(pool);
  // Frees the pool's one worker, which the next strand's task needs to reach its gate.
  hold.Open();
  ASSERT_TRUE(running.Post([&] {
    slow.Wait();
    finished = true;
  }));
  ASSERT_TRUE(Eventually([&] { return slow.Arrived() == 1; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    running.Close();
    closed = true;
  });
  // Holds wherever the closer thread has got to, because the task cannot end before `slow` opens.
  EXPECT_FALSE(closed.load());
  slow.Open();
  closer.join();
  EXPECT_TRUE(finished.load());
  busy.Close();
}

TEST(PeriodicTaskTest, RunsOncePerPeriodOnItsClockAndStopEndsIt) {
  base::FakeClock clock;
  WorkPool pool("test-pool", 2);
  PeriodicTask task(pool);
  std::atomic<int> runs{0};
  task.Start(5s, clock, nullptr, [&] { runs.fetch_add(1); });
  clock.Advance(4s);
  EXPECT_EQ(task.Runs(), 0u);
  for (uint64_t want = 1; want <= 3; ++want) {
    // The first step completes 4 s + 1 s = 5 s; the next two reach 10 s and 15 s. Each run is
    // awaited before the clock moves again, or two ticks could merge into one run.
    clock.Advance(want == 1 ? 1s : 5s);
    ASSERT_TRUE(Eventually([&] { return task.Runs() == want; }));
  }
  task.Stop();
  // Passes 20, 25, 30 and 35 s, four periods that would each have ticked.
  clock.Advance(20s);
  task.Stop();  // a second stop does nothing
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(PeriodicTaskTest, TicksDuringASlowRunQueueOneRunAndStopDropsAQueuedOne) {
  base::FakeClock clock;
  WorkPool pool("test-pool", 2);
  Gate first;
  std::atomic<int> runs{0};
  PeriodicTask task(pool);
  task.Start(1s, clock, nullptr, [&] {
    if (runs.fetch_add(1) == 0) first.Wait();
  });
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return first.Arrived() == 1; }));
  // The first run cleared `queued_` as it began, so the first of these ticks queues a run and the
  // others find the flag set: two runs in all.
  clock.Advance(3s);  // three ticks while the first run hangs: one more run waits
  first.Open();
  ASSERT_TRUE(Eventually([&] { return task.Runs() == 2; }));
  EXPECT_EQ(runs.load(), 2);

  // A tick whose run has not begun when the task stops: the run is dropped.
  Gate hold;
  WorkPool one("test-one", 1);
  PeriodicTask blocked(one);
  Strand hog(one);
  ASSERT_TRUE(hog.Post([&] { hold.Wait(); }));
  ASSERT_TRUE(Eventually([&] { return hold.Arrived() == 1; }));
  std::atomic<int> blocked_runs{0};
  blocked.Start(1s, clock, nullptr, [&] { blocked_runs.fetch_add(1); });
  clock.Advance(1s);
  // Stop sets `stopping_` before it closes the strand. Close then runs the queued task on this
  // thread, where it returns before calling the function, so both counters stay at 0.
  blocked.Stop();
  EXPECT_EQ(blocked_runs.load(), 0);
  EXPECT_EQ(blocked.Runs(), 0u);
  hold.Open();
  hog.Close();
  task.Stop();
}

}  // namespace
}  // namespace mv::output
