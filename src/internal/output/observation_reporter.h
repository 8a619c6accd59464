// ObservationReporter: drains one workflow's store into the workflow's pusher and notifier.
//
// Two threads per reporter. The reporting thread, every 5 s, takes every metric value queued in
// the store and hands them as one batch to the pusher fan-out; it reports once more when it is
// stopped, so values queued after the last tick are not lost. The alerting thread takes each
// alert from the store's alert channel, notifies it (title "Anomaly Detected", the capture id
// under "MVAC"), counts it as triggered or suppressed and, for a triggered alert, pushes the
// source's recent lines as a capture tagged "capture_id" (unless the alert asks to skip that).
//
// The agent builds one per workflow, starts it, and files it in the instance's stop register;
// the reporter stops before the pusher fan-out. Health "<workflow>-ObservationReporter".
//
// Thread-safety: `Start` and `Stop` from any thread (a second call of either does nothing); the
// pusher, notifier, store and attribute provider are shared with other tasks and must accept
// concurrent calls. Counts are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/output/mvac.h"
#include "internal/output/providers.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "pkg/stopper/stopper.h"

namespace mv::output {

inline constexpr std::chrono::seconds kObservationReportInterval{5};
inline constexpr std::string_view kAlertTitle = "Anomaly Detected";

class ObservationReporter;
using ObservationReporterOption = std::function<void(ObservationReporter&)>;

// The clock of the report ticks (tests pass a fake one).
ObservationReporterOption WithReporterClock(base::Clock& clock);
// Where the ten-minute count turns its window; default the shared service.
ObservationReporterOption WithReporterTimerService(base::TimerService& timers);
// Replaces the capture id generator (default: the system's random source).
ObservationReporterOption WithMVACGenerator(std::shared_ptr<MVACGenerator> generator);

class ObservationReporter final : public stopper::Stopper {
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
  // Registers the health report and starts both threads; the first report is 5 s later.
  void Start();
  // Ends the reporting thread (after one last report), then the alerting thread (after the
  // alert in hand), and removes the health report. Never fails.
  base::Status Stop() override;

  std::shared_ptr<health::Health> Health() const;

  int64_t AlertsTriggered() const { return alerts_triggered_.load(); }
  int64_t AlertsSuppressed() const { return alerts_suppressed_.load(); }
  // Reports (ticks) and alerts fully handled so far: lets tests wait without sleeping.
  uint64_t ReportsHandled() const { return reports_handled_.load(); }
  uint64_t AlertsHandled() const { return alerts_handled_.load(); }

 private:
  friend ObservationReporterOption WithReporterClock(base::Clock& clock);
  friend ObservationReporterOption WithReporterTimerService(base::TimerService& timers);
  friend ObservationReporterOption WithMVACGenerator(std::shared_ptr<MVACGenerator> generator);

  void RunReporting();
  void RunAlerting();
  void Report();
  void Trigger(const metrics::Alert& alert);
  void Push(const types::Observations& batch);

  const std::string wf_name_;
  const std::string name_;
  const std::shared_ptr<types::Pusher> pusher_;
  const std::shared_ptr<types::Notifier> notifier_;
  const std::shared_ptr<MetricProvider> mp_;
  const std::shared_ptr<attributes::Provider> attr_prov_;
  std::shared_ptr<MVACGenerator> mvac_generator_;
  base::Clock* clock_ = nullptr;
  base::TimerService* timers_ = nullptr;

  std::atomic<int64_t> alerts_triggered_{0};
  std::atomic<int64_t> alerts_suppressed_{0};
  std::shared_ptr<metrics::Counter> obs_count_last_ten_min_;
  std::atomic<uint64_t> reports_handled_{0};
  std::atomic<uint64_t> alerts_handled_{0};

  std::mutex life_mu_;
  bool started_ = false;
  bool stopped_ = false;
  base::Chan<bool> stop_reporting_{0};
  base::Chan<bool> stop_alerting_{0};
  std::unique_ptr<base::Ticker> ticker_;
  base::NamedThread reporting_thread_;
  base::NamedThread alerting_thread_;
};

std::shared_ptr<ObservationReporter> NewObservationReporter(
    std::string wf_name, std::shared_ptr<types::Pusher> pusher,
    std::shared_ptr<types::Notifier> notifier, std::shared_ptr<MetricProvider> mp,
    std::shared_ptr<attributes::Provider> attr_prov,
    const std::vector<ObservationReporterOption>& options = {});

// The "%#v" form of attributes in the capture's debug line.
std::string AttributesText(const types::ObservationAttributes& attrs);

}  // namespace mv::output
