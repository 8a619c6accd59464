// Small fakes shared by the tests of this package: an alerter that records alerts, a threshold
// checker that records registrations, and a collector that keeps the latest value per stat.
// Test code only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/types/interfaces.h"
#include "pkg/metrics/collector.h"
#include "pkg/metrics/names.h"

namespace mv::statprocessors::testing {

// Keeps alerts in the order they were enqueued, under a lock so that the code being tested may
// raise them from another task.
class RecordingAlerter : public metrics::Alerter {
 public:
  void EnqueueAlert(const metrics::Alert& alert) override {
    std::lock_guard lock(mu_);
    alerts_.push_back(alert);
  }
  // Empties the record as it returns it, so a second call gives only the alerts raised in between.
  std::vector<metrics::Alert> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(alerts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<metrics::Alert> alerts_;
};

// Keeps every registration, repeated ones included, and compares nothing: `Process` returns an
// empty map.
class RecordingThresholdChecker : public types::ThresholdChecker {
 public:
  using Call = std::tuple<std::string, std::string, records::RuleThreshold>;
  std::string Name() const override { return "fake-threshold-checker"; }
  std::map<std::string, double> Process(const std::map<std::string, double>&) override {
    return {};
  }
  void SetThreshold(const std::string& source, const std::string& prefix,
                    const records::RuleThreshold& t) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(source, prefix, t);
  }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  // Returns a copy and leaves the record in place, so repeated calls show the full history.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

class RecordingCollector : public metrics::StatCollector {
 public:
  void EnqueueAll(const metrics::StatValues& stats) override {
    std::lock_guard lock(mu_);
    // A later value overwrites an earlier one of the same name: after 1 and then 2 for one stat,
    // `Take` gives only 2.
    for (const auto& [k, v] : stats) latest_[k] = v;
  }
  // Clears the values too, so a stat not reported again is absent next time.
  metrics::StatValues Take() {
    std::lock_guard lock(mu_);
    return std::exchange(latest_, {});
  }

 private:
  std::mutex mu_;
  metrics::StatValues latest_;
};

}  // namespace mv::statprocessors::testing
