#include "internal/output/work_pool.h"

#include <algorithm>
#include <utility>

namespace mv::output {

WorkPool::WorkPool(std::string name, int max_threads)
    : name_(std::move(name)), max_threads_(std::max(max_threads, 1)) {}

WorkPool::~WorkPool() {
  std::vector<base::NamedThread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  work_cv_.notify_all();
  threads.clear();
}

int WorkPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

WorkPool& ReportPool() {
  static WorkPool* pool = new WorkPool("mv-report", kReportPoolThreads);
  return *pool;
}

WorkPool& AlertPool() {
  static WorkPool* pool = new WorkPool("mv-alert", kAlertPoolThreads);
  return *pool;
}

bool WorkPool::Post(const std::shared_ptr<Queue>& q, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (q->closed || stopping_) return false;
  q->tasks.push_back(std::move(fn));
  // A strand already in line or running takes its new task in its own turn.
  if (q->scheduled) return true;
  q->scheduled = true;
  ready_.push_back(q);
  // The whole set at the first task: the count is the same however many strands there are.
  if (threads_.empty()) {
    threads_.reserve(static_cast<size_t>(max_threads_));
    for (int i = 0; i < max_threads_; ++i) {
      threads_.emplace_back(name_ + "-" + std::to_string(i), [this] { Worker(); });
    }
  }
  work_cv_.notify_one();
  return true;
}

void WorkPool::Close(const std::shared_ptr<Queue>& q) {
  std::unique_lock lock(mu_);
  q->closed = true;
  if (q->running && q->runner == std::this_thread::get_id()) return;
  done_cv_.wait(lock, [&] { return !q->running; });
  if (q->tasks.empty()) return;
  std::deque<std::function<void()>> left = std::move(q->tasks);
  q->tasks.clear();
  if (q->scheduled) {
    ready_.erase(std::remove(ready_.begin(), ready_.end(), q), ready_.end());
    q->scheduled = false;
  }
  // Marked running, so that a second closer waits for these too.
  q->running = true;
  q->runner = std::this_thread::get_id();
  lock.unlock();
  for (auto& fn : left) {
    fn();
    fn = nullptr;
  }
  lock.lock();
  q->running = false;
  q->runner = {};
  done_cv_.notify_all();
}

void WorkPool::Worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Queue> q = std::move(ready_.front());
    ready_.pop_front();
    std::function<void()> fn = std::move(q->tasks.front());
    q->tasks.pop_front();
    q->running = true;
    q->runner = std::this_thread::get_id();
    lock.unlock();
    fn();
    // Whatever the task holds goes before the strand counts as idle again.
    fn = nullptr;
    lock.lock();
    q->running = false;
    q->runner = {};
    // One task a turn: a strand with more goes to the back of the line, behind the others.
    if (!q->tasks.empty()) {
      ready_.push_back(std::move(q));
    } else {
      q->scheduled = false;
    }
    done_cv_.notify_all();
  }
}

Strand::Strand(WorkPool& pool) : pool_(pool), q_(std::make_shared<WorkPool::Queue>()) {}

bool Strand::Post(std::function<void()> fn) { return pool_.Post(q_, std::move(fn)); }

void Strand::Close() { pool_.Close(q_); }

void PeriodicTask::Start(std::chrono::nanoseconds period, base::Clock& clock,
                         base::TimerService* timers, std::function<void()> fn) {
  if (stopping_.load() || ticks_.active()) return;
  fn_ = std::move(fn);
  if (timers == nullptr || &timers->clock() != &clock) {
    if (&clock == &base::RealClock()) {
      timers = &base::TimerService::Default();
    } else {
      own_timers_ = std::make_unique<base::TimerService>(clock, 0, "report-ticks");
      timers = own_timers_.get();
    }
  }
  ticks_ = timers->SchedulePeriodic(period, [this] { Tick(); });
}

void PeriodicTask::Tick() {
  if (queued_.exchange(true)) return;
  const bool posted = strand_.Post([this] {
    queued_.store(false);
    if (stopping_.load()) return;
    fn_();
    runs_.fetch_add(1);
  });
  if (!posted) queued_.store(false);
}

void PeriodicTask::Stop() {
  stopping_.store(true);
  ticks_.Cancel();
  strand_.Close();
}

}  // namespace mv::output
