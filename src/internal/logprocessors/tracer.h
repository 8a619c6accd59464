// The tracer: pairs the start and the finish of one traced event, measures the time between them
// and reports traces that took too long.
//
// One tracer serves both pipes of a trace rule: the start pipe marks its logs with the started
// field, the finish pipe with the finished field, and the id fields of the log make the trace key
// "[field=value]...". A start is held as pending; a finish of a pending key gives a latency, which
// goes to the latency histogram (nanoseconds) and counts a success, or, when it exceeds the
// maximum duration, a failure. A pending start that reaches the maximum duration without a finish
// is a failure too (found by the 1 s sweep, or at `Stop`). Every failure is notified as
// "Event Trace Timeout". The success and failure counts go to the collector every interval, and
// those of the last partial interval (with the latency stats) at `Stop`.
//
// Without a maximum duration (0) traces are only measured: nothing ever times out, and a pending
// start is dropped silently once it has waited for the retention (1 h when none is given). At most
// `kMaxPendingStarts` starts are pending; a start for a new key beyond that is dropped and
// counted, so that starts which never finish cannot grow the table without end.
//
// Notifications are sent by a thread of the tracer's own from a bounded queue, never on a pipe's
// task or the cache's sweep, so that a slow notifier holds back neither the pipes nor other
// sweeps; when the queue is full a failure is still counted but its notification dropped.
//
// Thread-safety: `Process` may run on the two pipes' tasks at the same moment; the pending table
// is an expiring cache with its own lock, the counters have a lock of their own, and the
// histogram takes values through its own queue. `Start` and `Stop` are safe from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/task/chan.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"
#include "pkg/cache/cache.h"
#include "pkg/metrics/histogram.h"

namespace mv::exp {
class Endpoint;
}  // namespace mv::exp

namespace mv::logprocessors {

struct TracerOptions {
  // Where the pending-start sweeps, the histogram and the report ticks run (and whose clock
  // measures latencies); default the shared service.
  base::TimerService* timers = nullptr;
  // The latency histogram's anomaly coefficient: the agent instance's.
  double anomaly_coefficient = 0;
};

class Tracer final : public ptypes::LogProcessor {
 public:
  static constexpr size_t kMaxPendingStarts = 100000;
  static constexpr size_t kMaxQueuedNotifications = 1000;
  static constexpr std::chrono::hours kDefaultRetention{1};
  static constexpr std::chrono::seconds kSweep{1};
  static constexpr const char* kTimeoutTitle = "Event Trace Timeout";

  // Named "<name>-tracer". `retention` is the histogram's upper layer retention and how long a
  // start waits for its finish when the definition has no maximum duration (0: 1 h).
  Tracer(const std::string& name, ptypes::TraceCaptureDef def, std::chrono::nanoseconds interval,
         std::chrono::nanoseconds retention, std::shared_ptr<ptypes::StatCollector> collector,
         std::shared_ptr<types::Notifier> notifier, TracerOptions options = {});
  ~Tracer() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  // Both pipes of the rule start the tracer; it runs from the first `Start` to the last `Stop`.
  base::Status Start(ptypes::LogPipeHead& head) override;
  // The last of the `Stop`s matching the `Start`s ends the report ticks, reports the counts of
  // the last partial interval, turns every pending start that has a maximum duration into a
  // failure, and returns once those failures were notified.
  base::Status Stop() override;

  // The counters of the current interval, by their full names.
  std::map<std::string, double> Counters() const;
  size_t Pending() const;
  uint64_t DroppedStarts() const { return dropped_starts_.load(); }
  uint64_t DroppedNotifications() const { return dropped_notifications_.load(); }
  // Report ticks fully handled so far; lets tests wait for the thread without sleeping.
  uint64_t TicksHandled() const { return ticks_handled_.load(); }

 private:
  struct PendingStart {
    base::SteadyTime started;
    bool times_out = true;  // false: measured only, expires silently
  };

  void RecordFailure(const std::string& key, std::chrono::nanoseconds latency);
  void OnEvicted(const std::string& key, const cache::Item<PendingStart>& item);
  void Run();
  void NotifyLoop();
  void StopLocked();

  const std::string name_;
  const ptypes::TraceCaptureDef def_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds retention_;  // of pending starts without a maximum duration
  const std::shared_ptr<ptypes::StatCollector> sc_;
  const std::shared_ptr<types::Notifier> notifier_;
  base::TimerService& timers_;
  std::unique_ptr<metrics::Histogram> latency_hist_;
  const std::string success_;
  const std::string failure_;

  RunningFlag running_;
  std::mutex life_mu_;
  int users_ = 0;  // Starts not yet matched by a Stop; under life_mu_

  mutable std::mutex counter_mu_;
  std::map<std::string, double> counters_;

  std::unique_ptr<cache::ExpiringCache<std::string, PendingStart>> cache_;
  std::atomic<uint64_t> dropped_starts_{0};
  std::atomic<uint64_t> dropped_notifications_{0};

  std::mutex notify_mu_;
  std::condition_variable notify_cv_;
  std::deque<std::string> notify_queue_;  // the texts of failures waiting to be notified
  bool notify_stop_ = false;

  std::atomic<uint64_t> ticks_handled_{0};
  std::unique_ptr<base::Chan<bool>> stop_;
  std::unique_ptr<base::Ticker> ticker_;
  base::NamedThread report_thread_;
  base::NamedThread notify_thread_;
  exp::Endpoint* endpoint_ = nullptr;  // where the counters show; set by the first start
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<Tracer> NewTracer(const std::string& name, ptypes::TraceCaptureDef def,
                                  std::chrono::nanoseconds interval,
                                  std::chrono::nanoseconds retention,
                                  std::shared_ptr<ptypes::StatCollector> collector,
                                  std::shared_ptr<types::Notifier> notifier,
                                  TracerOptions options = {});

}  // namespace mv::logprocessors
