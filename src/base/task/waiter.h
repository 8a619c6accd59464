// The parking spot of one blocked task (internal to the task kit).
//
// A thread blocked in a channel operation, a select or a context wait owns one `Waiter` on its
// stack. Every party that can end the wait (a channel peer, a context cancellation, a timer) first
// wins the waiter with `TryClaim`, so exactly one of them completes the operation; the winner then
// calls `Fire` with the index of what happened. The owner spins briefly before it sleeps on a
// futex, because a hand-over between two busy threads is usually answered within a microsecond.
#pragma once

#include <atomic>
#include <cstdint>

namespace mv::base::task_internal {

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected);
void FutexWakeOne(std::atomic<uint32_t>* word);
void CpuRelax();

class Waiter {
 public:
  static constexpr int kNone = -1;

  // True for exactly one caller over the waiter's life.
  bool TryClaim() {
    int expected = 0;
    return claimed_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire);
  }
  bool claimed() const { return claimed_.load(std::memory_order_acquire) != 0; }

  // Called by the claimer, after it completed the operation, to wake the owner.
  void Fire(int index) {
    fired_ = index;
    if (wake_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(&wake_);
  }

  bool TryFire(int index) {
    if (!TryClaim()) return false;
    Fire(index);
    return true;
  }

  // Blocks the owner until `Fire` ran; returns the fired index.
  int Park();

  // The fired index, once `Park` returned.
  int fired() const { return fired_; }

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kWoken = 1;
  static constexpr uint32_t kSleeping = 2;

  std::atomic<int> claimed_{0};
  std::atomic<uint32_t> wake_{kIdle};
  int fired_ = kNone;
};

// Wakes a waiter when a context ends or a timer runs out; used as a std::stop_callback and as a
// clock callback.
struct FireOnce {
  Waiter* waiter;
  int index;
  void operator()() const noexcept { waiter->TryFire(index); }
};

}  // namespace mv::base::task_internal
