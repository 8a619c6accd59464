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
// What is held is bounded, so that a sender that keeps talking can neither hold a trace for ever
// nor fill the memory:
// - a trace is decided once it is `max_trace_age` old (from its first event; 10 deadlines unless
//   the options say otherwise), quiet or not;
// - at most `max_held_events` events and `max_held_traces` traces are held; an event that would
//   go past either bound has the oldest traces decided at once to make room.
// A trace decided early is decided as at its deadline, on the events held; later events of the
// same id start a new trace. Each bound counts the traces it decided ("trace_age_limit_count",
// "held_event_limit_count", "held_trace_limit_count" in the health view).
//
// Tasks: `Process` runs on the pipe's task and only queues the log (the queue holds 10000 logs
// and the pipe waits while it is full); a listening thread groups queued logs into the held
// traces and decides the ones a bound pushes out; a periodic sweep on the timer service (every
// tenth of the deadline) decides the quiet and the old ones without ever blocking (released logs
// wait in the out queue); a forwarding thread hands them back to the pipe head in batches. The
// counters are atomic and the health view reads them without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"

namespace mv::logprocessors {

inline constexpr std::string_view kTracePassedKey = "trace-passed";
inline constexpr std::string_view kTracePassedValue = "1";

inline constexpr size_t kDefaultMaxHeldTraceEvents = 100000;
inline constexpr size_t kDefaultMaxHeldTraces = 10000;
// The maximum age of a trace, in trace deadlines, unless the options give one.
inline constexpr int kDefaultTraceAgeInDeadlines = 10;

struct BufferedTraceOptions {
  // Where the sweeps run (and whose clock times the deadline); default the shared one.
  base::TimerService* timers = nullptr;
  // Not positive: kDefaultTraceAgeInDeadlines trace deadlines.
  std::chrono::nanoseconds max_trace_age{0};
  size_t max_held_events = kDefaultMaxHeldTraceEvents;  // 0: the default
  size_t max_held_traces = kDefaultMaxHeldTraces;       // 0: the default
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
    // Traces decided by a bound before they were quiet.
    int64_t age_limited_traces = 0;
    int64_t event_limited_traces = 0;
    int64_t trace_limited_traces = 0;
    // What is held now.
    int64_t held_events = 0;
    int64_t held_traces = 0;
  };

  // `name` is the name given; the processor is named "<name>-buffered-trace-processor". The
  // sweeps start here, before `Start`.
  BufferedTraceProcessor(const std::string& name, ptypes::BufferedTraceProcessorDef def,
                         Options options);
  // Stops the processor when it still runs.
  ~BufferedTraceProcessor() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  // Keeps `head` and starts the two threads. Does nothing once the processor has been stopped:
  // its sweeps are ended for good.
  base::Status Start(ptypes::LogPipeHead& head) override;
  // Decides every held trace at once, hands the released logs to the pipe head and returns once
  // they all went (or were dropped by a stopped pipe).
  base::Status Stop() override;

  Counts counts() const;
  std::chrono::nanoseconds sweep_period() const { return sweep_; }
  std::chrono::nanoseconds max_trace_age() const { return max_age_; }

 private:
  struct HeldTrace {
    std::vector<ilog::LogPtr> events;
    base::SteadyTime first;
    base::SteadyTime last;
    std::list<const std::string*>::iterator order;  // its place in order_
  };
  // A trace taken out of the held ones, to be decided outside the lock.
  struct Taken {
    std::string id;
    std::vector<ilog::LogPtr> events;
  };
  using Traces = std::unordered_map<std::string, HeldTrace>;

  void Listen();
  void Group(const ilog::LogPtr& log);
  // Moves the trace out of the held ones into `out`. Under held_mu_.
  void Take(Traces::iterator it, std::vector<Taken>& out);
  // Decides the quiet and the old traces.
  void Sweep();
  // Decides each trace in turn.
  void Decide(const std::vector<Taken>& taken);
  void OnEvicted(const std::string& trace_id, const std::vector<ilog::LogPtr>& trace);
  bool KeepSuccess();
  void Forward();
  std::shared_ptr<health::Health> HealthView() const;

  const std::string name_;
  const ptypes::BufferedTraceProcessorDef def_;
  const std::chrono::nanoseconds sweep_;
  const std::chrono::nanoseconds max_age_;
  const size_t max_events_;
  const size_t max_traces_;
  base::TimerService& timers_;
  base::Clock& clock_;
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
  std::atomic<int64_t> age_limited_{0};
  std::atomic<int64_t> event_limited_{0};
  std::atomic<int64_t> trace_limited_{0};
  std::atomic<int64_t> held_events_{0};  // written under held_mu_
  std::atomic<int64_t> held_traces_{0};  // written under held_mu_

  // The undecided traces, and their ids oldest first (pointers to the map's keys).
  std::mutex held_mu_;
  Traces held_;
  std::list<const std::string*> order_;
  bool stopped_holding_ = false;  // under held_mu_: Stop took everything, sweeps find nothing
  bool warned_bound_ = false;     // under held_mu_

  std::mutex decide_mu_;  // guards rng_: the listener and a sweep may decide at once
  std::mt19937_64 rng_;
  ptypes::LogPipeHead* head_ = nullptr;

  base::NamedThread listen_thread_;
  base::NamedThread forward_thread_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
  // Last, so that it is cancelled before the members its sweeps use go away.
  base::TimerHandle sweep_handle_;
};

std::shared_ptr<BufferedTraceProcessor> NewBufferedTraceProcessor(
    const std::string& name, ptypes::BufferedTraceProcessorDef def,
    BufferedTraceOptions options = {});

}  // namespace mv::logprocessors
