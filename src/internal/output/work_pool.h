// WorkPool, Strand and PeriodicTask: where the reporters of every workflow run their output work.
//
// A reporter's work (a report handed to the pusher fan-out, an alert notified) may wait on the
// network for as long as a peer takes, so it runs neither on a thread of its own (threads would
// grow with the workflows) nor on the shared timer service (whose callbacks must not block).
// It runs on a `WorkPool`: a fixed number of threads, started when the first task comes (a
// process that never reports or alerts has none) and kept for the life of the pool. Each reporter
// queues its work on `Strand`s of a pool: the tasks of one strand run one at a time, in the order
// they were queued, and a strand runs one task a turn before the next strand in line gets a worker.
// A slow peer of one reporter therefore holds at most one worker of each pool it uses, and
// everybody else's work goes on on the others.
//
// Two process-wide pools keep the two kinds of peers apart: `ReportPool` runs the periodic
// reports (metric values, clusters, archive checks) and `AlertPool` the alerts (notifiers, such as
// a webhook or Slack, then the capture push). Notifiers that hang can only delay other alerts,
// never a report. `PeriodicTask` is the periodic side of a strand: a tick on a timer service,
// which only queues the run.
//
// Thread-safety: all of it may be used from any thread. A strand must be closed (its destructor
// does that) before its pool is destroyed; the process-wide pools are never destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/task/timer_service.h"

namespace mv::output {

// Workers of each process-wide pool. A workflow reports on up to two strands (values, clusters),
// so one whose pusher fan-out hangs still leaves a report worker to the rest; a hung notifier
// holds one alert worker and leaves the other to the other workflows' alerts. Few enough that
// the set costs about what the reporters of one workflow used to.
inline constexpr int kReportPoolThreads = 3;
inline constexpr int kAlertPoolThreads = 2;

class WorkPool {
 public:
  // `max_threads` (at least one) workers named "<name>-<index>", started with the first task.
  WorkPool(std::string name, int max_threads);
  // Joins the workers after the task each one is running; strands must be closed before.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Workers started: 0 before the first task, then `MaxThreads`.
  int Threads() const;
  int MaxThreads() const { return max_threads_; }

 private:
  friend class Strand;
  struct Queue {
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;  // waiting in `ready_` or running
    bool running = false;
    bool closed = false;
    std::thread::id runner;
  };

  bool Post(const std::shared_ptr<Queue>& q, std::function<void()> fn);
  void Close(const std::shared_ptr<Queue>& q);
  void Worker();

  const std::string name_;
  const int max_threads_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  // Strands with work, in the order they get a worker; each holds at least one task.
  std::deque<std::shared_ptr<Queue>> ready_;
  bool stopping_ = false;
  std::vector<base::NamedThread> threads_;
};

// The process-wide pools (see above). Never destroyed.
WorkPool& ReportPool();
WorkPool& AlertPool();

// A serial queue of tasks on a pool: tasks run one at a time, in the order posted.
class Strand {
 public:
  explicit Strand(WorkPool& pool);
  ~Strand() { Close(); }
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Queues `fn` behind the earlier tasks; false (and `fn` dropped) once the strand is closed.
  bool Post(std::function<void()> fn);
  // Refuses new tasks, waits for the task in flight, then runs the tasks still queued on the
  // calling thread, so that closing does not wait for a worker of a busy pool. Idempotent; from
  // inside one of the strand's tasks it only refuses new tasks.
  void Close();

 private:
  WorkPool& pool_;
  std::shared_ptr<WorkPool::Queue> q_;
};

// A reporter's periodic work: every period on the reporter's clock, one run of the work on a
// strand. A tick that finds the last tick's run still waiting adds none (that run takes what both
// would have taken), so a slow peer does not pile runs up.
class PeriodicTask {
 public:
  explicit PeriodicTask(WorkPool& pool) : strand_(pool) {}
  ~PeriodicTask() { Stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Runs `fn` every `period` from now on. The ticks are timed by `timers` when it runs on
  // `clock`, else by the process-wide service (real clock) or by a service of `clock` with no
  // threads of its own (a tick only queues the run, so it may run on the clock's thread; on a
  // fake clock that is inside `Advance`). Does nothing when started before or stopped.
  void Start(std::chrono::nanoseconds period, base::Clock& clock, base::TimerService* timers,
             std::function<void()> fn);
  // Ends the ticks and waits for the run in flight; a run that has not begun is dropped, as the
  // owner does what it needs at its stop itself. Idempotent.
  void Stop();

  // Runs finished so far: lets tests wait without sleeping.
  uint64_t Runs() const { return runs_.load(); }

 private:
  void Tick();

  Strand strand_;
  std::function<void()> fn_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> runs_{0};
  // Before the handle: the handle is cancelled before the service goes.
  std::unique_ptr<base::TimerService> own_timers_;
  base::TimerHandle ticks_;
};

}  // namespace mv::output
