/*
 * Turns schedules into callbacks in three stages: arming a clock timer, handing the due job to a
 * lane, and running it. Add records each job in jobs_ and arms either a timer of its own or one
 * shared by its batch. When that fires, Due or BatchDue looks the job up by id and queues it for a
 * Worker, or runs it in place if there are no workers. Run then arms a periodic job again or drops
 * it. All of this state is guarded by mu_, which is released around callbacks and around stopping
 * clock timers.
 */
#include "base/task/timer_service.h"

#include <algorithm>
#include <utility>

#include "base/task/mutex_end.h"

namespace mv::base {

namespace {

// `t` put back to the next step of the period's grid (kPeriodGridSteps per period).
SteadyTime OnGrid(SteadyTime t, std::chrono::nanoseconds period) {
  const std::chrono::nanoseconds step = period / kPeriodGridSteps;
  // A period under 64 ns gives a zero step, which the modulo below could not divide by, so the
  // time stays as it is.
  if (step <= std::chrono::nanoseconds(0)) return t;
  const std::chrono::nanoseconds past = t.time_since_epoch() % step;
  // Rounds up, never down, so a first run cannot come early. With a period of 6400 ms the step is
  // 100 ms, and 12345 ms is 45 past a step, so it moves by 55 to 12400 ms.
  return past == std::chrono::nanoseconds(0) ? t : t + (step - past);
}

}  // namespace

TimerHandle::TimerHandle(TimerHandle&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)), id_(std::exchange(other.id_, 0)) {}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    // The schedule held so far ends first, which may wait for its running callback; the self-check
    // above keeps a self-move from cancelling its own schedule.
    Cancel();
    service_ = std::exchange(other.service_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

TimerHandle::~TimerHandle() { Cancel(); }

void TimerHandle::Cancel() {
  if (service_ != nullptr) service_->Cancel(id_);
  service_ = nullptr;
  id_ = 0;
}

void TimerHandle::Detach() {
  service_ = nullptr;
  id_ = 0;
}

bool TimerHandle::active() const { return service_ != nullptr && service_->Active(id_); }

TimerService::TimerService(Clock& clock, int threads, std::string name, int blocking_threads)
    : clock_(clock) {
  // An empty workers_ is what Add and Due later test to choose running on the clock's thread.
  if (threads <= 0) return;
  short_workers_ = threads;
  // Without at least one blocking worker, kMayBlock jobs would stay queued forever.
  blocking_threads = std::max(blocking_threads, 1);
  workers_.reserve(static_cast<size_t>(threads + blocking_threads));
  for (int i = 0; i < threads; ++i) {
    std::string thread_name = threads > 1 ? name + "-" + std::to_string(i) : name;
    workers_.emplace_back(std::move(thread_name), [this] { Worker(false); });
  }
  for (int i = 0; i < blocking_threads; ++i) {
    // Thread names are limited to 15 bytes; "-b" plus the index marks the blocking lane.
    workers_.emplace_back(name + "-b" + std::to_string(i), [this] { Worker(true); });
  }
}

TimerService::~TimerService() {
  std::vector<TimerId> clock_timers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, job] : jobs_) {
      // A callback still running sees this flag in Run afterwards and does not arm its job again.
      job->cancelled = true;
      clock_timers.push_back(std::exchange(job->clock_timer, 0));
    }
    for (auto& [when, batch] : batches_) clock_timers.push_back(std::exchange(batch.clock_timer, 0));
    ready_.clear();
    blocking_ready_.clear();
  }
  // Done without mu_, since stopping a timer may wait for a Due or BatchDue that itself needs mu_.
  for (TimerId t : clock_timers) clock_.StopTimer(t);
  {
    std::unique_lock lock(mu_);
    work_cv_.notify_all();
    blocking_work_cv_.notify_all();
    // Also covers callbacks running on the clock's thread, which joining the workers would not
    // wait for.
    done_cv_.wait(lock, [&] { return busy_ == 0; });
    jobs_.clear();
  }
  // Joined with mu_ released, because each worker must take it again to leave its wait and see
  // stopping_.
  workers_.clear();
  MutexEnds(mu_);
}

TimerService& TimerService::Default() {
  // Never destroyed: schedules of static objects may be cancelled during exit.
  static TimerService* service = new TimerService(RealClock(), kDefaultTimerWorkers, "mv-timers",
                                                  kDefaultBlockingTimerWorkers);
  return *service;
}

TimerHandle TimerService::ScheduleOnce(std::chrono::nanoseconds delay, std::function<void()> fn,
                                       TimerWork work) {
  // A negative delay counts as zero, and the zero period marks the job as one-shot for Run.
  return Add(std::max(delay, std::chrono::nanoseconds(0)), std::chrono::nanoseconds(0),
             std::move(fn), work);
}

TimerHandle TimerService::SchedulePeriodic(std::chrono::nanoseconds period,
                                           std::function<void()> fn, TimerWork work) {
  if (period <= std::chrono::nanoseconds(0)) return TimerHandle();
  return Add(period, period, std::move(fn), work);
}

TimerHandle TimerService::Add(std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                              std::function<void()> fn, TimerWork work) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  job->period = period;
  job->may_block = work == TimerWork::kMayBlock;
  std::lock_guard lock(mu_);
  if (stopping_) return TimerHandle();
  job->id = next_id_++;
  job->next = clock_.SteadyNow() + delay;
  jobs_.emplace(job->id, job);
  const uint64_t id = job->id;
  // On an injected clock (tests count and move its timers) and where callbacks run on the clock's
  // own thread, each schedule keeps a timer of its own.
  job->batched =
      period > std::chrono::nanoseconds(0) && !workers_.empty() && &clock_ == &RealClock();
  if (job->batched) {
    job->next = OnGrid(job->next, period);
    ArmBatched(*job);
  } else {
    // Armed while mu_ is held: a Due that fires at once on another thread waits until the timer id
    // is stored, so it cannot be overwritten with a stale one.
    job->clock_timer = clock_.AfterFunc(job->next, [this, id] { Due(id); });
  }
  return TimerHandle(this, id);
}

void TimerService::ArmBatched(const Job& job) {
  Batch& batch = batches_[job.next];
  batch.ids.push_back(job.id);
  // Only the first job of a due time arms the clock; later ones just add their id.
  if (batch.clock_timer == 0) {
    const SteadyTime when = job.next;
    batch.clock_timer = clock_.AfterFunc(when, [this, when] { BatchDue(when); });
  }
}

void TimerService::BatchDue(SteadyTime when) {
  std::lock_guard lock(mu_);
  auto it = batches_.find(when);
  if (it == batches_.end()) return;
  const std::vector<uint64_t> ids = std::move(it->second.ids);
  batches_.erase(it);
  if (stopping_) return;
  for (uint64_t id : ids) {
    // A cancelled job left the table; its place in the batch is skipped.
    auto job = jobs_.find(id);
    if (job == jobs_.end() || job->second->cancelled) continue;
    Queue(job->second);
  }
}

void TimerService::Queue(std::shared_ptr<Job> job) {
  job->queued = true;
  // Read before the pointer is moved into the lane, as job is null afterwards.
  const bool blocking = job->may_block;
  Lane(*job).push_back(std::move(job));
  (blocking ? blocking_work_cv_ : work_cv_).notify_one();
}

void TimerService::Due(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  std::shared_ptr<Job> job = it->second;
  // This timer has fired, so Cancel and the destructor have nothing left to stop.
  job->clock_timer = 0;
  if (job->cancelled) return;
  if (workers_.empty()) {
    Run(job, lock);
    return;
  }
  Queue(std::move(job));
}

// Expects mu_ held through lock and returns with it held. The caller's shared pointer keeps the
// job alive even if Cancel removes it from jobs_ during the callback.
void TimerService::Run(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
  job->queued = false;
  job->running = true;
  // Lets Cancel recognise a call from inside the callback, which would otherwise wait for itself.
  job->runner = std::this_thread::get_id();
  ++busy_;
  lock.unlock();
  job->fn();
  lock.lock();
  job->running = false;
  --busy_;
  if (!job->cancelled && job->period > std::chrono::nanoseconds(0)) {
    // Runs that the callback overran are skipped, keeping the schedule on its grid.
    const SteadyTime now = clock_.SteadyNow();
    SteadyTime next = job->next + job->period;
    // With a 1 s period, a run due at 1 s that ends at 4.5 s has next = 2 s; 2.5 / 1 truncates to
    // 2, plus 1 makes 3 periods, so next becomes 5 s. A due time equal to now is skipped too.
    if (next <= now) next += job->period * ((now - next) / job->period + 1);
    job->next = next;
    if (job->batched) {
      ArmBatched(*job);
    } else {
      const uint64_t id = job->id;
      job->clock_timer = clock_.AfterFunc(next, [this, id] { Due(id); });
    }
  } else {
    // Reached by one-shot and cancelled jobs; erasing an id that Cancel already removed does
    // nothing.
    jobs_.erase(job->id);
  }
  // Wakes Cancel, WaitIdle and the destructor, which share this condition and each check their own
  // predicate.
  done_cv_.notify_all();
}

void TimerService::Worker(bool blocking_lane) {
  std::deque<std::shared_ptr<Job>>& ready = blocking_lane ? blocking_ready_ : ready_;
  std::condition_variable& cv = blocking_lane ? blocking_work_cv_ : work_cv_;
  std::unique_lock lock(mu_);
  for (;;) {
    cv.wait(lock, [&] { return stopping_ || !ready.empty(); });
    // Stopping wins over queued work, so jobs left in the lane are not run.
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(ready.front());
    ready.pop_front();
    if (job->cancelled) continue;
    Run(job, lock);
  }
}

void TimerService::Cancel(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  std::shared_ptr<Job> job = it->second;
  // Once out of the table, the job cannot be found by Due or BatchDue; a batch keeps its stale id
  // and its timer.
  jobs_.erase(it);
  job->cancelled = true;
  const TimerId clock_timer = std::exchange(job->clock_timer, 0);
  if (job->queued) {
    auto& ready = Lane(*job);
    ready.erase(std::remove(ready.begin(), ready.end(), job), ready.end());
    job->queued = false;
    // Emptying a lane may be what WaitIdle is waiting for.
    done_cv_.notify_all();
  }
  // Holding mu_ here would deadlock with a Due that is waiting for it while StopTimer waits for
  // that Due.
  lock.unlock();
  // Waits for a due notice that is being delivered right now; it finds the job gone.
  clock_.StopTimer(clock_timer);
  lock.lock();
  if (job->running && job->runner != std::this_thread::get_id()) {
    done_cv_.wait(lock, [&] { return !job->running; });
  }
}

bool TimerService::Active(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it != jobs_.end() && !it->second->cancelled;
}

void TimerService::WaitIdle() {
  std::unique_lock lock(mu_);
  // Schedules armed for a later time do not count, so this returns even while periodic ones exist.
  done_cv_.wait(lock, [&] { return ready_.empty() && blocking_ready_.empty() && busy_ == 0; });
}

size_t TimerService::ActiveCount() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace mv::base
