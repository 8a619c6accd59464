#include "pkg/metrics/rate_counter.h"

#include <utility>

namespace mv::metrics {

RateCounter::RateCounter(std::chrono::nanoseconds window, int slots, base::TimerService& timers)
    : window_(window),
      n_(slots),
      timers_(timers),
      slots_(std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(slots))) {
  for (int i = 0; i < n_; ++i) slots_[i].store(0);
}

RateCounter::~RateCounter() {
  base::TimerHandle handle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handle = std::move(handle_);
  }
  // Waits for a turnover in progress; it finds `handle_` empty.
  handle.Cancel();
}

void RateCounter::Add(int64_t v) {
  if (v == 0) return;
  slots_[current_.load()].fetch_add(v);
  total_.fetch_add(v);
  // Pairs with Turn: either it sees this addition and keeps ticking, or this
  // sees it stopped and starts it again.
  if (!ticking_.load()) EnsureTicking();
}

void RateCounter::EnsureTicking() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticking_.load()) return;
  ticking_.store(true);
  handle_ = timers_.SchedulePeriodic(window_ / n_, [this] { Turn(); });
}

void RateCounter::Turn() {
  int next = (current_.load() + 1) % n_;
  int64_t oldest = slots_[next].exchange(0);
  total_.fetch_sub(oldest);
  current_.store(next);

  std::lock_guard<std::mutex> lock(mu_);
  ticking_.store(false);
  bool idle = true;
  for (int i = 0; i < n_ && idle; ++i) idle = slots_[i].load() == 0;
  if (!idle) {
    ticking_.store(true);
    return;
  }
  // From inside its own callback this returns at once.
  handle_.Cancel();
}

}  // namespace mv::metrics
