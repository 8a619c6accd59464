#include "base/task/waiter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stop_token>

#include "base/task/chan.h"
#include "base/task/context.h"

namespace mv::base::task_internal {

namespace {
// A hand-over between two busy threads is usually answered within a microsecond, so a waiter
// first spins briefly and then sleeps on the futex. It never yields its core: on a loaded machine
// a yield puts the waiter at the back of the run queue for milliseconds, which turns every
// hand-over into a scheduling round trip, while the futex wakes it as soon as the peer fires.
constexpr int kSpins = 100;
}  // namespace

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

int Waiter::Park() {
  for (int i = 0; i < kSpins; ++i) {
    if (wake_.load(std::memory_order_acquire) == kWoken) return fired_;
    CpuRelax();
  }
  uint32_t expected = kIdle;
  if (wake_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    while (wake_.load(std::memory_order_acquire) == kSleeping) FutexWait(&wake_, kSleeping);
  }
  return fired_;
}

int ParkWithContext(Waiter& w, const Context* ctx, int ctx_index) {
  if (ctx != nullptr) {
    std::stop_token token = ctx->stop_token();
    if (token.stop_possible()) {
      std::stop_callback<FireOnce> on_cancel(token, FireOnce{&w, ctx_index});
      return w.Park();
    }
  }
  return w.Park();
}

}  // namespace mv::base::task_internal

namespace mv::base {

Error ClosedChanError() { return Error("send on closed channel", std::string(kKindClosed)); }

}  // namespace mv::base
