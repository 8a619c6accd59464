/*
 * Builds a workflow's fan-out notifier and carries an alert through it. The factory keeps the
 * members, creates a suppressor of its own when there are none, and registers one gauge per
 * member. An alert goes to each member in turn, or to the own suppressor; if it passed, it is
 * built into a record, handed to the backend pusher and then emitted on the event bus. Stopping
 * undoes the registration and needs the same gauge objects, which is why they are kept.
 */
#include "internal/integration/notifier/multi_notifier.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/sprintf.h"
#include "base/strings.h"
#include "internal/integration/multi_pusher.h"
#include "internal/integration/notifier/web_notifier.h"
#include "internal/runtime/runtime.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::notifier {

// Demangling gives a full name such as "mv::slack::Notifier", of which the last two parts make
// "*slack.Notifier". A class outside any namespace yields "*" and its bare name.
std::string NotifierTypeText(const types::StoppableNotifier& notifier) {
  if (const auto* t = dynamic_cast<const integration::TypeTexter*>(&notifier)) return t->TypeText();
  const char* mangled = typeid(notifier).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The name is copied into a string before the demangled buffer is freed. If demangling fails,
  // the raw type name is used, so the gauge still gets a label.
  std::string name = (status == 0 && d != nullptr) ? d : mangled;
  std::free(d);
  std::vector<std::string> parts = base::Split(name, "::");
  // Drops "(anonymous namespace)" parts in front of the class name, so "mv::notifier::(anonymous
  // namespace)::X" gives "*notifier.X".
  while (parts.size() > 1 && parts[parts.size() - 2].starts_with("(")) {
    parts.erase(parts.end() - 2);
  }
  if (parts.size() < 2) return "*" + parts.back();
  return "*" + parts[parts.size() - 2] + "." + parts.back();
}

records::AlertRecord BuildAlertRecord(const records::ObservationAttributes& attrs,
                                      const std::string& capture_id, const std::string& title,
                                      int64_t now_ms, const runtime::Config& instance) {
  records::AlertRecord r;
  // The source type decides which tag fields are filled, and its case matters: "K8s" with a custom
  // tag pod_name "p1" sets K8sPodName, "k8s" leaves it empty.
  r.Tags() = records::MapToSourceTags(attrs.SourceType, attrs.CustomTags);
  r.MVAC = capture_id;
  r.MetricName = attrs.Name;
  r.StatType = attrs.StatType;
  r.SourceType = attrs.SourceType;
  r.SourceName = attrs.SourceName;
  r.Title = title;
  r.Timestamp = now_ms;
  r.ConfigID = instance.ConfigID;
  r.Host = host::HostName();
  r.OrgID = instance.OrgID;
  r.Tag = instance.Tag;
  return r;
}

base::Result<std::shared_ptr<MultiNotifier>> NewMultiNotifier(
    std::string wf_name, std::vector<std::shared_ptr<types::StoppableNotifier>> notifiers,
    types::EventManager* event_mgr, MultiNotifierOptions options) {
  std::shared_ptr<MultiNotifier> m(new MultiNotifier());
  m->wf_name_ = std::move(wf_name);
  m->event_mgr_ = event_mgr;
  m->env_ = runtime::OrEmpty(std::move(options.env));
  base::TimerService& timers =
      options.timers != nullptr ? *options.timers : base::TimerService::Default();
  // The clock belongs to the timer service, which must therefore outlive the notifier.
  m->clock_ = &timers.clock();
  // Nulls are dropped before the emptiness check below, so a list holding nothing but nulls also
  // gets the own suppressor.
  for (auto& n : notifiers) {
    if (n != nullptr) m->notifiers_.push_back(std::move(n));
  }

  if (m->notifiers_.empty()) {
    records::SuppressionMode mode = records::SuppressionMode::kLocal;
    const char* env = std::getenv("MV_SUPPRESSION_MODE");
    // The comparison is exact: "Global" or an unset variable leaves the mode local. The variable
    // is read here once, so a later change does not affect this notifier.
    if (env != nullptr && std::string_view(env) == "global") {
      log::Debug(
          "Morvantis alert suppression mode will be global because MV_SUPPRESSION_MODE=global");
      mode = records::SuppressionMode::kGlobal;
    }
    auto s = NewSuppressor(kFanOutSuppressionWindow, mode,
                           SuppressorOptions{.timers = &timers, .env = m->env_});
    // Failing here comes before the gauges are registered, so there is nothing to undo.
    if (!s) return base::Fail(s.error());
    m->suppressor_ = std::move(*s);
  }

  metrics::Metrics to_register;
  for (const auto& n : m->notifiers_) {
    auto g = metrics::BuildGauge({base::Sprintf("agent.workflows.%s.notifiers.%s", m->wf_name_,
                                                NotifierTypeText(*n))})
                 .Build();
    m->gauges_.push_back(g);
    to_register.push_back(g);
  }
  m->env_->services->metrics().Register(
      std::vector<metrics::RegistryName>{metrics::kExpvarRegistry}, to_register);
  return m;
}

// The two flags are separate because both can be true: with one member suppressing and one
// passing, the result says suppressed and the alert is still saved and emitted.
types::NotifyResult MultiNotifier::Notify(const records::ObservationAttributes& attrs,
                                          const std::vector<types::NotifyObject>& objects,
                                          const std::string& title) {
  base::MultiError errs;
  bool suppressed = false;
  bool passed = false;
  for (const auto& n : notifiers_) {
    // A suppressing or failing member does not end the loop; later members are still called and
    // the errors are gathered.
    types::NotifyResult r = n->Notify(attrs, objects, title);
    errs.Append(r.Error);
    if (log::TraceOn()) {
      std::string objs = "[";
      for (const auto& o : objects) {
        if (objs.size() > 1) objs += ' ';
        objs += "{" + o.Key + " " + o.Value + "}";
      }
      objs += "]";
      log::Trace("Notifier %s is called with %v. wasSuppressed: %v", n->Name(), objs,
                 r.WasSuppressed);
    }
    if (r.WasSuppressed) {
      suppressed = true;
    } else {
      // A member that failed without suppressing counts as passed, so a failed post still leads to
      // a saved record.
      passed = true;
    }
  }
  if (notifiers_.empty() && suppressor_ != nullptr) {
    suppressed = suppressor_->WasSuppressed(attrs);
    // Marking the rule right after it passes is what suppresses its next alert within the window.
    if (!suppressed) suppressor_->Suppress(attrs);
    passed = !suppressed;
  }

  if (passed) {
    // Saving comes first in the condition, so the record reaches the pusher even when there is no
    // event manager.
    if (auto record = SaveAlert(attrs, objects, title); record && event_mgr_ != nullptr) {
      event_mgr_->Emit(
          types::EventData{std::string(records::kEventAlertTriggered), std::move(*record)});
    }
  }
  return {errs.ErrorOrNil(), suppressed};
}

std::optional<records::AlertRecord> MultiNotifier::SaveAlert(
    const records::ObservationAttributes& attrs, const std::vector<types::NotifyObject>& objects,
    const std::string& title) {
  const std::string capture_id = CaptureID(objects);
  if (capture_id.empty()) {
    log::Warn("Notify object doesn't have MVAC. Skipping saving alert");
    return std::nullopt;
  }
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
          .count();
  records::AlertRecord record = BuildAlertRecord(attrs, capture_id, title, now_ms, env_->settings);
  // A failed save is logged and the record is still returned, so subscribers hear of the alert
  // while the backend is down.
  if (auto st = env_->pusher->SaveAlert(record); !st) {
    log::Warn("Failed to save triggered alert to morvantis backend. err: %v", st.error());
  }
  return record;
}

std::string MultiNotifier::Name() const { return "MultiNotifier: " + wf_name_; }

base::Status MultiNotifier::Stop() {
  base::MultiError errs;
  // An error from one member does not keep the others from being stopped or the gauges from being
  // removed.
  for (const auto& n : notifiers_) errs.Append(n->Stop());
  metrics::Metrics registered(gauges_.begin(), gauges_.end());
  env_->services->metrics().UnRegister(std::vector<metrics::RegistryName>{metrics::kExpvarRegistry},
                                       registered);
  if (suppressor_ != nullptr) (void)suppressor_->Stop();
  return errs.ErrorOrNil();
}

std::vector<std::string> MultiNotifier::GaugeNames() const {
  std::vector<std::string> names;
  for (const auto& g : gauges_) names.push_back(g->Label());
  return names;
}

}  // namespace mv::notifier
