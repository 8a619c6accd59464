/*
 * Pending starts live in an expiring cache that connects the pipes to the failure path. Process
 * puts a start in under its trace key, and either a finish takes it out and measures it, or the
 * cache evicts it and hands it to OnEvicted. Late finishes and evictions meet in RecordFailure,
 * which counts and queues a text for NotifyLoop, while Run reports the counters and zeroes them on
 * each tick. life_mu_ is held for the whole of a start or stop; counter_mu_ and notify_mu_ are
 * short inner locks that are never held together.
 */
#include "internal/logprocessors/tracer.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "internal/logprocessors/last_interval.h"
#include "pkg/exp/exp.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {
namespace {

// Takes the list by value, so the erasing works on its own copy; a disabled name that is not in
// the list has no effect.
std::vector<metrics::StatType> Less(std::vector<metrics::StatType> stats,
                                    const std::vector<metrics::StatType>& disabled) {
  std::erase_if(stats, [&](const metrics::StatType& s) {
    return std::find(disabled.begin(), disabled.end(), s) != disabled.end();
  });
  return stats;
}

// The first layer takes the single latencies and the second condenses them by interval. With a 60
// s interval raw values are kept for 62 s, so they outlast the interval that is rolled up from
// them.
std::vector<metrics::LayerDef> LatencyLayers(std::chrono::nanoseconds interval,
                                             std::chrono::nanoseconds retention,
                                             const std::vector<metrics::StatType>& disabled,
                                             double anomaly_coefficient) {
  metrics::LayerDef raw;
  raw.Resolution = std::chrono::nanoseconds(0);
  raw.Retention = interval + std::chrono::seconds(2);
  raw.EnabledStats = Less({std::string(metrics::kStatMin), std::string(metrics::kStatMax),
                           std::string(metrics::kStatAvg), std::string(metrics::kStatCount)},
                          disabled);
  metrics::LayerDef rolled;
  rolled.Resolution = interval;
  rolled.Retention = retention;
  rolled.RollupFn = metrics::kAggregateMax;
  rolled.EnabledStats = Less({std::string(metrics::kStatAnomaly1)}, disabled);
  rolled.AnomalyCoefficient = anomaly_coefficient;
  return {std::move(raw), std::move(rolled)};
}

}  // namespace

// The one-hour default is filled into retention_, which only pending starts use; the histogram
// layers get the argument as it was passed.
Tracer::Tracer(const std::string& name, ptypes::TraceCaptureDef def,
               std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
               std::shared_ptr<ptypes::StatCollector> collector,
               std::shared_ptr<types::Notifier> notifier, TracerOptions options)
    : name_(name + "-tracer"),
      def_(std::move(def)),
      interval_(interval),
      retention_(retention > std::chrono::nanoseconds::zero()
                     ? retention
                     : std::chrono::nanoseconds(kDefaultRetention)),
      sc_(std::move(collector)),
      notifier_(std::move(notifier)),
      timers_(options.timers != nullptr ? *options.timers : base::TimerService::Default()),
      success_(base::Sprintf("%s.%s", def_.GeneratedMetricPrefix, "success")),
      failure_(base::Sprintf("%s.%s", def_.GeneratedMetricPrefix, "failure")) {
  metrics::NewHistogramResult r = metrics::NewHistogram(
      def_.GeneratedMetricPrefix,
      LatencyLayers(interval, retention, def_.DisableStats, options.anomaly_coefficient), sc_,
      {metrics::WithTimerService(timers_)});
  if (!r.status) {
    log::Error("Unable to build histogram for trace latency %s, err: %v",
               def_.GeneratedMetricPrefix, r.status.error());
  }
  latency_hist_ = std::move(r.histogram);
}

// Clearing users_ forces the stop even when some starts were not matched. It has to happen here
// because both threads and the cache callback use this object; after a normal stop StopLocked
// returns at once.
Tracer::~Tracer() {
  std::lock_guard lock(life_mu_);
  users_ = 0;
  StopLocked();
}

// The key joins the id fields in the order of the definition, for example "[user=alice][req=42]",
// so both pipes must deliver the same paths and values. A log that lacks one of them is stopped
// before it can touch the table.
ptypes::LogProcessResult Tracer::Process(const ilog::LogPtr& log) {
  if (!running_.On()) return ptypes::StopResult;
  std::string key;
  for (const auto& path : def_.IDFieldPaths) {
    auto it = log->Fields.find(path);
    if (it == log->Fields.end()) return ptypes::StopResult;
    key += '[';
    key += path;
    key += '=';
    key += it->second;
    key += ']';
  }
  base::Clock& clock = timers_.clock();
  // The started field is tested first, so a log that carries both fields counts as a start.
  if (log->Fields.contains(def_.IsStartedFieldPath)) {
    const bool times_out = def_.MaxDuration > std::chrono::nanoseconds::zero();
    // A key that is already pending passes even at the limit, since putting it again replaces its
    // entry and does not grow the table.
    if (cache_->Size() >= kMaxPendingStarts && !cache_->Get(key).has_value()) {
      // Only the first drop is logged; later ones just raise the counter, so a full table does not
      // flood the log.
      if (dropped_starts_.fetch_add(1) == 0) {
        log::Warn("%s has %d pending trace starts; new starts are dropped until some finish", name_,
                  kMaxPendingStarts);
      }
      return ptypes::StopResult;
    }
    cache_->PutWithExpire(key, PendingStart{clock.SteadyNow(), times_out},
                          times_out ? def_.MaxDuration : retention_);
    return ptypes::StopResult;
  }
  if (log->Fields.contains(def_.IsFinishedFieldPath)) {
    // Taking the entry out means that a second finish of the same trace finds nothing and passes
    // through without being counted.
    auto item = cache_->Delete(key);
    if (!item.has_value()) return ptypes::ContinueResult;
    const std::chrono::nanoseconds latency = clock.SteadyNow() - item->Data.started;
    // The sweep may not have run yet when a late finish arrives, so the limit is checked here as
    // well. With a maximum of 500 ms, a finish at exactly 500 ms is a success and one at 700 ms a
    // failure.
    if (item->Data.times_out && latency > def_.MaxDuration) {
      log::Trace("Trace event %q finished after its max allowed duration. latency: %v", key,
                 latency);
      RecordFailure(key, latency);
    } else {
      latency_hist_->RecordValue(static_cast<double>(latency.count()));
      {
        std::lock_guard lock(counter_mu_);
        counters_[success_] += 1;
      }
      log::Trace("Trace event %q finished on time! latency: %v", key, latency);
    }
  }
  return ptypes::ContinueResult;
}

// Counts before it queues, so a full queue costs the notification but not the count. It runs on
// the pipes' tasks and from the cache's eviction callback, so it must not wait for the notifier.
void Tracer::RecordFailure(const std::string& key, std::chrono::nanoseconds latency) {
  {
    std::lock_guard lock(counter_mu_);
    counters_[failure_] += 1;
  }
  // The time in the text is the measured latency, not the limit: a finish after 700 ms against a
  // limit of 500 ms says 700ms.
  std::string text = base::Sprintf("%v did not finish in expected time %v\n", key, latency);
  std::lock_guard lock(notify_mu_);
  if (notify_queue_.size() >= kMaxQueuedNotifications) {
    if (dropped_notifications_.fetch_add(1) == 0) {
      log::Warn("%s could not keep up notifying trace timeouts; some notifications are dropped",
                name_);
    }
    return;
  }
  notify_queue_.push_back(std::move(text));
  notify_cv_.notify_one();
}

void Tracer::OnEvicted(const std::string& key, const cache::Item<PendingStart>& item) {
  if (!item.Data.times_out) return;  // measured only: its wait simply ended
  // Measured up to the expiry, not up to the sweep that noticed it: a 500 ms limit is reported as
  // 500 ms even if the sweep comes at 1 s.
  const std::chrono::nanoseconds latency = item.Expire - item.Data.started;
  log::Trace(
      "Trace event %v is being evicted because it didn't finish within max duration. "
      "latency: %v",
      key, latency);
  RecordFailure(key, latency);
}

void Tracer::NotifyLoop() {
  static const records::ObservationAttributes kNoAttributes;
  std::unique_lock lock(notify_mu_);
  while (true) {
    notify_cv_.wait(lock, [&] { return notify_stop_ || !notify_queue_.empty(); });
    // Tests the queue and not the stop flag, so texts queued before the stop are still sent.
    if (notify_queue_.empty()) return;  // stopping, and everything went out
    std::string text = std::move(notify_queue_.front());
    notify_queue_.pop_front();
    // Released during the call, so that RecordFailure can go on queueing while the notifier is
    // slow.
    lock.unlock();
    if (notifier_ != nullptr) {
      types::NotifyResult res =
          notifier_->Notify(def_.Attributes != nullptr ? *def_.Attributes : kNoAttributes,
                            {types::NotifyObject{"Message", std::move(text)}}, kTimeoutTitle);
      if (!res.Error) {
        log::Error("error occurred while trying to notify, err: %v", res.Error.error());
      }
    }
    lock.lock();
  }
}

base::Status Tracer::Start(ptypes::LogPipeHead& head) {
  std::lock_guard lock(life_mu_);
  // A further start only raises the count; the threads, cache and ticker of the first one are
  // shared.
  if (users_++ > 0) return base::Ok();
  if (!running_.TurnOn()) return base::Ok();
  // The histogram's status is kept and returned at the end; the rest of the start goes ahead
  // whatever it says.
  base::Status st = latency_hist_->Start();
  cache_ = std::move(cache::NewCache<std::string, PendingStart>(
                         kDefaultRetention, kSweep,
                         [this](const std::string& key, const cache::Item<PendingStart>& item) {
                           OnEvicted(key, item);
                         },
                         {.timers = &timers_}))
               .value();
  // Remembered because Stop gets no head and still has to withdraw the counters.
  endpoint_ = &head.Services().endpoint();
  endpoint_->Publish(name_, [this] {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : Counters()) j[k] = v;
    return j;
  });
  {
    std::lock_guard nlock(notify_mu_);
    // An earlier stop left this set, and the new thread would exit as soon as it found the queue
    // empty.
    notify_stop_ = false;
  }
  notify_thread_ = base::NamedThread("tracer-notify", [this] { NotifyLoop(); });
  // Closing ends a channel for good, so each run gets a new one.
  stop_ = std::make_unique<base::Chan<bool>>(0);
  // Made here, not on the thread, so that the first tick is due one interval after Start.
  ticker_ = std::make_unique<base::Ticker>(interval_, timers_.clock());
  report_thread_ = base::NamedThread("tracer-report", [this] { Run(); });
  health_ = head.Services().health().Hold(name_, SimpleHealth("tracer", running_));
  return st;
}

void Tracer::Run() {
  std::optional<base::SysTime> tick;
  std::optional<bool> stop;
  base::Select sel;
  const int kTick = sel.Recv(ticker_->C(), &tick);
  sel.Recv(*stop_, &stop);
  while (sel.Wait() == kTick) {
    {
      // Reporting and zeroing happen under one lock; a count added between them would otherwise be
      // lost.
      std::lock_guard lock(counter_mu_);
      if (sc_ != nullptr) sc_->EnqueueAll(counters_);
      // From the first tick on both names exist and are reported even at zero; before that a name
      // appears only once it has been counted.
      counters_[failure_] = 0;
      counters_[success_] = 0;
    }
    // Raised last, so whoever sees the new value knows that the report has been handed over and
    // the counters reset.
    ticks_handled_.fetch_add(1);
  }
}

base::Status Tracer::Stop() {
  std::lock_guard lock(life_mu_);
  // Each pipe of the rule stops it once: the finish pipe may still be working through its last
  // logs when the start pipe stops.
  if (users_ == 0 || --users_ > 0) return base::Ok();
  StopLocked();
  return base::Ok();
}

// The order matters: turn logs away, end the ticks, report the counts, let the cache fail its
// pending starts, and only then end the notification thread. The caller holds life_mu_.
void Tracer::StopLocked() {
  if (!running_.TurnOff()) return;
  stop_->Close();
  if (report_thread_.joinable()) report_thread_.join();
  ticker_->Stop();
  {
    // The counts since the last report go out as the last partial interval; the failures that
    // the stop makes of pending starts below are the stop's, not the interval's.
    std::lock_guard counter_lock(counter_mu_);
    // An interval in which nothing was counted sends no closing report of zeros.
    const bool counted =
        std::any_of(counters_.begin(), counters_.end(), [](const auto& c) { return c.second > 0; });
    if (counted && sc_ != nullptr) sc_->EnqueueAll(counters_);
    for (auto& [name, count] : counters_) count = 0;
  }
  (void)cache_->Stop();  // every pending start that can time out becomes a failure
  StopReportingLastInterval(*latency_hist_);
  {
    std::lock_guard nlock(notify_mu_);
    // Set only after the cache has stopped, so the failures made there are already queued when the
    // thread decides whether to exit.
    notify_stop_ = true;
    notify_cv_.notify_one();
  }
  if (notify_thread_.joinable()) notify_thread_.join();
  if (endpoint_ != nullptr) endpoint_->UnPublish(name_);
  health_.Reset();
}

std::map<std::string, double> Tracer::Counters() const {
  std::lock_guard lock(counter_mu_);
  return counters_;
}

// There is no cache before the first start, which reads as nothing pending.
size_t Tracer::Pending() const { return cache_ != nullptr ? cache_->Size() : 0; }

std::shared_ptr<Tracer> NewTracer(const std::string& name, ptypes::TraceCaptureDef def,
                                  std::chrono::nanoseconds interval,
                                  std::chrono::nanoseconds retention,
                                  std::shared_ptr<ptypes::StatCollector> collector,
                                  std::shared_ptr<types::Notifier> notifier,
                                  TracerOptions options) {
  return std::make_shared<Tracer>(name, std::move(def), interval, retention, std::move(collector),
                                  std::move(notifier), options);
}

}  // namespace mv::logprocessors
