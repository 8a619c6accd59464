/*
 * Implements two clocks on one scheme: a map from id to callback, and a set ordered by due time
 * and id, changed together under `mu_`. The real clock runs due callbacks on a thread started by
 * the first AfterFunc; the fake one runs them on the thread that calls Advance. Both take an entry
 * out of the two containers before running it unlocked, and publish its id in `running_`, so that
 * StopTimer can tell a pending callback from a running one.
 */
#include "base/task/clock.h"

#include <utility>

#include "base/task/mutex_end.h"
#include "base/task/thread.h"

namespace mv::base {

namespace {

class SystemClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

  TimerId AfterFunc(SteadyTime when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = NamedThread("mv-clock", [this] { Loop(); });
    }
    const TimerId id = next_id_++;
    // Must be worked out before the insert. The thread already wakes for the current head, so only
    // an earlier time needs a notify: with the head at 10s, 5s wakes it and 12s does not.
    const bool first = queue_.empty() || when < queue_.begin()->first;
    timers_.emplace(id, Entry{when, std::move(fn)});
    queue_.emplace(when, id);
    if (first) cv_.notify_one();
    return id;
  }

  bool StopTimer(TimerId id) override {
    if (id == 0) return false;
    std::unique_lock lock(mu_);
    auto it = timers_.find(id);
    if (it != timers_.end()) {
      // The set is keyed by time and id, so the time is read from the map entry before that entry
      // is erased.
      queue_.erase({it->second.when, id});
      timers_.erase(it);
      return true;
    }
    // A callback that stops its own timer must not wait here, as `running_` changes only after it
    // returns.
    if (running_ == id && std::this_thread::get_id() != running_thread_) {
      done_cv_.wait(lock, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  struct Entry {
    SteadyTime when;
    std::function<void()> fn;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    running_thread_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto [when, id] = *queue_.begin();
      if (when > std::chrono::steady_clock::now()) {
        // Whatever ended the wait, the head is read afresh, since it may have been stopped or
        // overtaken by an earlier timer.
        cv_.wait_until(lock, when);
        continue;
      }
      queue_.erase(queue_.begin());
      auto node = timers_.extract(id);
      std::function<void()> fn = std::move(node.mapped().fn);
      running_ = id;
      lock.unlock();
      fn();
      // Destroys the captures before `running_` is cleared, so a waiting StopTimer returns only
      // once they are gone, and without `mu_`, which their destructors may need.
      fn = nullptr;
      lock.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  TimerId next_id_ = 1;
  std::map<TimerId, Entry> timers_;
  std::set<std::pair<SteadyTime, TimerId>> queue_;
  TimerId running_ = 0;
  std::thread::id running_thread_;
  NamedThread thread_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: tasks may still arm timers while the process exits.
  static Clock* clock = new SystemClock();
  return *clock;
}

FakeClock::FakeClock() : FakeClock(SysTime(std::chrono::seconds(1704067200))) {}

FakeClock::FakeClock(SysTime start)
    : sys_start_(start), steady_start_(SteadyTime(std::chrono::hours(24))), now_(steady_start_) {}

FakeClock::~FakeClock() {
  MutexEnds(mu_);
  MutexEnds(advance_mu_);
}

SysTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return sys_start_ + std::chrono::duration_cast<SysTime::duration>(now_ - steady_start_);
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return now_;
}

TimerId FakeClock::AfterFunc(SteadyTime when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const TimerId id = next_id_++;
  timers_.emplace(id, Entry{when, std::move(fn)});
  queue_.emplace(when, id);
  cv_.notify_all();
  return id;
}

bool FakeClock::StopTimer(TimerId id) {
  if (id == 0) return false;
  std::unique_lock lock(mu_);
  auto it = timers_.find(id);
  if (it != timers_.end()) {
    queue_.erase({it->second.when, id});
    timers_.erase(it);
    cv_.notify_all();
    return true;
  }
  if (running_ == id && std::this_thread::get_id() != running_thread_) {
    cv_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  // Held for the whole call, because `mu_` is released around each callback and `running_` has
  // room for one id.
  std::lock_guard serial(advance_mu_);
  std::unique_lock lock(mu_);
  const SteadyTime target = now_ + std::max(d, std::chrono::nanoseconds(0));
  while (!queue_.empty() && queue_.begin()->first <= target) {
    auto [when, id] = *queue_.begin();
    queue_.erase(queue_.begin());
    auto node = timers_.extract(id);
    std::function<void()> fn = std::move(node.mapped().fn);
    // A timer armed for a past time runs without moving the clock backwards.
    if (when > now_) now_ = when;
    running_ = id;
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
  now_ = target;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_timeout, [&] { return timers_.size() >= n; });
}

}  // namespace mv::base
