// A sliding-window counter: the sum of what was added during the last window.
//
// The window is divided into slots of partial sums plus a running total. An
// addition goes into the total and the current slot; every window / slots
// the oldest slot is subtracted from the total, emptied and becomes the
// current one, so the count covers the last window at the granularity of one
// slot. The turnover runs on the shared timer service only while some slot
// holds a value, and starts again with the next addition, so idle counters
// cost nothing however many there are.
//
// Thread-safety: `Add` and `Count` are lock-free and safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/task/timer_service.h"

namespace mv::metrics {

class RateCounter {
 public:
  // `slots` must be positive and `window` longer than `slots` nanoseconds;
  // the builder checks both before it makes one.
  RateCounter(std::chrono::nanoseconds window, int slots, base::TimerService& timers);
  ~RateCounter();
  RateCounter(const RateCounter&) = delete;
  RateCounter& operator=(const RateCounter&) = delete;

  void Add(int64_t v);
  int64_t Count() const { return total_.load(); }
  int slots() const { return n_; }
  std::chrono::nanoseconds window() const { return window_; }

 private:
  void Turn();
  void EnsureTicking();

  const std::chrono::nanoseconds window_;
  const int n_;
  base::TimerService& timers_;
  std::unique_ptr<std::atomic<int64_t>[]> slots_;
  std::atomic<int64_t> total_{0};
  std::atomic<int> current_{0};

  // Start and end of the turnover schedule; never taken by Add or Count
  // unless the schedule has to be started.
  std::mutex mu_;
  std::atomic<bool> ticking_{false};
  base::TimerHandle handle_;
};

}  // namespace mv::metrics
