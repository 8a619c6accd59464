// The buffered trace filter: tail-based sampling of traces inside a log pipe.
//
// It is the inner step of a workflow filter of type "buffered-trace". Every log that has not yet
// been released is held back (the pipe stops it) and grouped by its trace id, the first capture
// group of the trace id pattern. A trace is decided once it has been quiet for the trace deadline:
// when any of its events matches the failure pattern it is released in full; a successful trace
// is released with the success sample rate and dropped otherwise. Released logs carry the
// metadata "trace-passed" = "1" and are handed back, in arrival order, to the head of the pipe
// that started the filter, which lets them through on their second pass.
//
// Tasks: `Process` runs on the pipe's task and only queues the log (the queue holds 10000 logs
// and the pipe waits while it is full); a listening thread groups queued logs into the expiring
// cache; the cache's sweep on the timer service decides expired traces without ever blocking
// (released logs wait in the out queue); a forwarding thread hands them back to the pipe head in
// batches. The counters are atomic and the health view reads them without a lock.
//
// What the cache holds: every event of every undecided trace, until the trace has been quiet for
// one deadline (plus up to one sweep period). Memory is therefore bounded by the events that
// arrive within about 1.1 deadlines of each trace's last event; a trace that never goes quiet
// for a whole deadline is held for as long as its events keep coming.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/chan.h"
#include "base/task/thread.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "pkg/cache/cache.h"

namespace mv::logprocessors {

inline constexpr std::string_view kTracePassedKey = "trace-passed";
inline constexpr std::string_view kTracePassedValue = "1";

struct BufferedTraceOptions {
  // Where the cache sweeps run (and whose clock times the deadline); default the shared one.
  base::TimerService* timers = nullptr;
};

class BufferedTraceProcessor final : public ptypes::LogProcessor {
 public:
  static constexpr size_t kQueueSize = 10000;
  // The shortest sweep period, also what a deadline below 10 ns gives.
  static constexpr std::chrono::milliseconds kMinSweep{1};

  using Options = BufferedTraceOptions;

  struct Counts {
    int64_t incoming_events = 0;
    int64_t outgoing_events = 0;
    int64_t successful_traces = 0;
    int64_t failure_traces = 0;
    int64_t sampled_successful_traces = 0;
  };

  // `name` is the name given; the processor is named "<name>-buffered-trace-processor". The
  // cache's sweeps start here, before `Start`.
  BufferedTraceProcessor(const std::string& name, ptypes::BufferedTraceProcessorDef def,
                         Options options);
  // Stops the processor when it still runs.
  ~BufferedTraceProcessor() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  // Keeps `head` and starts the two threads. Does nothing once the processor has been stopped:
  // its cache is stopped for good.
  void Start(ptypes::LogPipeHead& head) override;
  // Decides every held trace at once, hands the released logs to the pipe head and returns once
  // they all went (or were dropped by a stopped pipe).
  void Stop() override;

  Counts counts() const;
  std::chrono::nanoseconds sweep_period() const { return sweep_; }

 private:
  using Trace = std::shared_ptr<std::vector<ilog::LogPtr>>;

  void Listen();
  void Group(const ilog::LogPtr& log);
  void OnEvicted(const std::string& trace_id, const Trace& trace);
  bool KeepSuccess();
  void Forward();
  std::shared_ptr<health::Health> HealthView() const;

  const std::string name_;
  const ptypes::BufferedTraceProcessorDef def_;
  const std::chrono::nanoseconds sweep_;
  RunningFlag running_;
  bool finished_ = false;  // under life_mu_: stopped once, never to start again
  std::mutex life_mu_;

  base::Chan<ilog::LogPtr> in_{kQueueSize};

  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::deque<ilog::LogPtr> out_;
  bool forward_stop_ = false;

  std::atomic<int64_t> in_count_{0};
  std::atomic<int64_t> out_count_{0};
  std::atomic<int64_t> successful_traces_{0};
  std::atomic<int64_t> failure_traces_{0};
  std::atomic<int64_t> sampled_successful_traces_{0};

  std::mt19937_64 rng_;  // decisions only: one sweep at a time, or the final one in Stop
  ptypes::LogPipeHead* head_ = nullptr;

  std::unique_ptr<cache::ExpiringCache<std::string, Trace>> cache_;
  base::NamedThread listen_thread_;
  base::NamedThread forward_thread_;
};

std::shared_ptr<BufferedTraceProcessor> NewBufferedTraceProcessor(
    const std::string& name, ptypes::BufferedTraceProcessorDef def,
    BufferedTraceOptions options = {});

}  // namespace mv::logprocessors
