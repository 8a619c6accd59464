// Tests only: a collector that keeps every report it is given.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "pkg/metrics/collector.h"

namespace mv::metrics::testing {

class RecordingCollector : public StatCollector {
 public:
  void EnqueueAll(const StatValues& stats) override {
    std::lock_guard lock(mu_);
    reports_.push_back(stats);
  }
  // The reports so far, which are forgotten.
  std::vector<StatValues> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(reports_, {});
  }
  std::vector<StatValues> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The latest report; empty before the first.
  StatValues last() const {
    std::lock_guard lock(mu_);
    return reports_.empty() ? StatValues{} : reports_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<StatValues> reports_;
};

}  // namespace mv::metrics::testing
