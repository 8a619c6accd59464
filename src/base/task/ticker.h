// Tickers and timers on a Clock, delivered as channel values.
//
// `Ticker` sends the clock's wall time on `C()` once per period, the first time one period after
// it was made. Its channel holds at most one tick: a receiver that falls behind finds one pending
// tick, and the ticks it missed meanwhile are dropped, so a slow loop never sees a burst. `Timer`
// sends once after its delay. Both are receivable in a Select and work on a FakeClock. After
// `Stop` or `Reset` returns no stale tick from before is left in the channel. Thread-safe; the
// clock must outlive them.
#pragma once

#include <chrono>
#include <mutex>

#include "base/task/chan.h"
#include "base/task/clock.h"

namespace mv::base {

class Ticker {
 public:
  // A period of zero or less makes a stopped ticker.
  explicit Ticker(std::chrono::nanoseconds period, Clock& clock = RealClock());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<SysTime>& C() const { return ch_; }

  // Restarts with `period`: the next tick comes one new period from now.
  void Reset(std::chrono::nanoseconds period);
  void Stop();

  std::chrono::nanoseconds period() const;

 private:
  void Arm(SteadyTime when, uint64_t generation);
  void Fire(SteadyTime when, uint64_t generation);
  void Halt();

  Clock& clock_;
  Chan<SysTime> ch_{1};
  mutable std::mutex mu_;
  std::chrono::nanoseconds period_;
  uint64_t generation_ = 0;
  TimerId timer_ = 0;
  bool stopped_ = true;
};

class Timer {
 public:
  explicit Timer(std::chrono::nanoseconds delay, Clock& clock = RealClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Chan<SysTime>& C() const { return ch_; }

  // Prevents the firing; true when it had not fired yet.
  bool Stop();
  // Arms again to fire `delay` from now; true when it had not fired yet.
  bool Reset(std::chrono::nanoseconds delay);

 private:
  void Fire(uint64_t generation);

  Clock& clock_;
  Chan<SysTime> ch_{1};
  std::mutex mu_;
  uint64_t generation_ = 0;
  TimerId timer_ = 0;
  bool pending_ = false;
};

}  // namespace mv::base
