/*
 * Holds logs back by trace id, decides trace by trace whether they are released, and sends the
 * released ones through the pipe again. A log goes from Process into the in_ queue, then through
 * Group into held_, through Take and Decide to OnEvicted, and from the out_ queue through Forward
 * to the pipe head. Group, Sweep and Stop can each take traces out, so held_ and order_ change
 * only under held_mu_, and deciding happens after that lock is released. Stop shuts the stages
 * down in the order the logs flow, so nothing queued earlier is left behind.
 */
#include "internal/logprocessors/buffered_trace_filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "pkg/log/log.h"

namespace mv::logprocessors {

namespace {

std::chrono::nanoseconds SweepPeriod(std::chrono::nanoseconds deadline) {
  // A deadline under 10 ns would give no sweep at all; the floor keeps the sweep on a sane
  // schedule whatever the configuration says.
  return std::max<std::chrono::nanoseconds>(deadline / 10, BufferedTraceProcessor::kMinSweep);
}

// Saturates instead of overflowing: a deadline of 10 s gives 100 s, while one above a tenth of the
// largest duration gives that largest duration, which in effect turns the age bound off.
std::chrono::nanoseconds DefaultMaxAge(std::chrono::nanoseconds deadline) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  if (deadline > kMax / kDefaultTraceAgeInDeadlines) return kMax;
  return deadline * kDefaultTraceAgeInDeadlines;
}

// Recognises a log on its second pass by the mark OnEvicted wrote. The value must match as well as
// the key; without this test a released log would be held again and circle for ever.
bool Released(const ilog::Log& log) {
  if (log.Metadata.empty()) return false;
  auto it = log.Metadata.find(std::string(kTracePassedKey));
  return it != log.Metadata.end() && it->second == kTracePassedValue;
}

}  // namespace

// Sweeps are scheduled here, not in Start, and find nothing until the listener has filled held_.
// An option of zero, or a negative age, falls back to its default. The clock comes from the same
// timer service that runs the sweeps, so event times and sweep times are comparable.
BufferedTraceProcessor::BufferedTraceProcessor(const std::string& name,
                                               ptypes::BufferedTraceProcessorDef def,
                                               Options options)
    : name_(name + "-buffered-trace-processor"),
      def_(std::move(def)),
      sweep_(SweepPeriod(def_.TraceDeadline)),
      max_age_(options.max_trace_age.count() > 0 ? options.max_trace_age
                                                 : DefaultMaxAge(def_.TraceDeadline)),
      max_events_(options.max_held_events > 0 ? options.max_held_events
                                              : kDefaultMaxHeldTraceEvents),
      max_traces_(options.max_held_traces > 0 ? options.max_held_traces : kDefaultMaxHeldTraces),
      timers_(options.timers != nullptr ? *options.timers : base::TimerService::Default()),
      clock_(timers_.clock()),
      rng_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count())) {
  // Deciding matches every event of a trace against the failure pattern, so the sweeps run on
  // the lane whose work may take a while.
  sweep_handle_ = timers_.SchedulePeriodic(
      sweep_, [this] { Sweep(); }, base::TimerWork::kMayBlock);
}

// Stop returns early for a processor that was never started, so the sweeps begun by the
// constructor have to be cancelled here as well.
BufferedTraceProcessor::~BufferedTraceProcessor() {
  (void)Stop();
  // Ends the sweeps before the members they use go away.
  sweep_handle_.Cancel();
}

ptypes::LogProcessResult BufferedTraceProcessor::Process(const ilog::LogPtr& log) {
  if (!running_.On()) {
    return ptypes::ErrorResult(base::Error("pusher is not in running state"), true);
  }
  // Comes before the queue: a released log continues down the pipe without touching the held
  // traces.
  if (Released(*log)) return ptypes::ContinueResult;
  // Covers a Stop that closes the queue after the running flag was read above.
  if (!in_.Send(log)) {
    return ptypes::ErrorResult(base::Error("pusher is not in running state"), true);
  }
  return ptypes::StopResult;
}

// A second call while running changes nothing and keeps the first head. That head must stay valid
// until Stop returns, because the forwarding thread uses it until then.
base::Status BufferedTraceProcessor::Start(ptypes::LogPipeHead& head) {
  std::lock_guard lock(life_mu_);
  if (finished_) {
    log::Debug("%s is stopped for good and does not start again", name_);
    return base::Ok();
  }
  if (!running_.TurnOn()) return base::Ok();
  // Set before the threads start, since Forward reads it without a lock.
  head_ = &head;
  health_ = head.Services().health().Hold(name_, [this] { return HealthView(); });
  log::Debug("%s started with trace deadline %v", name_, def_.TraceDeadline);
  listen_thread_ = base::NamedThread("trace-listen", [this] { Listen(); });
  forward_thread_ = base::NamedThread("trace-forward", [this] { Forward(); });
  return base::Ok();
}

// Calls are serialised by life_mu_, so a second caller waits for the first to finish and then
// finds the flag off. Stopping a processor that never ran leaves finished_ unset, and it can still
// be started later.
base::Status BufferedTraceProcessor::Stop() {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOff()) return base::Ok();
  finished_ = true;
  log::Debug("%s is stopping", name_);
  // Closing lets the listener take what is queued, then end: every queued log is held.
  in_.Close();
  // Joined before the held traces are taken, since a listener still running could add a trace
  // after that and it would never be decided.
  if (listen_thread_.joinable()) listen_thread_.join();
  // Decides every held trace now, whatever its age, oldest first; released logs go to the out
  // queue.
  sweep_handle_.Cancel();
  std::vector<Taken> taken;
  {
    std::lock_guard held_lock(held_mu_);
    // Set in the same locked section that empties held_, so a sweep that gets the lock later
    // returns at once.
    stopped_holding_ = true;
    taken.reserve(held_.size());
    while (!order_.empty()) Take(held_.find(*order_.front()), taken);
  }
  Decide(taken);
  {
    std::lock_guard out_lock(out_mu_);
    // Changed under out_mu_ so that the forwarder cannot test its condition, miss the change and
    // then sleep through the notification.
    forward_stop_ = true;
  }
  out_cv_.notify_all();
  // The forwarder ends only once out_ is empty, so after this join every released log has been
  // handed to the head.
  if (forward_thread_.joinable()) forward_thread_.join();
  health_.Reset();
  log::Debug("%s stopped", name_);
  return base::Ok();
}

void BufferedTraceProcessor::Listen() {
  while (std::optional<ilog::LogPtr> log = in_.Recv()) Group(*log);
}

// Runs on the listening thread only. Logs without a usable id are dropped here for good, because
// Process has already stopped them in the pipe; they are not counted as incoming.
void BufferedTraceProcessor::Group(const ilog::LogPtr& log) {
  std::string_view raw = log->Raw();
  if (raw.empty() || def_.TraceIDPattern == nullptr) return;
  const re2::RE2& re = *def_.TraceIDPattern;
  re2::StringPiece subs[2];
  if (re.NumberOfCapturingGroups() < 1) {
    if (log::TraceOn()) {
      // Matched only to fill in the trace message: without a capture group there is no id,
      // whatever the result.
      bool matched = re.Match(raw, 0, raw.size(), re2::RE2::UNANCHORED, nullptr, 0);
      log::Trace("Log doesn't have enough submatches (%d). log: %q", matched ? 1 : 0, raw);
    }
    return;
  }
  if (!re.Match(raw, 0, raw.size(), re2::RE2::UNANCHORED, subs, 2)) {
    log::Trace("Log doesn't have enough submatches (%d). log: %q", 0, raw);
    return;
  }
  // subs[0] is the whole match and subs[1] the first group: "trace=(\w*)" on "trace=a 1" gives
  // "a". The group points into the log's bytes, so the id is copied.
  std::string id(subs[1].data(), subs[1].size());
  if (id.empty()) {
    log::Trace("Log has empty trace id. log: %q", raw);
    return;
  }
  log::Trace("Got event with trace id: %q", id);
  std::vector<Taken> taken;
  {
    std::lock_guard lock(held_mu_);
    const base::SteadyTime now = clock_.SteadyNow();
    auto it = held_.find(id);
    if (it == held_.end()) {
      // Only a new id can push a trace out. With a bound of 2 and traces a and b held, another
      // event of a just joins its trace, while the first event of c has a, the oldest, decided.
      if (held_.size() >= max_traces_ && !order_.empty()) {
        Take(held_.find(*order_.front()), taken);
        trace_limited_.fetch_add(1);
      }
      it = held_.try_emplace(std::move(id)).first;
      it->second.first = now;
      // The list points at the map's own key, which keeps its address when the map rehashes.
      // Appending on creation orders traces by first event; later events do not move them.
      it->second.order = order_.insert(order_.end(), &it->first);
      held_traces_.fetch_add(1);
    }
    it->second.events.push_back(log);
    it->second.last = now;
    held_events_.fetch_add(1);
    // Checked after the event is added, so the trace taken may be the one just extended. With a
    // bound of 2, a third event of a lone trace a takes all three and leaves nothing held. The
    // iterator must not be used after this loop.
    while (static_cast<size_t>(held_events_.load()) > max_events_ && !order_.empty()) {
      Take(held_.find(*order_.front()), taken);
      event_limited_.fetch_add(1);
    }
    if (!taken.empty() && !warned_bound_) {
      warned_bound_ = true;
      log::Warn(
          "%s holds at most %d events and %d traces: the oldest traces are decided before "
          "they are quiet",
          name_, max_events_, max_traces_);
    }
  }
  // Outside held_mu_, so pattern matching does not keep a sweep waiting for the held traces.
  Decide(taken);
  // Counted once the event is held and what it pushed out is decided, so that the count tells
  // what a sweep can see.
  in_count_.fetch_add(1);
}

// Invalidates the iterator. The list entry goes first, while the key it points to still exists;
// extracting the node then lets both key and events be moved out rather than copied.
void BufferedTraceProcessor::Take(Traces::iterator it, std::vector<Taken>& out) {
  held_events_.fetch_sub(static_cast<int64_t>(it->second.events.size()));
  held_traces_.fetch_sub(1);
  order_.erase(it->second.order);
  auto node = held_.extract(it);
  out.push_back(Taken{std::move(node.key()), std::move(node.mapped().events)});
}

void BufferedTraceProcessor::Sweep() {
  std::vector<Taken> taken;
  {
    std::lock_guard lock(held_mu_);
    if (stopped_holding_) return;
    const base::SteadyTime now = clock_.SteadyNow();
    // Walks the whole list: it is ordered by first event, so a young trace may be quiet while an
    // older one is still busy.
    for (auto o = order_.begin(); o != order_.end();) {
      auto it = held_.find(**o);
      ++o;  // Take erases the current place
      const HeldTrace& t = it->second;
      // Differences, not sums: a deadline of many years must not overflow the time point.
      if (now - t.last > def_.TraceDeadline) {
        Take(it, taken);
      } else if (now - t.first >= max_age_) {
        age_limited_.fetch_add(1);
        Take(it, taken);
      }
    }
  }
  Decide(taken);
}

void BufferedTraceProcessor::Decide(const std::vector<Taken>& taken) {
  if (taken.empty()) return;
  // Held for the whole list, so traces taken together also reach the out queue together, not mixed
  // with another caller's.
  std::lock_guard lock(decide_mu_);
  for (const Taken& t : taken) OnEvicted(t.id, t.events);
}

// Draws u from [0, 1) and keeps the trace when 1 - u is at most the rate. At 0.25 that means u of
// 0.75 or more; at 0 nothing is kept, as 1 - u is always above 0.
bool BufferedTraceProcessor::KeepSuccess() {
  if (def_.SuccessSampleRate >= 1) return true;
  double u;
  do {
    // The 63-bit number can round up to 2^63 as a double, giving exactly 1; the loop then draws
    // again, as a rate of 0 would otherwise let that trace through.
    u = static_cast<double>(rng_() >> 1) / 9223372036854775808.0;  // 2^63
  } while (u >= 1.0);
  return !(1 - u > def_.SuccessSampleRate);
}

// Called under decide_mu_, which KeepSuccess needs for rng_. Without a failure pattern every trace
// counts as successful and is subject to sampling.
void BufferedTraceProcessor::OnEvicted(const std::string& trace_id,
                                       const std::vector<ilog::LogPtr>& trace) {
  bool failed = false;
  if (def_.FailurePattern != nullptr) {
    for (const auto& log : trace) {
      std::string_view raw = log->Raw();
      if (def_.FailurePattern->Match(raw, 0, raw.size(), re2::RE2::UNANCHORED, nullptr, 0)) {
        failed = true;
        break;
      }
    }
  }
  if (failed) {
    failure_traces_.fetch_add(1);
  } else {
    successful_traces_.fetch_add(1);
    if (!KeepSuccess()) {
      log::Trace("Trace %q is sampled out with %d events", trace_id, trace.size());
      return;
    }
    sampled_successful_traces_.fetch_add(1);
  }
  log::Trace("Trace %q passed the filter with %d events. isFailedTrace: %v", trace_id, trace.size(),
             failed);
  // No other task touches a held log, so the mark is written before the logs are handed on.
  for (const auto& log : trace) {
    log->Metadata.insert_or_assign(std::string(kTracePassedKey), std::string(kTracePassedValue));
  }
  {
    std::lock_guard lock(out_mu_);
    out_.insert(out_.end(), trace.begin(), trace.end());
  }
  out_cv_.notify_one();
}

void BufferedTraceProcessor::Forward() {
  ptypes::LogBatch batch;
  for (;;) {
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, [this] { return !out_.empty() || forward_stop_; });
      // Tested before the stop flag matters: a stop with logs still queued sends them first and
      // ends on the next round.
      if (out_.empty()) return;  // stopping, nothing left
      batch.assign(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end()));
      // Moving the elements out leaves empty slots behind, which would otherwise be sent again.
      out_.clear();
    }
    // Counted before the hand-over, so whoever sees the logs at the head also finds them in the
    // count.
    out_count_.fetch_add(static_cast<int64_t>(batch.size()));
    // Called without out_mu_, so a slow pipe does not hold up the sweeps or the listener.
    head_->AddBatch(std::move(batch));
    batch.clear();
  }
}

// Each counter is read on its own, so under load the values may come from slightly different
// moments.
BufferedTraceProcessor::Counts BufferedTraceProcessor::counts() const {
  return Counts{in_count_.load(),
                out_count_.load(),
                successful_traces_.load(),
                failure_traces_.load(),
                sampled_successful_traces_.load(),
                age_limited_.load(),
                event_limited_.load(),
                trace_limited_.load(),
                held_events_.load(),
                held_traces_.load()};
}

std::shared_ptr<health::Health> BufferedTraceProcessor::HealthView() const {
  Counts c = counts();
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  h->Metrics["running"] = running_.On();
  h->Metrics["component"] = std::string("tailer");
  h->Metrics["incoming_event_count"] = static_cast<double>(c.incoming_events);
  h->Metrics["outgoing_event_count"] = static_cast<double>(c.outgoing_events);
  h->Metrics["successful_trace_count"] = static_cast<double>(c.successful_traces);
  h->Metrics["failure_trace_count"] = static_cast<double>(c.failure_traces);
  h->Metrics["sampled_successful_trace_count"] = static_cast<double>(c.sampled_successful_traces);
  h->Metrics["trace_age_limit_count"] = static_cast<double>(c.age_limited_traces);
  h->Metrics["held_event_limit_count"] = static_cast<double>(c.event_limited_traces);
  h->Metrics["held_trace_limit_count"] = static_cast<double>(c.trace_limited_traces);
  h->Metrics["held_event_count"] = static_cast<double>(c.held_events);
  h->Metrics["held_trace_count"] = static_cast<double>(c.held_traces);
  return h;
}

std::shared_ptr<BufferedTraceProcessor> NewBufferedTraceProcessor(
    const std::string& name, ptypes::BufferedTraceProcessorDef def,
    BufferedTraceProcessor::Options options) {
  return std::make_shared<BufferedTraceProcessor>(name, std::move(def), options);
}

}  // namespace mv::logprocessors
