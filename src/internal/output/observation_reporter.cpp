/*
 * Moves queued observations from a metric provider to a pusher on a periodic tick, and handles
 * alerts one after another on a strand of a second pool. The provider calls Accept for an alert,
 * Accept queues it within a fixed depth, and the strand runs Trigger, which notifies and then
 * pushes the context lines as a capture. Both paths end in Push. Start connects the reporter to
 * the provider, and Stop takes it apart in a fixed order so that the last observations still go
 * out.
 */
#include "internal/output/observation_reporter.h"

#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::output {

ObservationReporterOption WithReporterClock(base::Clock& clock) {
  return [&clock](ObservationReporter& r) { r.clock_ = &clock; };
}

ObservationReporterOption WithReporterTimerService(base::TimerService& timers) {
  return [&timers](ObservationReporter& r) { r.timers_ = &timers; };
}

ObservationReporterOption WithReporterPools(WorkPool& reports, WorkPool& alerts) {
  return [&reports, &alerts](ObservationReporter& r) {
    r.report_pool_ = &reports;
    r.alert_pool_ = &alerts;
  };
}

ObservationReporterOption WithReporterHealth(health::Registry& registry) {
  return [&registry](ObservationReporter& r) { r.health_registry_ = &registry; };
}

// A null generator is ignored and leaves the default one in place.
ObservationReporterOption WithMVACGenerator(std::shared_ptr<MVACGenerator> generator) {
  return [g = std::move(generator)](ObservationReporter& r) {
    if (g != nullptr) r.mvac_generator_ = g;
  };
}

// Prints the record in the form of a struct literal, for the debug line of a capture. The text
// fields are quoted, so an empty one shows as "".
std::string AttributesText(const records::ObservationAttributes& a) {
  return base::Sprintf(
      "types.ObservationAttributes{Name:%q, Source:%q, SourceType:%q, SourceName:%q, "
      "StatType:%q, LogType:%q, LogPattern:%q, CustomTags:%v}",
      a.Name, a.Source, a.SourceType, a.SourceName, a.StatType, a.LogType, a.LogPattern,
      a.CustomTags);
}

ObservationReporter::ObservationReporter(std::string wf_name, std::shared_ptr<types::Pusher> pusher,
                                         std::shared_ptr<types::Notifier> notifier,
                                         std::shared_ptr<MetricProvider> mp,
                                         std::shared_ptr<attributes::Provider> attr_prov,
                                         const std::vector<ObservationReporterOption>& options)
    : wf_name_(std::move(wf_name)),
      name_(wf_name_ + "-ObservationReporter"),
      pusher_(std::move(pusher)),
      notifier_(std::move(notifier)),
      mp_(std::move(mp)),
      attr_prov_(std::move(attr_prov)),
      mvac_generator_(std::make_shared<DefaultMVACGenerator>()),
      clock_(&base::RealClock()),
      report_pool_(&ReportPool()),
      alert_pool_(&AlertPool()) {
  log::Debug("Creating observation reporter.");
  // The options run before the task, the strand and the counter are made, because those are built
  // from the pools and the timer service that options may replace.
  for (const auto& opt : options) opt(*this);
  reports_ = std::make_unique<PeriodicTask>(*report_pool_);
  alerts_ = std::make_unique<Strand>(*alert_pool_);
  metrics::CounterBuilder b = metrics::BuildCounter({"observation", "count"});
  b.WithRate(metrics::kTenMinutes);
  // Without a timer service of its own the builder keeps its default.
  if (timers_ != nullptr) b.WithTimerService(*timers_);
  obs_count_last_ten_min_ = b.Build();
  log::Debug("Created ObservationReporter.");
}

ObservationReporter::~ObservationReporter() { (void)Stop(); }

base::Status ObservationReporter::Start() {
  std::lock_guard life(life_mu_);
  if (started_ || stopped_) return base::Ok();
  started_ = true;
  log::Info("Starting ObservationReporter.");
  health_ = health_registry_->Hold(name_, [this] { return Health(); });
  // Alerts can arrive from the moment the handler is set, even before the first tick. They need
  // the strand, which the constructor has already made.
  mp_->SetAlertHandler(
      [this](AlertPtr alert, bool wait) { return Accept(std::move(alert), wait); });
  reports_->Start(kObservationReportInterval, *clock_, timers_, [this] { Report(); });
  return base::Ok();
}

base::Status ObservationReporter::Stop() {
  std::lock_guard life(life_mu_);
  if (!started_ || stopped_) {
    stopped_ = true;
    return base::Ok();
  }
  stopped_ = true;
  // Ends the ticks first, so that the last Report below cannot overlap one from a tick; Report
  // takes no lock of its own.
  reports_->Stop();
  // What was queued since the last tick would be lost with the store: report it now.
  Report();
  // Raisers that come later find the store without a handler, as before the start.
  mp_->SetAlertHandler(nullptr);
  // Closed only after the handler is gone. A raiser that already holds the handler finds the
  // strand closed, and Accept drops its alert with a warning.
  alerts_->Close();
  health_.Reset();
  return base::Ok();
}

// Returns false only when the queue is full and the caller may not wait. With `wait` set it blocks
// until a place is free, so it must not be called with `wait` from the alert strand, which is what
// frees the places.
bool ObservationReporter::Accept(AlertPtr alert, bool wait) {
  std::unique_lock lock(alert_mu_);
  // A notifier this far behind holds its raisers back, rather than the queue growing without end;
  // a raiser that may not wait keeps the alert and tries again later.
  if (!wait && alerts_waiting_ >= kAlertQueueDepth) return false;
  alert_room_.wait(lock, [&] { return alerts_waiting_ < kAlertQueueDepth; });
  ++alerts_waiting_;
  // Posted under the lock, so that the queue keeps the order of the calls.
  const bool posted = alerts_->Post([this, alert = std::move(alert)] {
    {
      // The place is freed before the alert is handled, so the limit covers waiting alerts only:
      // with a full queue, one more can be in Trigger. The lock is released before the slow work
      // of notifying and pushing.
      std::lock_guard room(alert_mu_);
      --alerts_waiting_;
    }
    alert_room_.notify_one();
    if (alert != nullptr) Trigger(*alert);
    alerts_handled_.fetch_add(1);
  });
  // The task that would have lowered the count will never run, so it is lowered here. The result
  // is still true, which tells the raiser not to try this alert again.
  if (!posted) {
    --alerts_waiting_;
    log::Warn("%s is stopped: an alert is dropped", name_);
  }
  return true;
}

void ObservationReporter::Report() {
  // Empties the provider's queue. A batch whose push fails is logged and not put back.
  records::Observations batch = mp_->DequeueAll();
  size_t count = 0;
  for (const auto& g : batch.Groups) {
    if (g != nullptr) count += g->Observations.size();
  }
  // Counts what was dequeued, whether or not the push succeeds; a tick without observations adds
  // 0.
  obs_count_last_ten_min_->Add(static_cast<double>(count));
  if (batch.Groups.empty()) return;
  Push(batch);
}

// Reports call this from the report pool and captures from the alert strand, so the pusher can be
// called by both at the same time.
void ObservationReporter::Push(const records::Observations& batch) {
  if (pusher_ == nullptr) return;
  if (base::Status st = pusher_->BatchPush(batch); !st) {
    log::Error("Failed to push, err: %v", st.error());
  }
}

void ObservationReporter::Trigger(const metrics::Alert& alert) {
  // Only the first metric of an alert is used. An alert without one is left out of both the
  // triggered and the suppressed counts.
  if (alert.Metrics.empty() || alert.Metrics.front().Metric == nullptr) return;
  const metrics::TriggeredMetric& tm = alert.Metrics.front();
  const metrics::Metric& metric = *tm.Metric;

  // An id the alert already carries is kept. The same id goes into the notification and onto the
  // captured lines, which is how the two can be matched.
  const std::string mvac = !alert.MVAC.empty() ? alert.MVAC : mvac_generator_->Generate();
  // Without a full name, source "app", name "errors" and type "rate" give "app|errors.rate".
  const std::string full_name =
      !metric.FullName.empty() ? metric.FullName
                               : base::Sprintf("%s|%s.%s", metric.Source, metric.Name, metric.Type);
  // A value of 3.14159 is logged as "3.14", and a missing one as "nil".
  const std::string val = tm.Val.has_value() ? base::Sprintf("%.2f", *tm.Val) : "nil";
  log::Debug("Metric %s exceeded threshold - val: %v - MVAC: %s", full_name, val, mvac);

  attributes::AttrPtr attrs = attr_prov_->Get(full_name);

  bool suppressed = false;
  if (alert.SkipNotify) {
    log::Trace("Alert with MVAC: %s is marked as SkipNotify so notify action is skipped.", mvac);
  } else if (notifier_ != nullptr) {
    const std::vector<types::NotifyObject> fields{{std::string(types::kNotifyKeyCaptureID), mvac}};
    types::NotifyResult res = notifier_->Notify(*attrs, fields, std::string(kAlertTitle));
    // `Error` is a status that is false on failure. A failed notification is only logged: unless
    // the result also says suppressed, the alert counts as triggered and its context is captured.
    if (!res.Error) {
      log::Error("error occurred while trying to notify, err: %v", res.Error.error());
    }
    suppressed = res.WasSuppressed;
  }

  // A suppressed alert ends here, without a capture. Skipping the notification, or having no
  // notifier, leaves `suppressed` false, so such an alert goes on and counts as triggered.
  if (suppressed) {
    log::Debug("Notification is suppressed for metric %s", full_name);
    alerts_suppressed_.fetch_add(1);
    return;
  }
  alerts_triggered_.fetch_add(1);
  if (alert.SkipContextLogFlush) {
    log::Trace("Alert with MVAC: %s is marked as SkipContextLogFlush so context flush is skipped.",
               mvac);
    return;
  }

  // The provider's record is shared with every other user of the name: the capture gets a copy.
  auto capture_attrs = std::make_shared<records::ObservationAttributes>(*attrs);
  capture_attrs->LogType = std::string(records::kDataSetMVAC);
  const records::TagMap tags{{std::string(records::kTagCaptureID), mvac}};
  // The context is looked up by the metric's source, not by the full name used for the attributes.
  std::vector<ilog::ConstLogPtr> lines = mp_->ReadContext(metric.Source);
  log::Debug("MVAC: %s for metric %s with capture size %d triggered. Attributes: %s", mvac,
             full_name, lines.size(), AttributesText(*capture_attrs));

  auto group = std::make_shared<records::ObservationGroup>();
  group->Attributes = capture_attrs;
  group->Observations.reserve(lines.size());
  for (const auto& line : lines) {
    if (line == nullptr) continue;
    auto obs = std::make_shared<records::Observation>();
    obs->StringValue.emplace(line->Raw());
    obs->Timestamp = line->Timestamp;
    // Each line carries the capture id, so a line can be traced to its alert on its own. The group
    // is pushed even when there are no context lines.
    obs->Tags = tags;
    group->Observations.push_back(std::move(obs));
  }
  records::Observations batch;
  batch.Groups.push_back(std::move(group));
  Push(batch);
}

std::shared_ptr<health::Health> ObservationReporter::Health() const {
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  h->Metrics["alerts_triggered"] = static_cast<double>(alerts_triggered_.load());
  h->Metrics["alerts_suppressed"] = static_cast<double>(alerts_suppressed_.load());
  h->Metrics["component"] = std::string("reporter");
  // The key is the counter's own label, so it follows the name and rate given in the constructor.
  h->Metrics[obs_count_last_ten_min_->Label()] = obs_count_last_ten_min_->Get();
  return h;
}

std::shared_ptr<ObservationReporter> NewObservationReporter(
    std::string wf_name, std::shared_ptr<types::Pusher> pusher,
    std::shared_ptr<types::Notifier> notifier, std::shared_ptr<MetricProvider> mp,
    std::shared_ptr<attributes::Provider> attr_prov,
    const std::vector<ObservationReporterOption>& options) {
  return std::make_shared<ObservationReporter>(std::move(wf_name), std::move(pusher),
                                               std::move(notifier), std::move(mp),
                                               std::move(attr_prov), options);
}

}  // namespace mv::output
