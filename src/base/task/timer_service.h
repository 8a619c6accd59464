// The shared timer service: periodic and one-shot callbacks on a small fixed pool of threads.
//
// Histograms, caches, rate windows and the many small tickers of the agent schedule their periodic
// work here instead of owning a thread each, so the thread count stays bounded however many of
// them exist. Callbacks must be short and must not block: one that waits (on I/O, a lock held
// across I/O, a full channel) holds a worker, and with every worker held each roll-up, sweep and
// limiter window in the process runs late, which folds the periods it missed into one run.
// Work that may block is scheduled as `TimerWork::kMayBlock`: it runs on a lane of its own
// threads, so it can only delay other such work. Several workers serve the short lane, so one
// slow callback does not hold up the rest.
//
// Callbacks of one schedule never overlap: a periodic callback that overruns its own period skips
// the runs it missed and keeps to its grid. Cancelling a schedule (or destroying its handle) waits
// until a running callback finished, so the owner may then destroy what the callback uses; from
// inside the callback itself it returns at once. `Default()` is the process-wide service on the
// real clock.
//
// Wake-ups: on the real clock, the periodic schedules of a service with workers keep to a grid of
// 64 steps per period (the first run comes one period from now, moved on to the next step of the
// grid, at most a 64th of the period later), and the ones due at one time share one timer of the
// clock. So the many schedules of one period that the parts of a thousand sources start within a
// second or two cost the clock a few wake-ups a period instead of one each. A service with zero threads runs every callback on the clock's thread; on a
// FakeClock that is inside `Advance`, which tests use to run due callbacks synchronously.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/task/clock.h"
#include "base/task/thread.h"

namespace mv::base {

class TimerService;

// What a callback does: `kShort` work (the default) runs on the service's workers; `kMayBlock`
// work (a request to another process, a wait on a peer) runs on the blocking lane.
enum class TimerWork { kShort, kMayBlock };

// A periodic schedule on the real clock starts on a grid of this many steps per period.
inline constexpr int kPeriodGridSteps = 64;

// Workers of the process-wide service: enough that a callback that overruns now and then does not
// delay the others, few enough that the thread count stays small.
inline constexpr int kDefaultTimerWorkers = 4;
inline constexpr int kDefaultBlockingTimerWorkers = 2;

// Owns one schedule. Destroying it cancels the schedule. Movable; must not outlive its service.
class TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(TimerHandle&& other) noexcept;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  ~TimerHandle();

  // Cancels the schedule and waits for a running callback (unless called from it). Idempotent.
  void Cancel();
  // Lets the schedule run on without an owner (for one-shot work that needs no cancelling).
  void Detach();
  // True while the schedule may still run (a one-shot that ran is no longer active).
  bool active() const;

 private:
  friend class TimerService;
  TimerHandle(TimerService* service, uint64_t id) : service_(service), id_(id) {}
  TimerService* service_ = nullptr;
  uint64_t id_ = 0;
};

class TimerService {
 public:
  // `threads` workers run the short callbacks and `blocking_threads` (at least one) the ones that
  // may block; `threads` 0 runs every callback on the clock's thread. `name` names the workers.
  explicit TimerService(Clock& clock = RealClock(), int threads = kDefaultTimerWorkers,
                        std::string name = "mv-timers",
                        int blocking_threads = kDefaultBlockingTimerWorkers);
  // Cancels every schedule and joins the workers.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  static TimerService& Default();

  // Runs `fn` once after `delay`.
  [[nodiscard]] TimerHandle ScheduleOnce(std::chrono::nanoseconds delay, std::function<void()> fn,
                                         TimerWork work = TimerWork::kShort);
  // Runs `fn` every `period`, the first time one period from now (on the real clock, up to a 64th
  // of the period later; see above). A non-positive period is refused: the handle is inactive.
  [[nodiscard]] TimerHandle SchedulePeriodic(std::chrono::nanoseconds period,
                                             std::function<void()> fn,
                                             TimerWork work = TimerWork::kShort);

  // Blocks until no callback is due, queued or running.
  void WaitIdle();

  // Schedules that may still run.
  size_t ActiveCount() const;
  // Worker threads of each lane (0 and 0 for a service that runs callbacks on the clock's thread).
  int Workers() const { return short_workers_; }
  int BlockingWorkers() const { return static_cast<int>(workers_.size()) - short_workers_; }
  Clock& clock() const { return clock_; }

 private:
  friend class TimerHandle;
  struct Job {
    uint64_t id = 0;
    std::function<void()> fn;
    std::chrono::nanoseconds period{0};
    SteadyTime next{};
    TimerId clock_timer = 0;
    bool may_block = false;
    bool batched = false;  // woken by the batch of its due time, not by a clock timer of its own
    bool cancelled = false;
    bool queued = false;
    bool running = false;
    std::thread::id runner;
  };

  TimerHandle Add(std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                  std::function<void()> fn, TimerWork work);
  void Cancel(uint64_t id);
  bool Active(uint64_t id) const;
  // The periodic jobs due at one time, woken by one timer of the clock.
  struct Batch {
    TimerId clock_timer = 0;
    std::vector<uint64_t> ids;
  };

  void Due(uint64_t id);
  // Puts the job into the batch of its next due time. Under `mu_`.
  void ArmBatched(const Job& job);
  void BatchDue(SteadyTime when);
  // Hands a due job to its lane. Under `mu_`.
  void Queue(std::shared_ptr<Job> job);
  void Run(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock);
  void Worker(bool blocking_lane);
  std::deque<std::shared_ptr<Job>>& Lane(const Job& job) {
    return job.may_block ? blocking_ready_ : ready_;
  }

  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable blocking_work_cv_;
  std::condition_variable done_cv_;
  std::unordered_map<uint64_t, std::shared_ptr<Job>> jobs_;
  std::deque<std::shared_ptr<Job>> ready_;
  std::deque<std::shared_ptr<Job>> blocking_ready_;
  std::map<SteadyTime, Batch> batches_;
  uint64_t next_id_ = 1;
  int busy_ = 0;
  bool stopping_ = false;
  int short_workers_ = 0;
  // The short lane's workers first, then the blocking lane's.
  std::vector<NamedThread> workers_;
};

}  // namespace mv::base
