// Streamer: the bounded work queue under every asynchronous pusher.
//
// A pusher's `BatchPush` turns a batch into at most one `Item` per destination path and hands it
// to `Push`; a fixed number of worker threads take the items one at a time and perform them, so
// the network work never runs on the reporters' tasks. A full queue blocks `Push`, which is how a
// slow destination holds back the reporter that pushed. A failed item is logged, counted and
// dropped; the health report (under the queue's name) turns "nok" while more than one item in ten
// failed within the last minute. The report goes to the registry the options give (the agent
// instance's), else to the process's.
//
// Lifecycle: built, started once, stopped once. `Stop` first gives what is queued a bounded while
// to go out (`WithStopDrain`), then waits for the items in progress, discards what is still queued
// (with a warning; the lines of file sources in those items are read again by the next reader,
// since their delivery tickets are abandoned) and is final: later pushes (and pushes blocked on a
// full queue when it ends) return at once, their items dropped and counted under "dropped.count".
//
// Thread-safety: `Push` from any number of threads; `Start`, `Stop` and the health view from any
// thread. With one worker, items are performed in the order pushed.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "base/task/timer_service.h"
#include "pkg/delivery/delivery.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"

namespace mv::integration {

// One unit of work. `Data` belongs to the item once pushed; `Do` performs it with the worker's
// context. A positive `RetryInterval` repeats a failing `Do` with exponential back-off within
// `TimeoutLimit`, counted from the first attempt; an item counts once however many attempts.
//
// `Holds` are the delivery tickets of the raw lines the item carries (see pkg/delivery): they are
// let go of as delivered once `Do` succeeded, and also once it failed for good while the queue
// runs (the failure is logged and counted: the lines are not held back for ever by a destination
// that refuses them); they are abandoned when the item is discarded at the stop, or when its
// attempts end because of the stop, so that the tailers read those lines again.
struct Item {
  std::any Data;
  std::function<base::Status(const base::ContextPtr& ctx, std::any& data)> Do;
  std::chrono::nanoseconds RetryInterval{0};
  std::chrono::nanoseconds TimeoutLimit{0};
  delivery::Holds Holds{};
};

class Streamer;
using StreamerOption = std::function<void(Streamer&)>;

// The clock of the workers' contexts, on which retry waits run (tests pass a fake one).
StreamerOption WithStreamerClock(base::Clock& clock);
// Where the one-minute counts turn their windows; default the shared service.
StreamerOption WithStreamerTimerService(base::TimerService& timers);
// How long `Stop` lets the queue drain before it discards the rest (default
// `Streamer::kDefaultStopDrain`); zero discards at once, for owners that drain on their own budget.
StreamerOption WithStopDrain(std::chrono::nanoseconds limit);
// Where the health report goes from `Start` to `Stop` (its agent instance's registry, which must
// outlive the queue); default the process's.
StreamerOption WithStreamerHealthRegistry(health::Registry& registry);

class Streamer : public base::Startable {
 public:
  static constexpr double kMaxErrorShare = 0.1;
  // Items a lone worker takes from the queue at once.
  static constexpr size_t kMaxTake = 32;
  // What a stop waits for the queue to go out: within the bound the assembly gives a pusher's stop.
  static constexpr std::chrono::seconds kDefaultStopDrain{2};

  // Named `name` + "-Streamer"; holds up to `capacity` items (at least 1) for `parallelization`
  // workers (at least 1). Nothing runs until `Start`.
  Streamer(const std::string& name, size_t capacity, int parallelization,
           const std::vector<StreamerOption>& options = {});
  // Stops when still running.
  ~Streamer() override;
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  std::string Name() const override { return name_; }

  // Starts the workers and registers the health report; later calls, and a call after `Stop`,
  // do nothing. Never fails.
  base::Status Start() override;
  // Queues the item, blocking while the queue is full. After `Stop` the item is dropped at once.
  void Push(Item item);
  // Drains the queue within the stop drain, then waits for the items in progress, ends the
  // workers, discards what is left and removes the health report. Never fails; later calls do
  // nothing.
  base::Status Stop() override;
  // Waits up to `limit` (real time) until every queued item has been performed, so that a `Stop`
  // after it discards nothing; true when the queue ran empty in time. Pushes may go on meanwhile.
  bool Drain(std::chrono::nanoseconds limit);

  std::shared_ptr<health::Health> Health() const;

  // Queued items not yet taken by a worker.
  size_t Len() const;
  double SuccessCount() const { return success_count_->Get(); }
  double ErrorCount() const { return err_count_->Get(); }
  // Items refused after `Stop` or discarded by it.
  double DroppedCount() const { return dropped_count_->Get(); }
  int parallelization() const { return parallelization_; }
  // Whether a stop has begun: from then on the workers take no new item.
  bool StopRequested() const { return stop_requested_.load(std::memory_order_relaxed); }

 private:
  friend StreamerOption WithStreamerClock(base::Clock& clock);
  friend StreamerOption WithStreamerTimerService(base::TimerService& timers);
  friend StreamerOption WithStopDrain(std::chrono::nanoseconds limit);
  friend StreamerOption WithStreamerHealthRegistry(health::Registry& registry);

  enum State : int { kBuilt = 0, kRunning = 1, kStopped = 2 };

  void Run(int index);
  // Performs the item; true when it succeeded (the caller counts successes), a failure is
  // logged and counted here.
  bool Perform(const base::ContextPtr& ctx, Item& item);
  void KeepFailure(const base::Error& err);

  const std::string name_;
  const int parallelization_;
  base::Clock* clock_ = nullptr;
  base::TimerService* timers_ = nullptr;
  std::chrono::nanoseconds stop_drain_ = kDefaultStopDrain;
  health::Registry* health_registry_ = nullptr;

  // The queue: a ring of `ring_.size()` slots, guarded by `mu_`.
  mutable std::mutex mu_;
  std::condition_variable items_cv_;    // workers wait for an item or the stop
  std::condition_variable space_cv_;    // producers wait for room
  std::condition_variable drained_cv_;  // `Drain` waits for an empty queue and idle workers
  int drain_waiters_ = 0;
  std::vector<Item> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  int idle_workers_ = 0;
  int waiting_producers_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};  // `stopping_`, readable without the lock

  std::mutex life_mu_;  // serialises Start and Stop
  std::atomic<int> state_{kBuilt};
  std::vector<base::NamedThread> workers_;

  std::shared_ptr<metrics::Counter> err_count_;
  std::shared_ptr<metrics::Counter> success_count_;
  std::shared_ptr<metrics::Counter> recent_err_count_;
  std::shared_ptr<metrics::Counter> recent_success_count_;
  std::shared_ptr<metrics::Counter> dropped_count_;

  mutable std::mutex err_mu_;
  std::string last_err_;  // "<nil>" until an item fails
  // Last: withdrawn before the members its function reads go.
  health::Registration health_;
};

std::unique_ptr<Streamer> NewStreamer(const std::string& name, size_t capacity, int parallelization,
                                      const std::vector<StreamerOption>& options = {});

}  // namespace mv::integration
