// Clocks: where the task kit reads the time and arranges wake-ups.
//
// Everything in the task kit that waits for time to pass (context deadlines, select time-outs,
// tickers, timers, the timer service) goes through a `Clock`, so that a test can swap in a
// `FakeClock` and move time by hand instead of sleeping. `RealClock()` is the process-wide clock
// backed by std::chrono; its wake-ups run on one internal thread. All clocks are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace mv::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using SysTime = std::chrono::system_clock::time_point;
using TimerId = uint64_t;

class Ticker;
class Timer;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time, for stamping records.
  virtual SysTime Now() const = 0;
  // Monotonic time, for measuring intervals and scheduling.
  virtual SteadyTime SteadyNow() const = 0;

  // Runs `fn` once when the monotonic time reaches `when` (at once when it already has). The
  // callback runs on the clock's own thread (RealClock) or inside `FakeClock::Advance`; it must be
  // short and must not block, since it delays every other wake-up of the clock. Returns an id for
  // `StopTimer`; ids are never 0.
  virtual TimerId AfterFunc(SteadyTime when, std::function<void()> fn) = 0;

  // Cancels a pending callback. Returns true when it was still pending (it will never run).
  // When the callback is running on another thread at that moment, waits until it returned, so
  // that the caller may free what the callback uses; from inside the callback itself it returns
  // at once. Unknown or zero ids are ignored.
  virtual bool StopTimer(TimerId id) = 0;

  std::chrono::nanoseconds Since(SteadyTime t) const { return SteadyNow() - t; }

  // A ticker or timer on this clock (include "base/task/ticker.h" to use them).
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);
  std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds delay);
};

// The process-wide real clock. Never destroyed.
Clock& RealClock();

// A clock for tests: time stands still until `Advance` moves it. Due callbacks run on the calling
// thread of `Advance`, in order of their due time, with the clock set to each one's due time while
// it runs; callbacks that schedule new wake-ups inside the advanced window run in the same call.
// A callback armed for a time that has already come runs at the next Advance (Advance(0) will do).
class FakeClock : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(SysTime start);
  ~FakeClock() override;

  SysTime Now() const override;
  SteadyTime SteadyNow() const override;
  TimerId AfterFunc(SteadyTime when, std::function<void()> fn) override;
  bool StopTimer(TimerId id) override;

  // Moves time forward by `d` (negative values are ignored), running every callback that falls
  // due on the way. Calls from several threads are serialised; a callback must not call Advance.
  void Advance(std::chrono::nanoseconds d);

  // Number of callbacks waiting for their time.
  size_t PendingTimers() const;

  // Blocks until at least `n` callbacks are pending: a test starts a goroutine-like thread that
  // will arm a timer, waits here, then advances, without racing the thread. Gives up after
  // `real_timeout` of wall time (a safety net against hung tests) and returns false.
  bool WaitForTimers(size_t n,
                     std::chrono::milliseconds real_timeout = std::chrono::milliseconds(60000));

 private:
  struct Entry {
    SteadyTime when;
    std::function<void()> fn;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::mutex advance_mu_;
  SysTime sys_start_;
  SteadyTime steady_start_;
  SteadyTime now_;
  TimerId next_id_ = 1;
  std::map<TimerId, Entry> timers_;
  std::set<std::pair<SteadyTime, TimerId>> queue_;
  TimerId running_ = 0;
  std::thread::id running_thread_;
};

}  // namespace mv::base
