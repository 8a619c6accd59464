// ArchiveReporter "archive-reporter": decides when the instance's raw-log archive buffer is cut and
// shipped.
//
// The assembly makes one beside the instance's `SyncCompressBinaryWriter` when archiving is on,
// over the backend pusher. A check task looks at the buffer every window / 100 and ships the
// writer's batch (one binary observation) when its size has reached the limit, when the window
// has passed since the last shipment, or once after an "alert-triggered" event. `Stop` ships once
// more, so the lines written before it reach the pusher; the reporter must therefore stop before
// the pusher does. A batch whose push failed is kept (one at most) and pushed first at the next
// check, while the writer collects on.
//
// Window and limit come from the backend pusher's archive settings: `Window` as a duration (30
// min when absent, unparsable or under 100 ns), `SizeByte` as a decimal size (16 MiB when absent
// or unparsable).
//
// No thread of its own: the checks are ticks on a timer service that run the check on a strand of
// the process-wide report pool (work_pool.h).
//
// Thread-safety: `Start`, `Stop` and the health function from any thread; `ProcessEvent` only
// sets an atomic flag, so the event bus may call it under its lock. Flushes never overlap: checks
// run one at a time, and the final flush runs after the last check has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task/clock.h"
#include "base/task/running_flag.h"
#include "base/task/timer_service.h"
#include "internal/output/work_pool.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "pkg/stopper/stopper.h"

namespace mv::output {

inline constexpr std::string_view kArchiveReporterName = "archive-reporter";
inline constexpr std::chrono::minutes kDefaultArchiveWindow{30};
inline constexpr uint64_t kDefaultArchiveSizeLimit = 16 * 1024 * 1024;

class ArchiveReporter;
using ArchiveReporterOption = std::function<void(ArchiveReporter&)>;

// The clock of the checks and of the upload times (tests pass a fake one).
ArchiveReporterOption WithArchiveReporterClock(base::Clock& clock);
// Where the one-minute counters turn their slots, and the checks when the service runs on the
// reporter's clock; default the shared service.
ArchiveReporterOption WithArchiveReporterTimerService(base::TimerService& timers);
// The archive settings; the assembly gives those of the instance's backend pusher.
ArchiveReporterOption WithArchiveStoreConf(std::shared_ptr<const records::ArchiveStoreConf> conf);
// The registry the health function goes into (its instance's); default the process's.
ArchiveReporterOption WithArchiveReporterHealth(health::Registry& registry);

class ArchiveReporter final : public base::Startable, public types::Subscriber {
 public:
  ArchiveReporter(std::shared_ptr<types::Pusher> pusher,
                  std::shared_ptr<types::ObservationsWriter> writer,
                  const std::vector<ArchiveReporterOption>& options = {});
  // Stops (and so flushes) when still running.
  ~ArchiveReporter() override;
  ArchiveReporter(const ArchiveReporter&) = delete;
  ArchiveReporter& operator=(const ArchiveReporter&) = delete;

  std::string Name() const override { return std::string(kArchiveReporterName); }
  // Registers the health function and starts the checks; nothing is shipped yet.
  base::Status Start() override;
  // Ends the checks (waiting for one in progress), ships once more and returns that flush's
  // error.
  base::Status Stop() override;
  // "alert-triggered" makes the next check ship; other events are ignored.
  void ProcessEvent(const types::EventData& event) override;

  std::shared_ptr<health::Health> Health() const;

  std::chrono::nanoseconds flush_interval() const { return flush_interval_; }
  std::chrono::nanoseconds check_interval() const { return check_interval_; }
  uint64_t max_byte_limit() const { return max_byte_limit_; }
  // Checks fully handled so far: lets tests wait for the checks without sleeping.
  uint64_t ChecksHandled() const { return checks_.Runs(); }

 private:
  friend ArchiveReporterOption WithArchiveReporterClock(base::Clock& clock);
  friend ArchiveReporterOption WithArchiveReporterHealth(health::Registry& registry);
  friend ArchiveReporterOption WithArchiveReporterTimerService(base::TimerService& timers);
  friend ArchiveReporterOption WithArchiveStoreConf(
      std::shared_ptr<const records::ArchiveStoreConf> conf);

  void Check();
  base::Status Flush();
  void Record(const base::Status& st);

  const std::shared_ptr<types::Pusher> pusher_;
  const std::shared_ptr<types::ObservationsWriter> wr_;
  base::Clock* clock_;
  base::TimerService* timers_ = nullptr;
  health::Registry* health_registry_ = &health::DefaultRegistry();
  std::optional<std::shared_ptr<const records::ArchiveStoreConf>> conf_;

  base::RunningFlag running_;
  std::atomic<bool> alert_triggered_{false};
  std::shared_ptr<metrics::Counter> err_count_, success_count_;
  std::shared_ptr<metrics::Counter> recent_err_count_, recent_success_count_;

  mutable std::mutex err_mu_;
  std::optional<base::Error> last_err_;
  base::SysTime last_upload_time_;

  // Touched only by the flushing task (the checks, then `Stop` after the last one has ended).
  std::optional<records::Observations> pending_;

  uint64_t max_byte_limit_ = kDefaultArchiveSizeLimit;
  std::chrono::nanoseconds flush_interval_ = kDefaultArchiveWindow;
  std::chrono::nanoseconds check_interval_ = kDefaultArchiveWindow / 100;

  std::mutex life_mu_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
  // Last, so that the checks end first.
  PeriodicTask checks_{ReportPool()};
};

// Takes the archive settings from `WithArchiveStoreConf`; without them window and limit keep
// their defaults.
std::shared_ptr<ArchiveReporter> NewArchiveReporter(
    std::shared_ptr<types::Pusher> pusher, std::shared_ptr<types::ObservationsWriter> writer,
    const std::vector<ArchiveReporterOption>& options = {});

}  // namespace mv::output
