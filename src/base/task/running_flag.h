// RunningFlag: the guard of a part's `Start` and `Stop`, so that a second call of either does
// nothing.
//
// Thread-safety: lock-free and safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace mv::base {

// A 0/1 flag changed only by compare-and-swap.
class RunningFlag {
 public:
  // True when this call turned the flag on.
  bool TurnOn() {
    int32_t expected = 0;
    return v_.compare_exchange_strong(expected, 1);
  }
  // True when this call turned the flag off.
  bool TurnOff() {
    int32_t expected = 1;
    return v_.compare_exchange_strong(expected, 0);
  }
  bool On() const { return v_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<int32_t> v_{0};
};

}  // namespace mv::base
