// Suppressor: keeps one alert from being notified again and again while its rule keeps firing.
//
// Suppression is by rule: every statistic of one rule of one source (the attributes' `RuleID`)
// counts as the same alert. In local mode only what this agent notified counts; in global mode
// an alert not known locally is also looked up among the similar alerts that the backend recorded
// within the window, so that alerts of other agents of the tag count too. Each Slack and webhook
// notifier owns one, and so does a workflow's notifier fan-out when it has no notifiers.
//
// Thread-safety: every operation may be called from several tasks at once; the memory is an
// expiring cache with its own lock. `WasSuppressed` and `Suppress` are two steps, so two alerts of
// one rule arriving together may both pass.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/task/timer_service.h"
#include "pkg/cache/cache.h"
#include "records/enums.h"
#include "records/features.h"

namespace mv::notifier {

// What a web notifier holds of its suppressor.
class SuppressorInterface {
 public:
  virtual ~SuppressorInterface() = default;
  virtual base::Status Stop() = 0;
  virtual void Suppress(const records::ObservationAttributes& attrs) = 0;
  virtual bool WasSuppressed(const records::ObservationAttributes& attrs) = 0;
};

// A window of 0 means this.
inline constexpr std::chrono::minutes kDefaultSuppressionWindow{20};
// How long a global look-up may take.
inline constexpr std::chrono::seconds kSimilarAlertsTimeout{5};

struct SuppressorOptions {
  // Where the clean-up runs; its clock is the suppressor's clock. Default: the shared service.
  base::TimerService* timers = nullptr;
};

class Suppressor final : public SuppressorInterface {
 public:
  ~Suppressor() override;
  Suppressor(const Suppressor&) = delete;
  Suppressor& operator=(const Suppressor&) = delete;

  // Stores the rule with the window as its lifetime.
  void Suppress(const records::ObservationAttributes& attrs) override;
  bool WasSuppressed(const records::ObservationAttributes& attrs) override;
  // Ends the clean-up and forgets every entry; later calls do nothing.
  base::Status Stop() override;

  std::chrono::nanoseconds Window() const { return window_; }
  records::SuppressionMode Mode() const { return mode_; }

 private:
  friend base::Result<std::unique_ptr<Suppressor>> NewSuppressor(std::chrono::nanoseconds,
                                                                 records::SuppressionMode,
                                                                 SuppressorOptions);
  Suppressor(std::chrono::nanoseconds window, records::SuppressionMode mode, base::Clock& clock)
      : window_(window), mode_(mode), clock_(clock) {}

  std::unique_ptr<cache::ExpiringCache<std::string, bool>> cache_;
  const std::chrono::nanoseconds window_;
  const records::SuppressionMode mode_;
  base::Clock& clock_;
  std::atomic<bool> stopped_{false};
};

// A window of 0 means kDefaultSuppressionWindow. A negative window, or one too short to give the
// clean-up (a tenth of the window) a positive period, is refused.
base::Result<std::unique_ptr<Suppressor>> NewSuppressor(std::chrono::nanoseconds window,
                                                        records::SuppressionMode mode,
                                                        SuppressorOptions options = {});

// The attributes with their field names, as trace lines show them.
std::string AttributesGoString(const records::ObservationAttributes& attrs);

}  // namespace mv::notifier
