// ObservationReporter: drains one workflow's store into the workflow's pusher and notifier.
//
// Reporting: every 5 s on the reporter's clock it takes every metric value queued in the store
// and hands them as one batch to the pusher fan-out; it reports once more when it is stopped, so
// values queued after the last tick are not lost. Alerting: the store hands each raised alert to
// the reporter, which queues it (up to kAlertQueueDepth waiting; beyond that the raiser waits for
// room) and, in the order raised, notifies it (title "Anomaly Detected", the capture id under
// "MVAC"), counts it as triggered or suppressed and, for a triggered alert, pushes the source's
// recent lines as a capture tagged "capture_id" (unless the alert asks to skip that). A raiser
// that may not wait (the threshold check, on a worker shared by every workflow) is refused while
// the queue is full, and keeps its alert for its next pass.
//
// No thread of its own: the ticks are timers on a timer service, the reports run on a strand of
// the process-wide report pool and the alerts on a strand of the alert pool (work_pool.h). A
// notifier that hangs delays no report, and holds only one worker of the alert pool, so the
// other workflows' alerts go on.
//
// The agent builds one per workflow, starts it, and files it in the instance's stop register;
// the reporter stops before the pusher fan-out. Health "<workflow>-ObservationReporter".
//
// Thread-safety: `Start` and `Stop` from any thread (a second call of either does nothing); the
// pusher, notifier, store and attribute provider are shared with other tasks and must accept
// concurrent calls. Reports of one reporter never overlap, nor do its alerts. Counts are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/lifecycle.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/output/mvac.h"
#include "internal/output/providers.h"
#include "internal/output/work_pool.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "pkg/stopper/stopper.h"

namespace mv::output {

inline constexpr std::chrono::seconds kObservationReportInterval{5};
inline constexpr std::string_view kAlertTitle = "Anomaly Detected";
// Alerts a reporter keeps waiting for its notifier before a raiser has to wait for room.
inline constexpr size_t kAlertQueueDepth = 64;

class ObservationReporter;
using ObservationReporterOption = std::function<void(ObservationReporter&)>;

// The clock of the report ticks (tests pass a fake one).
ObservationReporterOption WithReporterClock(base::Clock& clock);
// Where the ten-minute count turns its window, and the report ticks when the service runs on the
// reporter's clock; default the shared service.
ObservationReporterOption WithReporterTimerService(base::TimerService& timers);
// The pools the reports and the alerts run on; default `ReportPool()` and `AlertPool()`.
ObservationReporterOption WithReporterPools(WorkPool& reports, WorkPool& alerts);
// Replaces the capture id generator (default: the system's random source).
ObservationReporterOption WithMVACGenerator(std::shared_ptr<MVACGenerator> generator);
// The registry the health report goes into (its instance's); default the process's.
ObservationReporterOption WithReporterHealth(health::Registry& registry);

class ObservationReporter final : public base::Startable {
 public:
  ObservationReporter(std::string wf_name, std::shared_ptr<types::Pusher> pusher,
                      std::shared_ptr<types::Notifier> notifier, std::shared_ptr<MetricProvider> mp,
                      std::shared_ptr<attributes::Provider> attr_prov,
                      const std::vector<ObservationReporterOption>& options = {});
  ~ObservationReporter() override;
  ObservationReporter(const ObservationReporter&) = delete;
  ObservationReporter& operator=(const ObservationReporter&) = delete;

  // "<workflow>-ObservationReporter".
  std::string Name() const override { return name_; }
  // Registers the health report, takes the store's alerts and starts the report ticks; the first
  // report is 5 s later.
  base::Status Start() override;
  // Ends the ticks, waits for the report in flight and reports once more; then takes no more
  // alerts, waits for the alert in hand and handles those still queued; removes the health
  // report. Never fails.
  base::Status Stop() override;

  std::shared_ptr<health::Health> Health() const;

  int64_t AlertsTriggered() const { return alerts_triggered_.load(); }
  int64_t AlertsSuppressed() const { return alerts_suppressed_.load(); }
  // Reports (ticks) and alerts fully handled so far: lets tests wait without sleeping.
  uint64_t ReportsHandled() const { return reports_->Runs(); }
  uint64_t AlertsHandled() const { return alerts_handled_.load(); }

 private:
  friend ObservationReporterOption WithReporterClock(base::Clock& clock);
  friend ObservationReporterOption WithReporterTimerService(base::TimerService& timers);
  friend ObservationReporterOption WithMVACGenerator(std::shared_ptr<MVACGenerator> generator);
  friend ObservationReporterOption WithReporterPools(WorkPool& reports, WorkPool& alerts);
  friend ObservationReporterOption WithReporterHealth(health::Registry& registry);

  // The store's alert handler; false when `wait` is false and the queue is full.
  bool Accept(AlertPtr alert, bool wait);
  void Report();
  void Trigger(const metrics::Alert& alert);
  void Push(const records::Observations& batch);

  const std::string wf_name_;
  const std::string name_;
  const std::shared_ptr<types::Pusher> pusher_;
  const std::shared_ptr<types::Notifier> notifier_;
  const std::shared_ptr<MetricProvider> mp_;
  const std::shared_ptr<attributes::Provider> attr_prov_;
  std::shared_ptr<MVACGenerator> mvac_generator_;
  base::Clock* clock_ = nullptr;
  base::TimerService* timers_ = nullptr;
  health::Registry* health_registry_ = &health::DefaultRegistry();
  WorkPool* report_pool_ = nullptr;
  WorkPool* alert_pool_ = nullptr;

  std::atomic<int64_t> alerts_triggered_{0};
  std::atomic<int64_t> alerts_suppressed_{0};
  std::shared_ptr<metrics::Counter> obs_count_last_ten_min_;
  std::atomic<uint64_t> alerts_handled_{0};

  std::mutex alert_mu_;
  std::condition_variable alert_room_;
  size_t alerts_waiting_ = 0;

  std::mutex life_mu_;
  bool started_ = false;
  bool stopped_ = false;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
  // Made once the options chose the pools; last, so that they go first.
  std::unique_ptr<PeriodicTask> reports_;
  std::unique_ptr<Strand> alerts_;
};

std::shared_ptr<ObservationReporter> NewObservationReporter(
    std::string wf_name, std::shared_ptr<types::Pusher> pusher,
    std::shared_ptr<types::Notifier> notifier, std::shared_ptr<MetricProvider> mp,
    std::shared_ptr<attributes::Provider> attr_prov,
    const std::vector<ObservationReporterOption>& options = {});

// The "%#v" form of attributes in the capture's debug line.
std::string AttributesText(const records::ObservationAttributes& attrs);

}  // namespace mv::output
