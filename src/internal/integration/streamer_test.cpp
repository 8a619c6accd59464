/*
 * Exercises the streamer, a bounded queue whose workers run pushed callbacks, through its pushes,
 * starts, drains, stops, counters, health report and delivery tickets. The items built here leave
 * their traces in atomics, a guarded list or a ticket log, and the tests poll with `Eventually`
 * until a counter or gate shows how far a worker has come before they assert. A gate inside an
 * item pins the lone worker, which makes the state of the queue behind it predictable. Fake clocks
 * drive the one-minute window and the retry waits; short real sleeps appear where a test must show
 * that a call is still blocked.
 */
#include "internal/integration/streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/task/timer_service.h"
#include "pkg/health/health.h"

namespace mv::integration {
namespace {

using namespace std::chrono_literals;

using testwait::Eventually;

using testwait::Gate;

// The counter rises inside the callback, before the streamer can know the result, so `done` may
// run ahead of the streamer's own counts.
Item OkItem(std::atomic<int>* done) {
  return Item{{}, [done](const base::ContextPtr&, std::any&) {
                done->fetch_add(1);
                return base::Ok();
              }};
}

// Counts tries rather than items: a retried item raises `done` at each attempt. The text is
// captured by value, so the callback does not depend on the caller's string.
Item FailItem(std::atomic<int>* done, std::string text = "boom") {
  return Item{{}, [done, text](const base::ContextPtr&, std::any&) -> base::Status {
                done->fetch_add(1);
                return base::Fail(text);
              }};
}

class StreamerTest : public ::testing::Test {
 protected:
  // Declared before `timers_`, which is built from it: members are built in this order and
  // destroyed in reverse, so the clock exists for the service's whole life.
  base::FakeClock rate_clock_;
  base::TimerService timers_{rate_clock_, 0};
};

TEST_F(StreamerTest, ErrorShareOfTheLastMinuteSetsStatus) {
  struct Case {
    int failures, successes;
    const char* status;
  };
  // One failure in ten (10%) is still "ok", two in ten (20%) are "nok", and a lone failure is
  // 100%. No items at all must also read "ok", although there is no share to compute.
  const Case cases[] = {{0, 0, "ok"}, {1, 0, "nok"}, {1, 9, "ok"}, {2, 8, "nok"}, {0, 5, "ok"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.failures << " failures, " << c.successes << " successes");
    // A new streamer for each case starts its counts at zero; the shared rate clock is never moved
    // here, so every result stays within the last minute.
    Streamer s("share", 100, 1, {WithStreamerTimerService(timers_)});
    (void)s.Start();
    std::atomic<int> done{0};
    // Failures go in first, so with one worker the last error is that of the highest index, and
    // the successes after it must not clear it.
    for (int i = 0; i < c.failures; ++i) s.Push(FailItem(&done, "failure " + std::to_string(i)));
    for (int i = 0; i < c.successes; ++i) s.Push(OkItem(&done));
    ASSERT_TRUE(Eventually([&] { return done.load() == c.failures + c.successes; }));
    // The callbacks having run is not enough: the last result may not be counted yet, and the
    // health report would then be one short.
    ASSERT_TRUE(Eventually([&] { return s.ErrorCount() + s.SuccessCount() == done.load(); }));
    auto h = s.Health();
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(std::get<double>(h->Metrics["error.count"]), c.failures);
    EXPECT_EQ(std::get<double>(h->Metrics["error.count.one_minute"]), c.failures);
    EXPECT_EQ(std::get<double>(h->Metrics["success.count"]), c.successes);
    EXPECT_EQ(std::get<double>(h->Metrics["success.count.one_minute"]), c.successes);
    // Two failures are numbered 0 and 1, so "failure 1" is expected; without a failure the metric
    // holds the text "<nil>".
    EXPECT_EQ(std::get<std::string>(h->Metrics["last_error"]),
              c.failures == 0 ? "<nil>" : "failure " + std::to_string(c.failures - 1));
    EXPECT_EQ(std::get<std::string>(h->Metrics["component"]), "streamer");
    EXPECT_EQ(std::get<double>(h->Metrics["parallelization"]), 1);
    EXPECT_TRUE(std::get<bool>(h->Metrics["running"]));
    ASSERT_TRUE(s.Stop());
  }
}

TEST_F(StreamerTest, FailuresLeaveTheOneMinuteCountAfterAMinute) {
  Streamer s("window", 10, 1, {WithStreamerTimerService(timers_)});
  (void)s.Start();
  std::atomic<int> done{0};
  s.Push(FailItem(&done));
  ASSERT_TRUE(Eventually([&] { return s.ErrorCount() == 1; }));
  EXPECT_EQ(s.Health()->Status, "nok");
  // One second past the window: the failure leaves the one-minute count and the status recovers,
  // while the total since the start stays at 1.
  rate_clock_.Advance(61s);
  auto h = s.Health();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(std::get<double>(h->Metrics["error.count.one_minute"]), 0);
  EXPECT_EQ(std::get<double>(h->Metrics["error.count"]), 1);
  EXPECT_EQ(std::get<std::string>(h->Metrics["last_error"]), "boom");  // never cleared
}

TEST_F(StreamerTest, RetriedItemIsTriedSeveralTimesWithinItsLimitAndCountsOnce) {
  // Retry waits run on this clock and the rate window on the fixture's, so moving time for the
  // retries does not age the counted results.
  base::FakeClock clock;
  Streamer s("retry", 10, 1, {WithStreamerClock(clock), WithStreamerTimerService(timers_)});
  (void)s.Start();
  std::atomic<int> attempts{0};
  Item item = FailItem(&attempts);
  item.RetryInterval = 100ms;
  item.TimeoutLimit = 1s;
  const base::SteadyTime start = clock.SteadyNow();
  s.Push(std::move(item));
  // Moves the worker's time on until the item is given up, only while the worker sleeps
  // between tries, so that a slow worker does not see more time pass than its waits.
  ASSERT_TRUE(Eventually([&] {
    if (s.ErrorCount() == 1) return true;
    // Steps of 20ms, a fifth of the retry interval, keep the overshoot past each wait small.
    if (clock.PendingTimers() > 0) clock.Advance(20ms);
    return false;
  }));
  // The bounds are loose on purpose of the check: at least four tries, and giving up after more
  // than 1s but before 3s, without fixing the exact spacing of the tries.
  EXPECT_GE(attempts.load(), 4);
  EXPECT_GT(clock.SteadyNow() - start, 1s);
  EXPECT_LT(clock.SteadyNow() - start, 3s);
  EXPECT_EQ(s.SuccessCount(), 0);
  ASSERT_TRUE(s.Stop());
}

TEST_F(StreamerTest, RetriedItemThatRecoversCountsOneSuccess) {
  base::FakeClock clock;
  Streamer s("recover", 10, 1, {WithStreamerClock(clock), WithStreamerTimerService(timers_)});
  (void)s.Start();
  std::atomic<int> attempts{0};
  Item item{{}, [&](const base::ContextPtr&, std::any&) -> base::Status {
              // `fetch_add` returns the value before the increment: the first two tries see 0 and
              // 1 and fail, the third sees 2 and succeeds. The cast gives both branches the type
              // `base::Status`.
              return attempts.fetch_add(1) < 2 ? base::Status(base::Fail("not yet")) : base::Ok();
            }};
  item.RetryInterval = 100ms;
  item.TimeoutLimit = 1s;
  s.Push(std::move(item));
  ASSERT_TRUE(Eventually([&] {
    if (s.SuccessCount() == 1) return true;
    // Time moves only while a timer is pending; otherwise the polling alone could use up the 1s
    // limit before the third try.
    if (clock.PendingTimers() > 0) clock.Advance(20ms);
    return false;
  }));
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(s.ErrorCount(), 0);
}

TEST_F(StreamerTest, OneWorkerKeepsThePushOrderAndGetsTheData) {
  // Fifty items pass through a queue of five, so the order must also hold when pushes have to wait
  // for room.
  Streamer s("order", 5, 1, {WithStreamerTimerService(timers_)});
  std::mutex mu;
  std::vector<int> seen;
  (void)s.Start();
  for (int i = 0; i < 50; ++i) {
    s.Push(Item{i, [&](const base::ContextPtr& ctx, std::any& data) {
                  EXPECT_FALSE(ctx->Done());
                  std::lock_guard lock(mu);
                  // `any_cast` throws unless the data is still the `int` that was pushed, so this
                  // checks the type as well as the value.
                  seen.push_back(std::any_cast<int>(data));
                  return base::Ok();
                }});
  }
  ASSERT_TRUE(Eventually([&] { return s.SuccessCount() == 50; }));
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
}

TEST_F(StreamerTest, SecondStartAddsNoWorkersAndSecondStopReturnsAtOnce) {
  // Finds the workers by their thread name in the process-wide list; no entry of that name means
  // zero.
  auto count_workers = [] {
    for (const auto& t : base::RunningThreadNames()) {
      if (t.name == "streamer") return t.count;
    }
    return 0;
  };
  // Taken as a baseline because the list covers the whole process; only the difference belongs to
  // this streamer.
  const int before = count_workers();
  health::Registry registry;
  Streamer s("twice", 5, 2,
             {WithStreamerTimerService(timers_), WithStreamerHealthRegistry(registry)});
  EXPECT_TRUE(registry.View("twice-Streamer").is_null()) << "registered before the start";
  (void)s.Start();
  (void)s.Start();
  // Two workers, not four: the second start must leave the first one's threads alone.
  EXPECT_EQ(count_workers() - before, 2);
  EXPECT_FALSE(registry.View("twice-Streamer").is_null());
  EXPECT_TRUE(health::DefaultRegistry().View("twice-Streamer").is_null())
      << "reported to the process's registry instead of the one given";
  EXPECT_TRUE(s.Stop());
  EXPECT_TRUE(registry.View("twice-Streamer").is_null());
  EXPECT_TRUE(s.Stop());
  // Checked without polling, so the workers must be gone from the list by the time `Stop` returns.
  EXPECT_EQ(count_workers(), before);
}

TEST_F(StreamerTest, PushOnFullQueueReturnsOnceAWorkerTookAnItem) {
  Streamer s("full", 1, 1, {WithStreamerTimerService(timers_)});
  (void)s.Start();
  Gate gate;
  std::atomic<int> done{0};
  // All three items share one gate, and a single `Open` must let them all through, including those
  // that reach it later.
  auto gated = [&] {
    return Item{{}, [&](const base::ContextPtr&, std::any&) {
                  gate.Wait();
                  done.fetch_add(1);
                  return base::Ok();
                }};
  };
  s.Push(gated());  // taken by the worker, held at the gate
  // Without this wait the first item could still occupy the only slot, and the next push would
  // block the test's own thread before the gate can be opened.
  ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));
  s.Push(gated());  // fills the queue
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    s.Push(gated());
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  // The worker finishes the held item and takes the queued one, which frees the slot the producer
  // is waiting for.
  gate.Open();
  producer.join();
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(Eventually([&] { return done.load() == 3; }));
}

// The items behind the held one may still be in the queue or already in the worker's hands; a stop
// must discard them in both cases.
TEST_F(StreamerTest, StopWaitsForTheItemInProgressAndDiscardsTheRest) {
  struct Case {
    const char* name;
    bool queued_before_start;  // the lone worker then takes all four items at once
  };
  for (const Case c : {Case{"queued behind", false}, Case{"taken together", true}}) {
    SCOPED_TRACE(c.name);
    // No drain: what is queued when the stop comes is discarded at once.
    Streamer s("slow", 10, 1, {WithStreamerTimerService(timers_), WithStopDrain(0s)});
    Gate gate;
    std::atomic<int> done{0};
    s.Push(Item{{}, [&](const base::ContextPtr& ctx, std::any&) {
                  gate.Wait();
                  EXPECT_FALSE(ctx->Done());  // the context outlives the item
                  done.fetch_add(1);
                  return base::Ok();
                }});
    if (c.queued_before_start) {
      for (int i = 0; i < 3; ++i) s.Push(OkItem(&done));
      (void)s.Start();
      ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));
      // An empty queue with only one item at the gate proves that the worker holds the other three
      // itself.
      EXPECT_EQ(s.Len(), 0u);
    } else {
      (void)s.Start();
      ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));
      // Pushed only after the worker has left with the first item, so these three stay in the
      // queue.
      for (int i = 0; i < 3; ++i) s.Push(OkItem(&done));
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      EXPECT_TRUE(s.Stop());
      stopped = true;
    });
    // The gate opens only once the stop has begun, which a busy machine may delay: opened
    // earlier, the worker would take the queued items before the stop came.
    EXPECT_TRUE(Eventually([&] { return s.StopRequested(); }));
    std::this_thread::sleep_for(20ms);
    // `Stop` must still be waiting here, since the item at the gate has not finished.
    EXPECT_FALSE(stopped.load());
    gate.Open();
    stopper.join();
    // Four items in all: the held one is performed and counted as a success, the other three are
    // dropped.
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(s.SuccessCount(), 1);
    EXPECT_EQ(s.DroppedCount(), 3);
    EXPECT_EQ(s.Len(), 0u);
  }
}

TEST_F(StreamerTest, DrainPerformsTheQueueBeforeStopOrGivesUpAtItsLimit) {
  Streamer s("drain", 10, 1, {WithStreamerTimerService(timers_)});
  Gate gate;
  std::atomic<int> done{0};
  s.Push(Item{{}, [&](const base::ContextPtr&, std::any&) {
                gate.Wait();
                done.fetch_add(1);
                return base::Ok();
              }});
  for (int i = 0; i < 3; ++i) s.Push(OkItem(&done));
  (void)s.Start();
  ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));
  // Running out of time must only report false: the same items are still performed below, so a
  // failed drain discards nothing.
  EXPECT_FALSE(s.Drain(30ms));  // the first item holds the worker
  gate.Open();
  // A generous limit for slow machines, not a delay: the call returns once the work is done.
  EXPECT_TRUE(s.Drain(testwait::ScaledWait(60s)));
  EXPECT_EQ(done.load(), 4);
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(s.DroppedCount(), 0);
  EXPECT_TRUE(s.Drain(1ms));  // stopped and empty
}

// A stop first lets the queue go out within its drain: what was pushed before it is performed, and
// only what the drain could not send in time is discarded.
TEST_F(StreamerTest, StopPerformsTheQueueWithinItsDrainAndDiscardsOnlyWhatIsLeft) {
  struct Case {
    const char* name;
    bool release;  // the first item's gate opens while the stop drains
    std::chrono::nanoseconds drain;
    int done, dropped;
  };
  // Four items per case. Drained: all four count and none is dropped. When the drain runs out, the
  // held item does not count itself, so 0 are done and the 3 behind it are dropped.
  for (const Case c : {Case{"drained", true, testwait::ScaledWait(60s), 4, 0},
                       Case{"drain runs out", false, 50ms, 0, 3}}) {
    SCOPED_TRACE(c.name);
    Streamer s("stop-drain", 10, 1, {WithStreamerTimerService(timers_), WithStopDrain(c.drain)});
    Gate gate;
    std::atomic<int> done{0};
    (void)s.Start();
    s.Push(Item{{}, [&](const base::ContextPtr&, std::any&) {
                  gate.Wait();
                  // Left out when the drain runs out, so that `done` stays 0 unless one of the
                  // queued items was performed after all.
                  if (c.release) done.fetch_add(1);
                  return base::Ok();
                }});
    ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));
    for (int i = 0; i < 3; ++i) s.Push(OkItem(&done));
    std::thread stopper([&] { EXPECT_TRUE(s.Stop()); });
    if (c.release) {
      // Gives the stop time to begin, so that the gate opens while it is draining.
      std::this_thread::sleep_for(20ms);
      gate.Open();
    } else {
      // The held item outlives the drain; the stop then waits only for it.
      std::this_thread::sleep_for(100ms);
      // At 100ms the 50ms drain is over, yet the three items are still queued; the length is 0
      // only after the worker has come back and `Stop` has returned.
      EXPECT_EQ(s.Len(), 3u);
      gate.Open();
    }
    stopper.join();
    EXPECT_EQ(done.load(), c.done);
    EXPECT_EQ(s.DroppedCount(), c.dropped);
    EXPECT_EQ(s.Len(), 0u);
  }
}

TEST_F(StreamerTest, PushAfterStopIsDroppedAtOnceAndStopReleasesBlockedPushers) {
  struct Case {
    const char* name;
    // Without a start nothing takes items, so a single push fills the queue; with one, a held item
    // must occupy the worker first.
    bool start;
  };
  for (const Case c : {Case{"started", true}, Case{"never started", false}}) {
    SCOPED_TRACE(c.name);
    Streamer s("after-stop", 1, 1, {WithStreamerTimerService(timers_), WithStopDrain(0s)});
    Gate gate;
    std::atomic<int> done{0};
    if (c.start) {
      (void)s.Start();
      s.Push(Item{{}, [&](const base::ContextPtr&, std::any&) {
                    gate.Wait();
                    return base::Ok();
                  }});
      // The held item has to leave the single slot first, or the next push would block this thread
      // instead of filling the queue.
      ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));
    }
    s.Push(OkItem(&done));  // fills the queue
    std::atomic<bool> returned{false};
    std::thread producer([&] {
      s.Push(OkItem(&done));  // blocks: the queue is full
      returned = true;
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(returned.load());
    std::thread stopper([&] { EXPECT_TRUE(s.Stop()); });
    producer.join();  // released by Stop even while the held item still runs
    EXPECT_TRUE(returned.load());
    // When started, `Stop` cannot return before this, because it waits for the held item. When
    // never started, nobody is at the gate.
    gate.Open();
    stopper.join();
    s.Push(OkItem(&done));  // after Stop: returns at once
    s.Push(OkItem(&done));
    // None of the counting items may run, whether queued, blocked or late.
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(s.DroppedCount(), 4);  // the blocked one, the queued one, the two late ones
    (void)s.Start();                 // a stopped queue stays stopped
    s.Push(OkItem(&done));
    EXPECT_EQ(s.DroppedCount(), 5);
  }
}

TEST_F(StreamerTest, ManyProducersAndWorkersPerformEveryItemOnce) {
  Streamer s("many", 8, 3, {WithStreamerTimerService(timers_)});
  (void)s.Start();
  std::atomic<int> done{0};
  // 4 producers with 500 items each give 2000 items, pushed against 8 slots and 3 workers so that
  // both sides contend.
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) s.Push(OkItem(&done));
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return s.SuccessCount() == kProducers * kEach; }));
  ASSERT_TRUE(s.Stop());
  // Read after the stop, when no worker can add to it: a lost item would leave it below 2000, one
  // performed twice would push it above.
  EXPECT_EQ(done.load(), kProducers * kEach);
  EXPECT_EQ(s.DroppedCount(), 0);
}

}  // namespace
}  // namespace mv::integration

namespace mv::integration {
namespace {

// Records how each ticket ended.
struct TicketLog : delivery::Ticket::Owner {
  // Tickets end on a worker's thread or on the one that pushes or stops, while the test polls the
  // list.
  std::mutex mu;
  std::vector<std::pair<const delivery::Ticket*, bool>> ended;  // ticket, abandoned
  void Completed(delivery::Ticket& t, bool abandoned) override {
    std::lock_guard lock(mu);
    // Only the address is kept, as identity: a ticket must stay alive, at its own address, for as
    // long as it is looked up.
    ended.emplace_back(&t, abandoned);
  }
  // Empty means not ended yet, which differs from ended and not abandoned: comparing an empty
  // result with `false` fails, so the expectations below also prove that the ticket ended.
  std::optional<bool> Abandoned(const delivery::Ticket& t) {
    std::lock_guard lock(mu);
    for (const auto& [ticket, abandoned] : ended) {
      if (ticket == &t) return abandoned;
    }
    return std::nullopt;
  }
};

// An item that holds `ticket` and answers `result` once the gate opens.
Item TicketItem(delivery::Ticket& ticket, Gate* gate, bool ok) {
  Item item{{}, [gate, ok](const base::ContextPtr&, std::any&) -> base::Status {
              if (gate != nullptr) gate->Wait();
              if (ok) return base::Ok();
              return base::Fail("refused");
            }};
  // The opener keeps the ticket from ending while the item's own hold is added. After `Done` only
  // the item's hold is left, so the ticket ends when the item does.
  delivery::Hold opener(&ticket);
  item.Holds.Add(&ticket);
  opener.Done();
  return item;
}

TEST_F(StreamerTest, DeliveryTicketsEndAsTheirItemsDo) {
  // Declared before the tickets and streamers that report to it, so it is destroyed after them.
  TicketLog log;
  // Sent; refused for good while running (counted, and not held back for ever); in progress when
  // the stop comes, and sent.
  delivery::Ticket sent(&log), refused(&log), in_progress(&log);
  Streamer s("tickets", 10, 1, {WithStreamerTimerService(timers_), WithStopDrain(0s)});
  (void)s.Start();
  s.Push(TicketItem(sent, nullptr, true));
  s.Push(TicketItem(refused, nullptr, false));
  // One worker takes the items in push order, so waiting for the second ticket covers the first.
  ASSERT_TRUE(Eventually([&] { return log.Abandoned(refused).has_value(); }));
  EXPECT_EQ(log.Abandoned(sent), false);
  // A refusal is an answer too: the ticket ends as not abandoned, just like a success.
  EXPECT_EQ(log.Abandoned(refused), false);
  Gate gate;
  s.Push(TicketItem(in_progress, &gate, true));
  // The item must be in progress before the stop begins; still queued, it would be discarded, as
  // the drain is zero.
  ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1; }));
  std::thread stopper([&] { EXPECT_TRUE(s.Stop()); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(log.Abandoned(in_progress), false);
  // Pushed after the stop: dropped at once, not delivered.
  delivery::Ticket late(&log);
  s.Push(TicketItem(late, nullptr, true));
  // No polling: the push itself must have ended the ticket before it returned.
  EXPECT_EQ(log.Abandoned(late), true);

  // Still queued when the stop discards the queue: not delivered either.
  delivery::Ticket discarded(&log);
  Streamer never_started("tickets-queued", 10, 1, {WithStreamerTimerService(timers_)});
  never_started.Push(TicketItem(discarded, nullptr, true));
  // With no worker the item only waits in the queue, and its ticket must stay open until the stop.
  EXPECT_FALSE(log.Abandoned(discarded).has_value());
  (void)never_started.Stop();
  EXPECT_EQ(log.Abandoned(discarded), true);
}

}  // namespace
}  // namespace mv::integration
