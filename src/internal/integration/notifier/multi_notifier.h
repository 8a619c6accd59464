// MultiNotifier: a workflow's notifier, the one `Notifier` its parts call when an alert is raised
// (the observation reporter's alerting loop) or a trace times out (the trace-pairing processor).
//
// It calls every member in order and judges suppression over all of them: the result says
// suppressed when any member suppressed the alert, while the alert counts as notified when any
// member let it through. A notified alert with a capture id becomes an `AlertRecord`, saved
// through the backend pusher and announced as "alert-triggered" on the event bus. With no
// members the fan-out suppresses on its own (30 minutes; global when "MV_SUPPRESSION_MODE" is
// exactly "global"). While it lives each member shows as a gauge
// "agent.workflows.<workflow>.notifiers.<type text>" in the "expvar" registry of its instance's
// services.
//
// Thread-safety: `Notify` keeps no state between calls and may be entered by several tasks at
// once; members are called one after another on the caller's task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/timer_service.h"
#include "internal/integration/notifier/suppressor.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "pkg/metrics/counter.h"

namespace mv::notifier {

inline constexpr std::chrono::minutes kFanOutSuppressionWindow{30};

// The member's type text: its own `integration::TypeTexter::TypeText` when it has one, else "*"
// followed by the innermost namespace of its class, "." and the class name ("*slack.Notifier" for
// mv::slack::Notifier).
std::string NotifierTypeText(const types::StoppableNotifier& notifier);

// The alert record of a notified alert, read now: the capture id, the attributes, the ids and
// tag of the agent instance (`instance`) and the host. `now_ms` is the Unix-millisecond time of
// building.
records::AlertRecord BuildAlertRecord(const records::ObservationAttributes& attrs,
                                      const std::string& capture_id, const std::string& title,
                                      int64_t now_ms, const runtime::Config& instance);

struct MultiNotifierOptions {
  // Where the own suppressor's clean-up runs; its clock stamps the records. Default: shared.
  base::TimerService* timers = nullptr;
  // The agent instance: its ids and tag go into the records, which its backend pusher saves; its
  // admin client answers the own suppressor's global look-up. Default the empty environment.
  runtime::EnvironmentPtr env = nullptr;
};

class MultiNotifier final : public types::StoppableNotifier {
 public:
  ~MultiNotifier() override = default;
  MultiNotifier(const MultiNotifier&) = delete;
  MultiNotifier& operator=(const MultiNotifier&) = delete;

  types::NotifyResult Notify(const records::ObservationAttributes& attrs,
                             const std::vector<types::NotifyObject>& objects,
                             const std::string& title) override;
  // "MultiNotifier: <workflow>".
  std::string Name() const override;
  // Stops every member in order (gathering their errors), removes the gauges and stops the own
  // suppressor.
  base::Status Stop() override;

  std::vector<std::string> GaugeNames() const;
  bool HasOwnSuppressor() const { return suppressor_ != nullptr; }
  const Suppressor* OwnSuppressor() const { return suppressor_.get(); }

 private:
  friend base::Result<std::shared_ptr<MultiNotifier>> NewMultiNotifier(
      std::string, std::vector<std::shared_ptr<types::StoppableNotifier>>, types::EventManager*,
      MultiNotifierOptions);
  MultiNotifier() = default;

  // The record of a notified alert, saved; none when the objects carry no capture id.
  std::optional<records::AlertRecord> SaveAlert(const records::ObservationAttributes& attrs,
                                                const std::vector<types::NotifyObject>& objects,
                                                const std::string& title);

  std::vector<std::shared_ptr<types::StoppableNotifier>> notifiers_;
  std::string wf_name_;
  std::vector<std::shared_ptr<metrics::Gauge>> gauges_;
  std::unique_ptr<Suppressor> suppressor_;
  types::EventManager* event_mgr_ = nullptr;
  base::Clock* clock_ = nullptr;
  runtime::EnvironmentPtr env_;
};

// Null members are passed over. `event_mgr` may be null (nothing is announced); it must outlive
// the fan-out.
base::Result<std::shared_ptr<MultiNotifier>> NewMultiNotifier(
    std::string wf_name, std::vector<std::shared_ptr<types::StoppableNotifier>> notifiers,
    types::EventManager* event_mgr, MultiNotifierOptions options = {});

}  // namespace mv::notifier
