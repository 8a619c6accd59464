/*
 * Builds tickers and timers from one-shot clock callbacks that put the wall time into a one-place
 * channel; a ticker arms its next callback from within the current one. Each callback carries the
 * generation it was armed with, and Halt or Stop raises that number, so a late callback finds a
 * mismatch and does nothing.
 */
#include "base/task/ticker.h"

namespace mv::base {

std::unique_ptr<Ticker> Clock::NewTicker(std::chrono::nanoseconds period) {
  return std::make_unique<Ticker>(period, *this);
}

std::unique_ptr<Timer> Clock::NewTimer(std::chrono::nanoseconds delay) {
  return std::make_unique<Timer>(delay, *this);
}

Ticker::Ticker(std::chrono::nanoseconds period, Clock& clock) : clock_(clock), period_(period) {
  if (period <= std::chrono::nanoseconds(0)) return;
  std::lock_guard lock(mu_);
  stopped_ = false;
  Arm(clock_.SteadyNow() + period_, generation_);
}

Ticker::~Ticker() { Halt(); }

// Called with mu_ held, since it writes timer_.
void Ticker::Arm(SteadyTime when, uint64_t generation) {
  timer_ = clock_.AfterFunc(when, [this, when, generation] { Fire(when, generation); });
}

void Ticker::Fire(SteadyTime when, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (stopped_ || generation != generation_) return;
  // A tick still waiting in the channel makes this one a missed tick.
  ch_.TrySend(clock_.Now());
  const SteadyTime now = clock_.SteadyNow();
  SteadyTime next = when + period_;
  // Skips whole periods to stay on the grid. With a 1 s period, when at 1 s and now at 5.5 s, next
  // is 2 s and gains 3 + 1 periods, giving 6 s.
  if (next <= now) next += period_ * ((now - next) / period_ + 1);
  Arm(next, generation);
}

void Ticker::Halt() {
  TimerId timer = 0;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++generation_;
    timer = timer_;
    timer_ = 0;
  }
  // Done without mu_, which a Fire already under way may be waiting for. Draining comes last: from
  // the locked block on, no old callback can add a tick.
  clock_.StopTimer(timer);
  while (ch_.TryRecv()) {
  }
}

void Ticker::Stop() { Halt(); }

void Ticker::Reset(std::chrono::nanoseconds period) {
  Halt();
  std::lock_guard lock(mu_);
  period_ = period;
  if (period <= std::chrono::nanoseconds(0)) return;
  stopped_ = false;
  Arm(clock_.SteadyNow() + period_, generation_);
}

std::chrono::nanoseconds Ticker::period() const {
  std::lock_guard lock(mu_);
  return period_;
}

Timer::Timer(std::chrono::nanoseconds delay, Clock& clock) : clock_(clock) { Reset(delay); }

Timer::~Timer() { Stop(); }

void Timer::Fire(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || !pending_) return;
  pending_ = false;
  timer_ = 0;
  ch_.TrySend(clock_.Now());
}

bool Timer::Stop() {
  TimerId timer = 0;
  bool was_pending = false;
  {
    std::lock_guard lock(mu_);
    was_pending = pending_;
    pending_ = false;
    ++generation_;
    timer = timer_;
    timer_ = 0;
  }
  clock_.StopTimer(timer);
  while (ch_.TryRecv()) {
  }
  return was_pending;
}

bool Timer::Reset(std::chrono::nanoseconds delay) {
  const bool was_pending = Stop();
  std::lock_guard lock(mu_);
  pending_ = true;
  // Read after Stop raised it, so only this arming matches.
  const uint64_t generation = generation_;
  timer_ = clock_.AfterFunc(clock_.SteadyNow() + delay, [this, generation] { Fire(generation); });
  return was_pending;
}

}  // namespace mv::base
